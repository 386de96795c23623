// SPDX-License-Identifier: GPL-2.0-or-later
// An IP packet's headers read from its bytes, in one place for both
// families: the version, the protocol and next-header numbers, IPv4's
// header length and its fragment test (the kernel's ip_is_fragment), and
// the walk over IPv6's extension headers (the kernel's ipv6_skip_exthdr,
// which here stops at a fragment header). The header checks, the fragment
// table, the handler's look at a packet before parsing it and the segment
// edits all read headers through it. No parse, no allocation; the caller
// has checked the packet holds the fixed header it reads.
//
//   if (ip::version(b) == 4 && ip::ipv4_is_fragment(b)) reassemble();
//   const auto end = ip::skip_ipv6_extensions(b, length, ip::skipping::to_transport);
//   if (end && end->next == ip::TCP) tcp_header_at(end->at);
#pragma once

#include <cstdint>
#include <optional>

#include "packet/ground/wire_bytes.hpp"

namespace nfq::ip {

// Protocol (IPv4) and next-header (IPv6) numbers.
inline constexpr std::uint8_t HOP_BY_HOP = 0;
inline constexpr std::uint8_t ICMP = 1;
inline constexpr std::uint8_t TCP = 6;
inline constexpr std::uint8_t UDP = 17;
inline constexpr std::uint8_t ROUTING = 43;
inline constexpr std::uint8_t FRAGMENT = 44;
inline constexpr std::uint8_t AUTHENTICATION = 51;
inline constexpr std::uint8_t ICMPV6 = 58;
inline constexpr std::uint8_t DESTINATION = 60;

inline constexpr std::uint32_t IPV4_HEADER = 20;  // without options
inline constexpr std::uint32_t IPV6_HEADER = 40;  // the fixed header

// 4 or 6 for the packets the filter reads (any other value for others).
inline unsigned version(const std::uint8_t* b) { return b[0] >> 4; }

// The IPv4 header's length, options included, from its IHL field.
inline std::uint32_t ipv4_header_length(const std::uint8_t* b) { return (b[0] & 0x0fu) * 4u; }
// An IPv4 fragment: more fragments follow, or it has an offset.
inline bool ipv4_is_fragment(const std::uint8_t* b) { return (wire::load16(b + 6) & 0x3fff) != 0; }

// The length of the IPv6 extension header `next` starting at `h`: the
// authentication header counts 4-byte words less two, the others 8-byte
// words less one.
inline std::uint32_t extension_length(std::uint8_t next, const std::uint8_t* h) {
  return next == AUTHENTICATION ? (h[1] + 2u) * 4u : (h[1] + 1u) * 8u;
}

// Which extension headers a walk skips: those of the unfragmentable part
// (hop-by-hop, routing and destination options), which come before a
// fragment header; or, on the way to the transport header as a receiver
// reads it, the authentication header too.
enum class skipping : std::uint8_t { unfragmentable, to_transport };

// A header past the fixed IPv6 header: what it is, where it starts (which
// may lie past the packet's bytes), and the byte that names it (6, in the
// fixed header, or the first of the header before it).
struct ipv6_header_at {
  std::uint8_t next;
  std::uint32_t at;
  std::uint32_t named_at;
};

// The first header of an IPv6 packet of `length` bytes (at least 40) that is
// not one of the extension headers `s` skips; nullopt when one of those is
// cut short (its first 8 bytes past `length`).
inline std::optional<ipv6_header_at> skip_ipv6_extensions(const std::uint8_t* b,
                                                          std::uint32_t length, skipping s) {
  ipv6_header_at h{b[6], IPV6_HEADER, 6};
  const auto skipped = [s](std::uint8_t next) {
    return next == HOP_BY_HOP || next == ROUTING || next == DESTINATION ||
           (next == AUTHENTICATION && s == skipping::to_transport);
  };
  while (skipped(h.next)) {
    if (h.at + 8 > length) return std::nullopt;
    const std::uint32_t size = extension_length(h.next, b + h.at);
    h.named_at = h.at;
    h.next = b[h.at];
    h.at += size;
  }
  return h;
}

}  // namespace nfq::ip
