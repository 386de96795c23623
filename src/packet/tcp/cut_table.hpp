// SPDX-License-Identifier: GPL-2.0-or-later
// The connections this queue has cut, so that they stay cut.
//
// After a block, the receiver has been sent the end of the connection in
// place of the data; the sender does not know and sends the data again, and
// more. Every later segment of a cut connection that carries data, in either
// direction, is therefore dropped without matching; a retransmission of the
// cut segment itself (from its first byte, or from the FIN's place or one
// past it) gets a FIN|ACK again,
// so that a lost cut is repeated and a receiver whose socket is gone answers
// the sender with a RST. Entries are forgotten after a time-out, when a new handshake on
// the same endpoints completes, a few seconds after the connection ends (the
// segments already on their way are still dropped), or oldest first when the
// table is full.
//
// One table per queue, used only by that queue's worker thread.
//
//   cut_table cuts(cut_table::limits_from_env());
//   cuts.insert(key, sender_is_first, seq, fin_seq, now);
//   if (const cut_table::entry* e = cuts.find(key, now)) { ... }
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

#include "matching/flow_key.hpp"

namespace nfq {

class cut_table {
 public:
  struct limits {
    std::size_t capacity;           // CUT_TABLE_SIZE
    std::uint32_t timeout_seconds;  // CUT_TIMEOUT
  };
  static constexpr limits DEFAULT_LIMITS{65536, 600};
  // The defaults, overridden by the environment (positive integers only).
  static limits limits_from_env();

  struct entry {
    bool sender_is_low;     // which end sent the data that was cut
    std::uint32_t seq;      // sequence number of the cut segment
    std::uint32_t fin_seq;  // that of the FIN sent in its place: where its receiver stood
    std::int64_t expires;   // seconds on the monotonic clock
  };

  explicit cut_table(limits l) : limits_(l) {}

  // Remembers a cut; an entry already there is renewed. When the table is
  // full the oldest entry is forgotten first (with a rate-limited warning).
  void insert(const flow_key& key, bool sender_is_low, std::uint32_t seq, std::uint32_t fin_seq,
              std::int64_t now);
  // The live entry for `key`, or null; an expired one is forgotten.
  const entry* find(const flow_key& key, std::int64_t now);
  void erase(const flow_key& key);
  // The connection ended: its entry lives on only for LINGER_SECONDS.
  void ended(const flow_key& key, std::int64_t now);
  static constexpr std::uint32_t LINGER_SECONDS = 5;

  // When the entry for `key` expires; nullopt without one.
  std::optional<std::int64_t> expires(const flow_key& key) const;

  std::size_t size() const { return index_.size(); }
  std::uint64_t evicted() const { return evicted_; }
  // Calls `visit(key, entry)` for each entry, oldest first (for a handover).
  template <typename Visit>
  void for_each(Visit visit) const {
    for (const flow_key& key : oldest_first_) visit(key, index_.at(key).value);
  }
  std::uint32_t timeout() const noexcept { return limits_.timeout_seconds; }

 private:
  using order = std::list<flow_key>;
  struct slot {
    entry value;
    order::iterator position;
  };

  limits limits_;
  order oldest_first_;
  std::unordered_map<flow_key, slot, flow_key_hash> index_;
  std::uint64_t evicted_ = 0;
};

}  // namespace nfq
