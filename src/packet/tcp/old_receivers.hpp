// SPDX-License-Identifier: GPL-2.0-or-later
// Where the receivers of an earlier connection on the same endpoints may
// still stand, when the filter never saw that connection end: a SYN the
// receiver dropped or challenged, a RST it may not have taken, an idle
// time-out. A later connection on the endpoints is followed from its own
// handshake, but a data segment of it that such a receiver would take (its
// old stream continued under a forged new handshake) is cut. Kept per
// direction, by the endpoint that sends the data; and, for connections the
// table let go of (a RST settled, an idle time-out), in a bounded memory
// until a new connection on the endpoints takes them. Owned by the tracker
// of one queue.
//
//   ended_connections memory(limit);
//   memory.remember(key, positions);                 // the connection ended unseen
//   if (auto old = memory.take(key)) c.old = *old;   // a new one is confirmed
//   if (c.old.by(from_low).takes(seq, length)) cut();
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>

#include "matching/flow_key.hpp"
#include "packet/tcp/sequence_number.hpp"

namespace nfq {

// The receiver of one direction: the next byte it expects and its window.
struct old_receiver {
  std::uint32_t next = 0;
  std::uint32_t window = 0;  // 0: no such receiver

  // Would it take any of the `length` bytes from `seq` on? As Linux does, a
  // segment that starts before its next byte but ends after it counts.
  bool takes(std::uint32_t seq, std::uint32_t length) const {
    if (window == 0 || length == 0) return false;
    const bool ends_after = after(seq32(seq) + length, next);
    const bool starts_within = before(seq, seq32(next) + window);
    return ends_after && starts_within;
  }
};

// Both receivers of an earlier connection, by the endpoint sending the data.
struct old_receivers {
  old_receiver from_low;   // data the low endpoint sends
  old_receiver from_high;  // data the high endpoint sends

  const old_receiver& by(bool sender_is_low) const { return sender_is_low ? from_low : from_high; }
  old_receiver& by(bool sender_is_low) { return sender_is_low ? from_low : from_high; }
  bool any() const { return from_low.window != 0 || from_high.window != 0; }
};

// Connections ended without their end seen, by endpoints, at most `limit`;
// at the limit the oldest is forgotten first.
class ended_connections {
 public:
  explicit ended_connections(std::size_t limit) : limit_(limit) {}
  ended_connections(const ended_connections&) = delete;
  ended_connections& operator=(const ended_connections&) = delete;

  // Keeps `old` for `key`'s endpoints (replacing what was kept for them);
  // the connection forgotten for room, if one was (with a limit of 0, this
  // one).
  using forgotten = std::optional<std::pair<flow_key, old_receivers>>;
  forgotten remember(const flow_key& key, const old_receivers& old);
  // What was kept for `key`'s endpoints, forgotten here.
  std::optional<old_receivers> take(const flow_key& key);

  std::size_t size() const noexcept { return index_.size(); }
  // Each kept connection, oldest first: visit(key, old).
  template <typename Visit>
  void for_each(Visit visit) const {
    for (const flow_key& key : order_) visit(key, index_.at(key).first);
  }

 private:
  using order = std::list<flow_key>;
  std::size_t limit_;
  order order_;  // oldest first
  std::unordered_map<flow_key, std::pair<old_receivers, order::iterator>, flow_key_hash> index_;
};

}  // namespace nfq
