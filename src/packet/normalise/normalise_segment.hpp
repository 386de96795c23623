// SPDX-License-Identifier: GPL-2.0-or-later
// What the receiver's stack does to a queued packet before it reads a TCP
// segment's data, done here first, so that the filter reads what the
// receiver will: a packet longer than the kernel's copy is made a whole
// segment of the bytes we got (anything else that long cannot be read whole
// and is dropped), a segment whose checksum the kernel has not verified is
// checked and dropped when wrong, a SYN's MSS is lowered to keep the
// connection's segments within the copy, and urgent data is made ordinary
// data. The edits go to a copy of the packet (the queued bytes are the
// kernel's) and each leaves complete checksums behind. Used on a worker
// thread; the copy's buffer is the caller's and is reused.
//
//   normalise::result r = normalise::normalise_segment(p, clamp_mss, copy);
//   if (r.dropped != normalise::drop_reason::none) return DROP;
//   read(r.bytes, p.length, r.at);   // the queued bytes, or `copy`'s when edited
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "packet/normalise/segment_rewrite.hpp"
#include "packet/ground/queued_packet.hpp"

namespace nfq::normalise {

enum class drop_reason : std::uint8_t {
  none,
  truncated,     // longer than the copy and not a TCP segment: it cannot be read whole
  bad_checksum,  // the receiver discards the segment for its TCP checksum
};

// What became of a packet: dropped with a reason, edited, or unchanged.
struct result {
  drop_reason dropped = drop_reason::none;
  // The edits made, in the order made.
  bool trimmed = false;         // cut to the copy: the IP length says the bytes we got
  bool mss_clamped = false;     // a SYN's or SYN-ACK's MSS lowered
  bool urgent_cleared = false;  // URG and the urgent pointer cleared
  // The packet as it goes on: the queued bytes, or the copy once edited.
  const std::uint8_t* bytes = nullptr;
  // Where its TCP header lies; nullopt for anything but a TCP segment with
  // a whole header (and for a dropped packet).
  std::optional<segment_rewrite::segment_layout> at;

  bool edited() const noexcept { return trimmed || mss_clamped || urgent_cleared; }
};

// Runs the receiver's steps on `packet` (which has bytes), in its order; a
// packet that is not a TCP segment is only checked for its length. With
// `clamp_mss` false, SYNs are left alone. Edits are made in `copy`.
result normalise_segment(const queued_packet& packet, bool clamp_mss,
                         std::vector<std::uint8_t>& copy);

// The `length` bytes at `bytes` in `copy`, copied there unless they are
// there already; `bytes` then points to the copy, which may be changed.
inline std::uint8_t* writable(const std::uint8_t*& bytes, std::uint32_t length,
                              std::vector<std::uint8_t>& copy) {
  if (bytes != copy.data()) {
    copy.assign(bytes, bytes + length);
    bytes = copy.data();
  }
  return copy.data();
}

}  // namespace nfq::normalise
