// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/normalise/segment_rewrite.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "packet/ip/ip_header.hpp"
#include "packet/ground/wire_bytes.hpp"

namespace nfq::segment_rewrite {
namespace {

using wire::load16;
using wire::store16;

constexpr std::uint8_t OPT_END = 0;
constexpr std::uint8_t OPT_NOP = 1;
constexpr std::uint8_t OPT_MSS = 2;
constexpr std::uint8_t TCP_SYN = 0x02;

// One's complement sum of `length` bytes, added to `sum` (not yet folded).
std::uint64_t add_bytes(std::uint64_t sum, const std::uint8_t* p, std::size_t length) {
  std::size_t i = 0;
  for (; i + 1 < length; i += 2) sum += load16(p + i);
  if (i < length) sum += static_cast<std::uint32_t>(p[i]) << 8;
  return sum;
}

// The one's complement sum of `length` bytes in host byte order, eight at a
// time in four independent sums (the sum does not depend on the order the
// words are added in, and byte order only swaps the two bytes of the folded
// result). `p` starts a 16-bit word of the checksummed data.
std::uint64_t add_bytes_fast(std::uint64_t sum, const std::uint8_t* p, std::size_t length) {
  const auto add = [](std::uint64_t& to, std::uint64_t word) {
    to += word;
    to += to < word;  // the carry out goes back in at the bottom
  };
  std::uint64_t sums[4] = {sum, 0, 0, 0};
  for (; length >= 32; p += 32, length -= 32) {
    std::uint64_t words[4];
    std::memcpy(words, p, 32);
    for (int i = 0; i < 4; ++i) add(sums[i], words[i]);
  }
  for (; length >= 8; p += 8, length -= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    add(sums[0], word);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, p, length);  // an odd last byte is the high byte of a zero-padded word
  add(sums[0], tail);
  for (int i = 1; i < 4; ++i) add(sums[0], sums[i]);
  return sums[0];
}

std::uint16_t fold(std::uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum & 0xffff);
}

}  // namespace

std::optional<segment_layout> locate_tcp(const std::uint8_t* packet, std::size_t length) {
  if (length < 1) return std::nullopt;
  std::size_t offset = 0;
  bool ipv6 = false;
  if (ip::version(packet) == 4) {
    if (length < ip::IPV4_HEADER) return std::nullopt;
    offset = ip::ipv4_header_length(packet);
    if (offset < 20 || packet[9] != ip::TCP || ip::ipv4_is_fragment(packet)) return std::nullopt;
  } else if (ip::version(packet) == 6) {
    ipv6 = true;
    if (length < ip::IPV6_HEADER) return std::nullopt;
    // Fragments too stop the walk short of TCP.
    const auto h = ip::skip_ipv6_extensions(packet, static_cast<std::uint32_t>(length),
                                            ip::skipping::to_transport);
    if (!h || h->next != ip::TCP) return std::nullopt;
    offset = h->at;
  } else {
    return std::nullopt;
  }
  if (offset + 20 > length) return std::nullopt;
  const std::size_t header = static_cast<std::size_t>(packet[offset + 12] >> 4) * 4;
  if (header < 20 || offset + header > length) return std::nullopt;
  return segment_layout{ipv6, offset, header};
}

void fix_tcp_checksum(std::uint8_t* packet, const segment_layout& at, std::size_t length) {
  const std::size_t tcp_length = length - at.tcp_offset;
  std::uint8_t* tcp = packet + at.tcp_offset;
  store16(tcp + 16, 0);
  std::uint64_t sum = 0;
  if (at.ipv6) {
    sum = add_bytes(sum, packet + 8, 32);  // source and destination
  } else {
    sum = add_bytes(sum, packet + 12, 8);
  }
  sum += ip::TCP;
  sum += tcp_length;
  sum = add_bytes(sum, tcp, tcp_length);
  store16(tcp + 16, fold(sum));
}

bool tcp_checksum_ok(const std::uint8_t* packet, const segment_layout& at, std::size_t length) {
  const std::size_t tcp_length = length - at.tcp_offset;
  // The pseudo-header, in network byte order like the segment.
  std::uint8_t pseudo[40];
  std::size_t pseudo_length = 0;
  if (at.ipv6) {
    std::memcpy(pseudo, packet + 8, 32);
    pseudo_length = 32;
  } else {
    std::memcpy(pseudo, packet + 12, 8);
    pseudo_length = 8;
  }
  const std::uint32_t tail[2] = {htonl(static_cast<std::uint32_t>(tcp_length)), htonl(ip::TCP)};
  std::memcpy(pseudo + pseudo_length, tail, sizeof tail);
  pseudo_length += sizeof tail;
  std::uint64_t sum = add_bytes_fast(0, pseudo, pseudo_length);
  sum = add_bytes_fast(sum, packet + at.tcp_offset, tcp_length);
  // With the checksum field included, a right segment sums to all ones.
  return fold(sum) == 0;
}

namespace {
// Offset of the MSS value within a SYN's TCP header, or 0 when it has none.
std::size_t mss_value_offset(const std::uint8_t* tcp, const segment_layout& at) {
  if ((tcp[13] & TCP_SYN) == 0) return 0;
  for (std::size_t i = 20; i < at.tcp_header;) {
    const std::uint8_t kind = tcp[i];
    if (kind == OPT_END) return 0;
    if (kind == OPT_NOP) {
      ++i;
      continue;
    }
    if (i + 1 >= at.tcp_header) return 0;
    const std::size_t size = tcp[i + 1];
    if (size < 2 || i + size > at.tcp_header) return 0;
    if (kind == OPT_MSS && size == 4) return i + 2;
    i += size;
  }
  return 0;
}
}  // namespace

bool mss_exceeds(const std::uint8_t* packet, const segment_layout& at, std::uint16_t max_mss) {
  const std::uint8_t* tcp = packet + at.tcp_offset;
  const std::size_t value = mss_value_offset(tcp, at);
  return value != 0 && load16(tcp + value) > max_mss;
}

bool clamp_mss(std::uint8_t* packet, const segment_layout& at, std::size_t length,
               std::uint16_t max_mss) {
  if (!mss_exceeds(packet, at, max_mss)) return false;
  std::uint8_t* tcp = packet + at.tcp_offset;
  store16(tcp + mss_value_offset(tcp, at), max_mss);
  fix_tcp_checksum(packet, at, length);
  return true;
}

void trim_segment(std::uint8_t* packet, const segment_layout& at, std::size_t length) {
  if (at.ipv6) {
    store16(packet + 4, static_cast<std::uint32_t>(length - 40));
  } else {
    store16(packet + 2, static_cast<std::uint32_t>(length));
    wire::write_ipv4_header_checksum(packet);
  }
  fix_tcp_checksum(packet, at, length);
}

std::size_t drop_leading_data(std::uint8_t* packet, const segment_layout& at, std::size_t length,
                              std::size_t n, bool move_seq) {
  const std::size_t data = at.tcp_offset + at.tcp_header;
  n = std::min(n, length - data);
  std::memmove(packet + data, packet + data + n, length - data - n);
  if (move_seq) {
    std::uint8_t* seq = packet + at.tcp_offset + 4;
    wire::store32(seq, static_cast<std::uint32_t>(wire::load32(seq) + n));
  }
  trim_segment(packet, at, length - n);
  return length - n;
}

}  // namespace nfq::segment_rewrite
