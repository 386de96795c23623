// SPDX-License-Identifier: GPL-2.0-or-later
// Urgent data, made ordinary data: a receiver without SO_OOBINLINE takes the
// urgent byte out of the stream, so the application would read other bytes
// than the filter matched. With URG and the urgent pointer cleared, every
// byte is read inline, as it was matched. Pure functions over the bytes of a
// queued segment, used on a worker thread.
//
//   if (tcp_urgent::carries_urgent(bytes, at)) tcp_urgent::clear_urgent(bytes, at, length);
#pragma once

#include <cstddef>
#include <cstdint>

#include "packet/normalise/segment_rewrite.hpp"

namespace nfq::tcp_urgent {

inline constexpr std::uint8_t TCP_URG = 0x20;
inline constexpr std::size_t FLAGS_OFFSET = 13;           // in the TCP header
inline constexpr std::size_t URGENT_POINTER_OFFSET = 18;  // likewise

// True when the segment's URG flag is set or its urgent pointer is not zero.
inline bool carries_urgent(const std::uint8_t* packet, const segment_rewrite::segment_layout& at) {
  const std::uint8_t* tcp = packet + at.tcp_offset;
  return (tcp[FLAGS_OFFSET] & TCP_URG) != 0 || tcp[URGENT_POINTER_OFFSET] != 0 ||
         tcp[URGENT_POINTER_OFFSET + 1] != 0;
}

// Clears URG and the urgent pointer, and writes a complete TCP checksum.
void clear_urgent(std::uint8_t* packet, const segment_rewrite::segment_layout& at,
                  std::size_t length);

}  // namespace nfq::tcp_urgent
