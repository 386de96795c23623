// SPDX-License-Identifier: GPL-2.0-or-later
// The checks a Linux receiver applies to a segment of an established
// connection before it reads its data: PAWS, the acknowledgement, the
// window. Each works on the sender's and the receiver's `tcp_end`, says
// whether the receiver would discard the segment, and keeps in the records
// what the receiver would take from it. No kernel, no stream: the tracker
// calls them in this order for every segment it follows.
//
//   if (!timestamp_fresh(sender, tcp, next, length)) drop();
//   if (check_acknowledgement(sender, receiver, sent_known, tcp, length) == ack_check::refused)
//   drop(); if (!within_window(sender, receiver, tcp, edge_stale, length)) drop();
#pragma once

#include <tins/tcp.h>

#include <cstdint>

#include "packet/tcp/tcp_end.hpp"

namespace nfq {

// PAWS: false for data or a FIN whose timestamp is older than the newest
// the receiver took from `sender`, which it discards; takes the segment's
// timestamp as the newest when the receiver would. `next` is the next byte
// of `sender`'s stream the receiver expects.
bool timestamp_fresh(tcp_end& sender, const Tins::TCP& tcp, std::uint32_t next,
                     std::uint32_t length);

enum class ack_check : std::uint8_t {
  refused,   // data or a FIN the receiver discards for its acknowledgement
  accepted,  // nothing new acknowledged
  advanced,  // `sender` acknowledged more of `receiver`'s data: up to sender.acked
};
// The acknowledgement of data never sent (known only with `sent_known`:
// both ends were seen from their SYNs on) or too far behind, for which the
// receiver discards data or a FIN. Keeps what each end sent and acknowledged.
ack_check check_acknowledgement(tcp_end& sender, tcp_end& receiver, bool sent_known,
                                const Tins::TCP& tcp, std::uint32_t length);

// False for data that starts at or past the right edge of the receiver's
// window, which the receiver drops; keeps the edge `sender` advertises. With
// `edge_stale` (FAIL_OPEN: the receiver's window updates may have passed
// uninspected) such data is not refused.
bool within_window(tcp_end& sender, const tcp_end& receiver, const Tins::TCP& tcp, bool edge_stale,
                   std::uint32_t length);

// Keeps the largest window `sender` advertised, once its scale is known.
void note_window(tcp_end& sender, const Tins::TCP& tcp);

// The out-of-order bytes the receiver of a stream holds, as far as the
// filter follows them: its window (the cap `max_buffer` where its scale is
// unknown), never less than 64 KiB, a window misread must not cut a slow
// connection.
std::uint32_t out_of_order_limit(const tcp_end& receiver, std::uint32_t max_buffer);

}  // namespace nfq
