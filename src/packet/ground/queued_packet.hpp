// SPDX-License-Identifier: GPL-2.0-or-later
// One queued packet as the kernel describes it: the attributes of an
// NFQNL_MSG_PACKET message, read in one place.
//
//   std::optional<queued_packet> p = read_queued_packet(nlh);   // nullopt: unusable message
//   if (p && p->bytes != nullptr) inspect(p->bytes, p->length);
//
// And the other way round, for packets that come from elsewhere than a
// queue (a capture file): the message the kernel would have queued.
//
//   packet_message message;
//   handler.handle(message.build(packet));
#pragma once

#include <linux/netlink.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace nfq {

struct queued_packet {
  std::uint32_t id = 0;     // NFQA_PACKET_HDR: what the verdict names
  std::uint16_t queue = 0;  // nfgenmsg res_id
  const std::uint8_t* bytes =
      nullptr;               // NFQA_PAYLOAD, from the network header on; null when absent
  std::uint32_t length = 0;  // bytes copied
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

// Builds NFQNL_MSG_PACKET messages as the kernel queues packets
// (nfqnl_build_packet_message): nfgenmsg with the queue, NFQA_PACKET_HDR,
// the interfaces, NFQA_CAP_LEN and NFQA_SKB_INFO when they say something,
// NFQA_PAYLOAD last. One message at a time, in a buffer of its own.
class packet_message {
 public:
  // The most of a packet the kernel copies into a message: an attribute's
  // length is 16 bits, its header takes 4 of them.
  static constexpr std::uint32_t MAX_COPY = 0xffff - 4;

  packet_message();
  packet_message(const packet_message&) = delete;
  packet_message& operator=(const packet_message&) = delete;

  // The message for `packet` (its `bytes`, `length` bytes of them, null for
  // none), valid until the next call. As the kernel does, it copies at most
  // MAX_COPY bytes and then says the packet's real length in NFQA_CAP_LEN
  // (so does an `original_length` above `length`).
  const nlmsghdr* build(const queued_packet& packet);

 private:
  // Netlink and nfgenmsg headers, five attributes of at most 16 bytes, the payload.
  static constexpr std::size_t HEADROOM = 256;
  std::vector<std::uint64_t> storage_;  // 8-byte aligned, as netlink wants
};

}  // namespace nfq
