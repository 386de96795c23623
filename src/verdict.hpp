// Verdict messages for the netfilter queue, built in a caller's buffer.
//
// One builder step per attribute, called in wire order: the rewritten packet
// (only for a rewritten TCP segment), the verdict header, then the conntrack
// nest that sets the connection mark.
//
//   verdict_buffer buf;
//   nlmsghdr* msg = verdict_start(buf, queue_num);
//   verdict_put_verdict(msg, packet_id, NF_ACCEPT);
//   verdict_put_conntrack_mark(msg);
#pragma once

// netinet/in.h before any linux/ header: the kernel headers then skip their own copies.
#include <netinet/in.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>

#include <array>
#include <cstddef>
#include <cstdint>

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

// Room left in `buf` for a rewritten packet put after a started verdict.
inline constexpr std::size_t VERDICT_MAX_PACKET = VERDICT_BUF_SIZE - VERDICT_OVERHEAD - 4;

nlmsghdr* verdict_start(verdict_buffer& buf, std::uint16_t queue_num);
void verdict_put_packet(nlmsghdr* msg, const void* packet, std::uint32_t length);
void verdict_put_verdict(nlmsghdr* msg, std::uint32_t packet_id, int verdict);
void verdict_put_conntrack_mark(nlmsghdr* msg);
