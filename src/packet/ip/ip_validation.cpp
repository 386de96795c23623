// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/ip/ip_validation.hpp"

#include "packet/ip/ip_header.hpp"
#include "packet/ground/wire_bytes.hpp"

namespace nfq::ip_validation {

namespace {

using ip::DESTINATION;
using ip::FRAGMENT;
using ip::HOP_BY_HOP;
using ip::ROUTING;
// Linux's net.ipv6.max_{hbh,dst}_opts_number default.
constexpr int MAX_OPTIONS = 8;

// The options of a hop-by-hop or destination options header, `b` to `end`
// (past its next-header and length bytes), as ip6_parse_tlv reads them.
verdict check_ipv6_options(const std::uint8_t* b, std::uint32_t length, bool hop_by_hop) {
  constexpr std::uint8_t PAD1 = 0, PADN = 1, ROUTER_ALERT = 5, JUMBO = 0xc2, IOAM = 0x31;
  std::uint32_t at = 2;
  int padding = 0;
  int options = 0;
  while (at < length) {
    const std::uint8_t type = b[at];
    if (type == PAD1) {
      if (++padding > 7) return verdict::bad_option;
      ++at;
      continue;
    }
    if (at + 2 > length) return verdict::bad_option;
    const std::uint32_t size = 2u + b[at + 1];
    if (at + size > length) return verdict::bad_option;
    if (type == PADN) {
      padding += static_cast<int>(size);
      if (padding > 7) return verdict::bad_option;
      for (std::uint32_t i = 2; i < size; ++i) {
        if (b[at + i] != 0) return verdict::bad_option;
      }
      at += size;
      continue;
    }
    padding = 0;
    if (++options > MAX_OPTIONS) return verdict::bad_option;
    // Options a receiver acts on and keeps the packet for; a jumbo payload
    // cannot be read whole here, so it is one to drop.
    const bool known = hop_by_hop && ((type == ROUTER_ALERT && size == 4) || type == IOAM);
    if (!known && (type >> 6) != 0) return verdict::bad_option;
    if (type == JUMBO) return verdict::bad_option;
    at += size;
  }
  return verdict::ok;
}

verdict check_ipv6(const std::uint8_t* b, std::uint32_t length) {
  if (length < ip::IPV6_HEADER) return verdict::ok;  // not an IPv6 packet to check
  std::uint8_t next = b[6];
  std::uint32_t at = ip::IPV6_HEADER;
  bool first = true;
  for (;;) {
    if (next == HOP_BY_HOP && !first) return verdict::bad_header;
    if (next == HOP_BY_HOP || next == DESTINATION || next == ROUTING) {
      if (at + 8 > length) return verdict::bad_header;
      const std::uint32_t size = ip::extension_length(next, b + at);
      if (at + size > length) return verdict::bad_header;
      if (next == ROUTING) {
        const std::uint8_t type = b[at + 2];
        const std::uint8_t segments_left = b[at + 3];
        if (segments_left != 0 || type == 0 || type == 1 || type == 3 || type == 4) {
          return verdict::bad_routing;
        }
      } else if (const verdict v = check_ipv6_options(b + at, size, next == HOP_BY_HOP);
                 v != verdict::ok) {
        return v;
      }
      next = b[at];
      at += size;
    } else if (next == FRAGMENT) {
      if (at + 8 > length) return verdict::bad_header;
      // The headers after it belong to the fragmentable part: only a first
      // fragment holds them, and only the reassembled packet whole.
      if ((wire::load16(b + at + 2) & 0xfff8u) != 0) return verdict::ok;
      next = b[at];
      at += 8;
      if (at + 8 > length && (next == HOP_BY_HOP || next == DESTINATION || next == ROUTING)) {
        return verdict::ok;  // cut by the fragmentation: checked once reassembled
      }
    } else {
      return verdict::ok;
    }
    first = false;
  }
}

// IPv4 options as ip_options_compile reads a received packet's.
verdict check_ipv4(const std::uint8_t* b, std::uint32_t length) {
  constexpr std::uint8_t END = 0, NOOP = 1, RR = 7, TIMESTAMP = 68, LSRR = 131, CIPSO = 134,
                         SSRR = 137;
  if (length < ip::IPV4_HEADER) return verdict::ok;
  const std::uint32_t header = ip::ipv4_header_length(b);
  if (header <= 20 || header > length) return verdict::ok;
  std::uint32_t at = 20;
  while (at < header) {
    const std::uint8_t type = b[at];
    if (type == END) break;
    if (type == NOOP) {
      ++at;
      continue;
    }
    if (at + 2 > header) return verdict::bad_option;
    const std::uint32_t size = b[at + 1];
    if (size < 2 || at + size > header) return verdict::bad_option;
    const std::uint8_t* o = b + at;
    switch (type) {
      case LSRR:
      case SSRR:   // source routes: refused unless accept_source_route is on
      case CIPSO:  // refused unless its domain is configured
        return verdict::bad_option;
      case RR:
        if (size < 3 || o[2] < 4) return verdict::bad_option;
        if (o[2] <= size && o[2] + 3u > size) return verdict::bad_option;
        break;
      case TIMESTAMP:
        if (size < 4 || o[2] < 5) return verdict::bad_option;
        if (o[2] <= size) {
          if (o[2] + 3u > size) return verdict::bad_option;
          const std::uint8_t flag = o[3] & 0x0f;  // 1 and 3: an address with each stamp
          if ((flag == 1 || flag == 3) && o[2] + 7u > size) return verdict::bad_option;
        } else if ((o[3] & 0xf0) == 0xf0) {
          return verdict::bad_option;  // its overflow count would overflow
        }
        break;
      default:
        break;
    }
    at += size;
  }
  return verdict::ok;
}

}  // namespace

verdict check(const std::uint8_t* bytes, std::uint32_t length) {
  if (bytes == nullptr || length == 0) return verdict::ok;
  switch (ip::version(bytes)) {
    case 4:
      return check_ipv4(bytes, length);
    case 6:
      return check_ipv6(bytes, length);
    default:
      return verdict::ok;
  }
}

}  // namespace nfq::ip_validation
