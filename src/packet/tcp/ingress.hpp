// SPDX-License-Identifier: GPL-2.0-or-later
// The interface each end of a TCP connection's segments come in on, as the
// queue sees it (the queued packet's input device; 0, "local", for what this
// host sends on OUTPUT): each end is bound to the one its first segment came
// in on, and a later segment in its name on another interface is not its.
// On a gateway that is a segment forged by a host on the other end's side:
// the router sends it back out where it came from, and the filter would take
// it for the far end's (a close, an acknowledgement, the SYN-ACK of a new
// connection on the same endpoints). Kept by the endpoint that sends, low or
// high (the roles can change when the endpoints are reused), in four bytes
// of the connection's entry. Owned by that entry, in the tracker of one queue.
//
//   c.in.bind(seg.from_low, seg.indev);                  // a SYN, the SYN-ACK answering it
//   const std::uint16_t bound = c.in.of(seg.from_low);
//   if (bound != ingress::slot(seg.indev) && bound != ingress::UNKNOWN && bound != ingress::NEVER)
//     drop();
#pragma once

#include <cstdint>

namespace nfq {

struct ingress {
  // A slot holds the interface index plus one: 0 for an end not yet seen,
  // 1 for local. Indexes the slot cannot hold are never bound.
  static constexpr std::uint16_t UNKNOWN = 0;
  static constexpr std::uint16_t NEVER = 0xffff;
  static constexpr std::uint32_t MOST_BOUND = NEVER - 2;  // the highest index that is bound

  std::uint16_t low = UNKNOWN;   // the low endpoint's segments
  std::uint16_t high = UNKNOWN;  // the high endpoint's

  static constexpr std::uint16_t slot(std::uint32_t indev) {
    return indev <= MOST_BOUND ? static_cast<std::uint16_t>(indev + 1) : NEVER;
  }
  // The interface index a bound slot holds.
  static constexpr std::uint32_t index(std::uint16_t slot) { return slot - 1U; }

  // Binds the low (`from_low`) or high endpoint's end to `indev`, unless
  // it is bound already.
  void bind(bool from_low, std::uint32_t indev) {
    std::uint16_t& bound = from_low ? low : high;
    if (bound == UNKNOWN) bound = slot(indev);
  }
  std::uint16_t of(bool from_low) const { return from_low ? low : high; }
};

}  // namespace nfq
