// SPDX-License-Identifier: GPL-2.0-or-later
// A matcher's state of one TCP connection under the rule set it follows:
// per direction, the Hyperscan stream and the tail of the data (see
// hyperscan_matcher.hpp). The TCP tracker keeps one in each followed
// connection and hands it over with the connection's records
// (payload_record::slot), so that the matcher needs no table of its own for
// the connections it follows: a table entry would repeat the connection's
// key and cost a node and a bucket per direction (about 110 bytes each).
// What a matcher keeps in it is its own business; the caller only keeps it
// with the connection, hands it to forget() and export_stream(), and lets
// the matcher visit every slot it keeps (matcher::slot_walk). Used only by
// the queue's worker, like the matcher and the tracker.
#pragma once

#include <cstdint>

#include "matching/stream_tail.hpp"
#include "rules/hyperscan.hpp"

namespace nfq {

// One direction's stream of a connection (32 bytes for the tail's 24).
struct stream_entry {
  stream_ptr stream;
  // The connection's tail, held by its newest entry (TCP connections
  // only): taken over by the entry a later rule set opens for it, and
  // into its side's `tails` when its generation goes first.
  stream_tail tail{0};
  bool tailed = false;   // `tail` is the connection's
  bool carried = false;  // the connection may have streams of kept rule sets too
  bool bridged = false;  // its generation's `bridges` has one for it
};

class stream_slot {
 public:
  // The direction's entry: an open stream, or none (stream null).
  stream_entry& entry(std::size_t d) noexcept { return entries_[d]; }
  const stream_entry& entry(std::size_t d) const noexcept { return entries_[d]; }

 private:
  stream_entry entries_[2];  // the client's data, the server's
};

}  // namespace nfq
