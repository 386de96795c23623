// SPDX-License-Identifier: GPL-2.0-or-later
// Verdict messages for the netfilter queue, built in a caller's buffer.
//
// One builder step per attribute, called in wire order: the replacement
// packet (only when the packet was rewritten), the verdict header, then the
// conntrack nest that sets the connection mark. build_verdict_message runs
// all three from one packet_verdict.
//
//   verdict_buffer buf;
//   nlmsghdr* msg = build_verdict_message(buf, queue, packet_id, packet_verdict{NF_ACCEPT});
#pragma once

// netinet/in.h before any linux/ header: the kernel headers then skip their own copies.
#include <netinet/in.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace nfq {

inline constexpr std::uint32_t CONNTRACK_MARK = 42;

// Headers of a verdict around the packet: message header 16, nfgenmsg 4,
// payload attribute 4, verdict attribute 12, conntrack nest 4, mark 8.
inline constexpr std::size_t VERDICT_OVERHEAD = 48;
// Largest packet the kernel can hand over (the payload attribute's length is
// 16 bits), plus the verdict's headers and attribute alignment.
inline constexpr std::size_t VERDICT_BUF_SIZE = 0xffff + VERDICT_OVERHEAD + 8;

struct alignas(std::max_align_t) verdict_buffer {
  std::array<char, VERDICT_BUF_SIZE> bytes;
};

// Room left in a verdict_buffer for a replacement packet put after a started verdict.
inline constexpr std::size_t VERDICT_MAX_PACKET = VERDICT_BUF_SIZE - VERDICT_OVERHEAD - 4;

// What to tell the kernel about one packet: NF_ACCEPT or NF_DROP, and the
// bytes that replace the packet, if any (at most VERDICT_MAX_PACKET).
struct packet_verdict {
  int verdict = NF_ACCEPT;
  const void* replacement = nullptr;
  std::uint32_t replacement_length = 0;
};

// The whole verdict message for packet `packet_id` of queue `queue`.
nlmsghdr* build_verdict_message(verdict_buffer& buf, std::uint16_t queue, std::uint32_t packet_id,
                                const packet_verdict& verdict);

// The steps, in wire order.
nlmsghdr* verdict_start(verdict_buffer& buf, std::uint16_t queue);
void verdict_put_packet(nlmsghdr* msg, const void* packet, std::uint32_t length);
void verdict_put_verdict(nlmsghdr* msg, std::uint32_t packet_id, int verdict);
void verdict_put_conntrack_mark(nlmsghdr* msg);

}  // namespace nfq
