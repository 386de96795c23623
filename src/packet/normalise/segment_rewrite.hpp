// SPDX-License-Identifier: GPL-2.0-or-later
// In-place edits of a queued TCP segment's bytes, for verdicts that carry the
// packet back to the kernel.
//
// A packet handed back in a verdict replaces the queued one and the kernel
// marks its checksum as not yet verified, so every edit here leaves complete,
// correct IP and TCP checksums behind (never the partial sums a locally sent
// packet may arrive with). Pure functions over bytes, used on a worker thread.
//
//   segment_layout at = locate_tcp(bytes, length).value();
//   clamp_mss(bytes, at, max_mss_for(at));       // SYN or SYN-ACK
//   trim_segment(bytes, at, received_length);     // a packet longer than its copy
//   length = drop_leading_data(bytes, at, length, n, true);  // data no longer wanted
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace nfq::segment_rewrite {

// The most the kernel copies of a queued packet (0xffff less the attribute
// header); a longer packet arrives cut to this size with its real length in
// NFQA_CAP_LEN.
inline constexpr std::size_t KERNEL_COPY_RANGE = 0xffff - 4;

struct segment_layout {
  bool ipv6;
  std::size_t tcp_offset;  // first byte of the TCP header
  std::size_t tcp_header;  // TCP header length, options included
};

// Where the TCP header of an IPv4 or IPv6 packet of `length` bytes starts,
// walking IPv6 extension headers; nullopt when the bytes do not hold a whole
// TCP header (or the packet is not TCP, or is a non-first fragment).
std::optional<segment_layout> locate_tcp(const std::uint8_t* packet, std::size_t length);

// The largest MSS a peer may be told so that none of the segments it sends on
// this path exceeds the kernel's copy range: the copy range less the network
// headers and a TCP header without options (senders take option bytes out of
// the MSS themselves).
inline std::uint16_t max_mss_for(const segment_layout& at) {
  return static_cast<std::uint16_t>(KERNEL_COPY_RANGE - at.tcp_offset - 20);
}

// True when `packet` is a SYN or SYN-ACK whose MSS option exceeds `max_mss`.
bool mss_exceeds(const std::uint8_t* packet, const segment_layout& at, std::uint16_t max_mss);

// Lowers the MSS option of a SYN or SYN-ACK to `max_mss` when it is larger,
// fixing the TCP checksum. Returns true when the bytes changed.
bool clamp_mss(std::uint8_t* packet, const segment_layout& at, std::size_t length,
               std::uint16_t max_mss);

// Makes the first `length` bytes of a longer packet a whole packet of their
// own: the IP length field says `length`, and the IPv4 header checksum and
// the TCP checksum are computed afresh.
void trim_segment(std::uint8_t* packet, const segment_layout& at, std::size_t length);

// Takes the first `n` bytes of the data out of the segment in the first
// `length` bytes of `packet`: the data after them moves up, the IP length
// field says the shorter length, which is returned, and with `move_seq` the
// sequence number moves past them too (a FIN then keeps its place). The
// IPv4 header checksum and the TCP checksum are computed afresh.
std::size_t drop_leading_data(std::uint8_t* packet, const segment_layout& at, std::size_t length,
                              std::size_t n, bool move_seq);

// Recomputes the TCP checksum of the segment in the first `length` bytes.
void fix_tcp_checksum(std::uint8_t* packet, const segment_layout& at, std::size_t length);

// True when the TCP checksum of the segment in the first `length` bytes is
// right: a receiver that verifies it discards the segment otherwise.
bool tcp_checksum_ok(const std::uint8_t* packet, const segment_layout& at, std::size_t length);

}  // namespace nfq::segment_rewrite
