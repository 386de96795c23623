// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/tcp/keyed_segment.hpp"

#include <array>
#include <cstring>

namespace nfq {

// Reads both endpoints from the packet's raw bytes and reports the sender's side apart from the
// key. No length is checked here: `packet` must hold the addresses and the ports at
// `at.tcp_offset`.
keyed_segment key_of(const std::uint8_t* packet, const segment_rewrite::segment_layout& at) {
  std::array<std::uint8_t, 16> src{};
  std::array<std::uint8_t, 16> dst{};
  if (at.ipv6) {
    std::memcpy(src.data(), packet + 8, 16);
    std::memcpy(dst.data(), packet + 24, 16);
  } else {
    // The other twelve bytes stay zero, so an IPv4 address always gives the same array.
    std::memcpy(src.data(), packet + 12, 4);
    std::memcpy(dst.data(), packet + 16, 4);
  }
  const std::uint8_t* tcp = packet + at.tcp_offset;
  const auto sport = static_cast<std::uint16_t>((tcp[0] << 8) | tcp[1]);
  const auto dport = static_cast<std::uint16_t>((tcp[2] << 8) | tcp[3]);
  // The sender taken for the client: whether it is the low endpoint.
  const flow_key from_sender = flow_key::between(src, sport, dst, dport, at.ipv6);
  keyed_segment out{};
  out.key = from_sender.with_client(false);
  out.sender_is_low = from_sender.client_is_low;
  return out;
}

}  // namespace nfq
