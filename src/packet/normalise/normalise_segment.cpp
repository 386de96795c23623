// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/normalise/normalise_segment.hpp"

#include <linux/netfilter/nfnetlink_queue.h>

#include "packet/normalise/tcp_urgent.hpp"

namespace nfq::normalise {

result normalise_segment(const queued_packet& packet, bool clamp_mss,
                         std::vector<std::uint8_t>& copy) {
  result r;
  r.bytes = packet.bytes;
  const std::uint32_t length = packet.length;
  // Found once, used by every step and by the caller.
  const std::optional<segment_rewrite::segment_layout> at =
      segment_rewrite::locate_tcp(packet.bytes, length);
  if (packet.original_length > length) {
    // The bytes we got are not the whole packet and must never be taken for
    // it. A TCP segment is made a whole one of them: the receiver
    // acknowledges only that and the sender sends the rest again.
    if (!at) {
      r.dropped = drop_reason::truncated;
      return r;
    }
    segment_rewrite::trim_segment(writable(r.bytes, length, copy), *at, length);
    r.trimmed = true;
  } else if ((packet.skb_info & NFQA_SKB_CSUM_NOTVERIFIED) != 0 && at &&
             !segment_rewrite::tcp_checksum_ok(r.bytes, *at, length)) {
    // The receiver discards a segment whose checksum is wrong. So does the
    // filter, before an edit of its own could make the checksum right and
    // before the segment could change what is followed: data the receiver
    // never reads must not stand in for the data it will.
    r.dropped = drop_reason::bad_checksum;
    return r;
  }
  if (!at) return r;
  r.at = at;

  // The peer is told an MSS that keeps its segments within the copy range.
  if (clamp_mss) {
    const std::uint16_t max_mss = segment_rewrite::max_mss_for(*at);
    if (segment_rewrite::mss_exceeds(r.bytes, *at, max_mss)) {
      segment_rewrite::clamp_mss(writable(r.bytes, length, copy), *at, length, max_mss);
      r.mss_clamped = true;
    }
  }
  // The receiver reads urgent data inline, exactly as it is matched.
  if (tcp_urgent::carries_urgent(r.bytes, *at)) {
    tcp_urgent::clear_urgent(writable(r.bytes, length, copy), *at, length);
    r.urgent_cleared = true;
  }
  return r;
}

}  // namespace nfq::normalise
