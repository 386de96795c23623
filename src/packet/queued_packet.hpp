// SPDX-License-Identifier: GPL-2.0-or-later
// One queued packet as the kernel describes it: the attributes of an
// NFQNL_MSG_PACKET message, read in one place.
//
//   std::optional<queued_packet> p = read_queued_packet(nlh);   // nullopt: unusable message
//   if (p && p->bytes != nullptr) inspect(p->bytes, p->length);
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <optional>

namespace nfq {

struct queued_packet {
  std::uint32_t id = 0;        // NFQA_PACKET_HDR: what the verdict names
  std::uint16_t queue = 0;     // nfgenmsg res_id
  const std::uint8_t* bytes = nullptr;  // NFQA_PAYLOAD, from the network header on; null when absent
  std::uint32_t length = 0;    // bytes copied
  // NFQA_CAP_LEN: the packet's real length when the kernel copied less of it;
  // equal to `length` otherwise.
  std::uint32_t original_length = 0;
  // NFQA_SKB_INFO: NFQA_SKB_GSO, NFQA_SKB_CSUMNOTREADY, ...; 0 when absent.
  std::uint32_t skb_info = 0;
  // NFQA_PACKET_HDR: the netfilter hook that queued it (NF_INET_LOCAL_IN, ...).
  std::uint8_t hook = 0;
  // NFQA_IFINDEX_INDEV and NFQA_IFINDEX_OUTDEV: the interfaces it came in on
  // and leaves by; 0 when absent (no input device on the output path, ...).
  std::uint32_t indev = 0;
  std::uint32_t outdev = 0;
};

// Reads the message's attributes. A message that cannot be parsed or has no
// packet header gives nullopt after one "[error] [NetfilterQueue.queue_cb]" line.
std::optional<queued_packet> read_queued_packet(const nlmsghdr* msg);

}  // namespace nfq
