// SPDX-License-Identifier: GPL-2.0-or-later
// Big-endian fields of packet headers, read and written in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nfq::wire {

inline std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline std::uint32_t load32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

// The low 16 bits of `v`.
inline void store16(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

inline void store32(std::uint8_t* p, std::uint32_t v) {
  store16(p, v >> 16);
  store16(p + 2, v);
}

// Writes the header checksum of the IPv4 header at `ip` (its length from
// the header's own IHL) after an edit of its fields.
inline void write_ipv4_header_checksum(std::uint8_t* ip) {
  const std::size_t header = static_cast<std::size_t>(ip[0] & 0x0f) * 4;
  store16(ip + 10, 0);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < header; i += 2) sum += load16(ip + i);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  store16(ip + 10, ~sum & 0xffff);
}

}  // namespace nfq::wire
