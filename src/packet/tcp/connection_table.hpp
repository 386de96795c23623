// SPDX-License-Identifier: GPL-2.0-or-later
// The TCP tracker's table of one queue's connections, by their endpoints:
// an entry per connection, half-open (a SYN or SYN-ACK seen) or followed,
// each on the list that orders its time-out and its eviction: half-open
// entries oldest first, followed ones least recently seen first, and those
// with a RST pending oldest first. The table keeps the lists and each
// entry's clock, and decides what times out and what makes room; what an
// entry holds, and what its going means to the matcher and the output, is
// the tracker's, told through the `gone` callback just before the table
// forgets an entry of its own accord. Owned by the tracker, used only by
// its queue's worker.
//
//   connection_table table(limits, [](entry& e, removal why) { ... });
//   if (!table.make_room(now)) refuse();            // time-outs, then the oldest half-open
//   connection_table::entry& e = table.add(key, now);
//   table.established(e, now);                      // its handshake completed
//   table.seen(e, now);                             // a segment of it
//   table.expire(now);                              // gone(e, why) for each whose time is up
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <unordered_map>
#include <utility>

#include "matching/flow_key.hpp"

namespace nfq {

struct tcp_connection;  // tracker_state.hpp

// The table's bookkeeping in each of its entries (tcp_connection::place):
// written only by the table, read by anyone.
class table_place {
  using entry = std::pair<const flow_key, tcp_connection>;

 public:
  std::int64_t last_seen() const noexcept { return last_seen_; }
  bool followed() const noexcept { return followed_; }
  bool reset_pending() const noexcept { return reset_; }
  std::int64_t reset_at() const noexcept { return reset_at_; }

 private:
  friend class connection_table;
  using order = std::list<entry*>;
  // Its neighbours in the half-open or the followed list (the entries hold
  // the list: a node apiece would cost 32 bytes more per connection).
  entry* older_ = nullptr;
  entry* newer_ = nullptr;
  order::iterator reset_position_;  // in the reset list, when reset_
  std::int64_t last_seen_ = 0;
  std::int64_t reset_at_ = 0;
  bool followed_ = false;
  bool reset_ = false;
};

class connection_table {
 public:
  using entry = std::pair<const flow_key, tcp_connection>;
  // Why the table forgets an entry of its own accord.
  enum class removal : std::uint8_t {
    rst_settled,        // a RST the receiver would act on, and nothing continued the connection
    half_open_expired,  // no handshake completed within the half-open time-out
    idle_expired,       // nothing seen of a followed connection within the idle time-out
    half_open_evicted,  // the table is full: the oldest half-open entry makes room
  };
  struct limits {
    std::size_t max_connections;      // half-open ones included
    std::uint32_t half_open_timeout;  // seconds
    std::uint32_t idle_timeout;       // seconds
    std::uint32_t rst_settle;         // seconds after a pending RST
  };
  using gone_callback = std::function<void(entry&, removal)>;

  connection_table(limits l, gone_callback gone);
  ~connection_table();
  connection_table(const connection_table&) = delete;
  connection_table& operator=(const connection_table&) = delete;

  // The entry of `key`'s endpoints (client_is_low false), or null.
  entry* find(const flow_key& key);
  // A new half-open entry, the newest; there must be room (make_room).
  entry& add(const flow_key& key, std::int64_t now);
  // Forgets `e` without a call of `gone`: the caller has let go of what it holds.
  void remove(entry& e);
  // Forgets every entry whose time is up at `now`, RSTs settled first, then
  // half-open entries, then idle followed ones, each oldest first.
  void expire(std::int64_t now);
  // Room for one more entry: expired ones go, then the oldest half-open one;
  // false when every entry is a followed connection.
  bool make_room(std::int64_t now);

  // A half-open entry is followed from now on, the most recently seen.
  void established(entry& e, std::int64_t now);
  // A followed entry is half-open again (a new connection on its
  // endpoints), the newest; its pending RST goes.
  void half_open_again(entry& e);
  // A segment of `e` at `now`: it is the newest (half-open) or the most
  // recently seen (followed) of its list.
  void seen(entry& e, std::int64_t now);
  // A RST the receiver would act on came at `now`: unless reset_ignored
  // comes first, the entry goes rst_settle seconds later.
  void reset_pending(entry& e, std::int64_t now);
  void reset_ignored(entry& e);

  // Room in the index for `n` entries in all, so that a handover's import
  // rehashes it once, or once per doubling when it comes a part at a time.
  void reserve(std::size_t n);
  std::size_t size() const noexcept { return index_.size(); }
  std::size_t half_open() const noexcept { return half_open_.size; }
  // Calls `visit(entry&)` for each followed entry, least recently seen first
  // (a handover writes them so, and the next table lists them in that order).
  // (Out of line: an entry is complete only where tracker_state.hpp is included.)
  void for_each_followed(const std::function<void(entry&)>& visit);
  // The same for each half-open entry, oldest first.
  void for_each_half_open(const std::function<void(entry&)>& visit);

 private:
  using order = table_place::order;
  // A list of entries linked through their places, oldest first.
  struct chain {
    entry* oldest = nullptr;
    entry* newest = nullptr;
    std::size_t size = 0;
    bool empty() const noexcept { return oldest == nullptr; }
    void push(entry& e) noexcept;    // as the newest
    void unlink(entry& e) noexcept;  // from wherever it stands
  };
  // The next entry to go at `now`, and why; null when none.
  entry* next_expired(std::int64_t now, removal& why);

  limits limits_;
  gone_callback gone_;
  std::unordered_map<flow_key, tcp_connection, flow_key_hash> index_;
  chain half_open_;  // oldest first
  chain followed_;   // least recently seen first
  order reset_;      // RST pending, oldest first
};

}  // namespace nfq
