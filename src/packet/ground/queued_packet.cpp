// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/ground/queued_packet.hpp"

// netinet/in.h before any linux/ header: the kernel headers then skip their own copies.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_ether.h>
// The kernel's queue header goes first: it shares its include guard with the
// older copy that libnetfilter_queue.h pulls in.
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter/nfnetlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "control/contract.hpp"
#include "control/output.hpp"

namespace nfq {

// Translates between netlink queue messages and queued_packet, in both directions. Reading sorts
// the attributes into a table by type, then converts the numbers from network order; optional
// attributes that are absent leave the struct's defaults. The payload is not copied: `bytes`
// points into the message and is valid only as long as its buffer. Building writes the same
// attributes into one reused buffer.
std::optional<queued_packet> read_queued_packet(const nlmsghdr* msg) {
  using namespace contract;
  nlattr* attrs[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(msg, attrs) < 0) {
    log_line("error", where::packet_handler,
             std::string(text::unparsable_message) + ": " + std::strerror(errno));
    return std::nullopt;
  }
  if (attrs[NFQA_PACKET_HDR] == nullptr) {
    log_line("error", where::packet_handler, text::no_packet_header);
    return std::nullopt;
  }
  queued_packet packet;
  const auto* header =
      static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attrs[NFQA_PACKET_HDR]));
  packet.id = ntohl(header->packet_id);
  packet.hook = header->hook;
  const auto* gen = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(msg));
  packet.queue = ntohs(gen->res_id);
  if (const nlattr* payload = attrs[NFQA_PAYLOAD]; payload != nullptr) {
    packet.bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(payload));
    packet.length = mnl_attr_get_payload_len(payload);
  }
  packet.original_length = packet.length;
  if (const nlattr* cap = attrs[NFQA_CAP_LEN]; cap != nullptr) {
    packet.original_length = ntohl(mnl_attr_get_u32(cap));
  }
  if (const nlattr* info = attrs[NFQA_SKB_INFO]; info != nullptr) {
    packet.skb_info = ntohl(mnl_attr_get_u32(info));
  }
  if (const nlattr* in = attrs[NFQA_IFINDEX_INDEV]; in != nullptr) {
    packet.indev = ntohl(mnl_attr_get_u32(in));
  }
  if (const nlattr* out = attrs[NFQA_IFINDEX_OUTDEV]; out != nullptr) {
    packet.outdev = ntohl(mnl_attr_get_u32(out));
  }
  return packet;
}

// The extra word covers the division's remainder: 256 + 65531 = 65787 bytes give 8223 whole words,
// one more makes 65792 bytes.
packet_message::packet_message() : storage_((HEADROOM + MAX_COPY) / sizeof(std::uint64_t) + 1) {}

const nlmsghdr* packet_message::build(const queued_packet& packet) {
  // Starts again at the front of the buffer, overwriting the previous message; each put below
  // appends behind the last.
  nlmsghdr* nlh =
      nfq_nlmsg_put(reinterpret_cast<char*>(storage_.data()), NFQNL_MSG_PACKET, packet.queue);
  nlh->nlmsg_flags = 0;  // the kernel's messages are no requests
  nfqnl_msg_packet_hdr header{};
  header.packet_id = htonl(packet.id);
  // The IP version is the first byte's high nibble: 0x60 gives 6, 0x45 gives 4. An absent or empty
  // payload counts as IPv4.
  const bool v6 = packet.bytes != nullptr && packet.length > 0 && (packet.bytes[0] >> 4) == 6;
  header.hw_protocol = htons(v6 ? ETH_P_IPV6 : ETH_P_IP);
  header.hook = packet.hook;
  mnl_attr_put(nlh, NFQA_PACKET_HDR, sizeof header, &header);
  if (packet.indev != 0) mnl_attr_put_u32(nlh, NFQA_IFINDEX_INDEV, htonl(packet.indev));
  if (packet.outdev != 0) mnl_attr_put_u32(nlh, NFQA_IFINDEX_OUTDEV, htonl(packet.outdev));
  const std::uint32_t copied = packet.bytes != nullptr ? std::min(packet.length, MAX_COPY) : 0;
  // A 70000-byte packet copies 65531 and reports 70000; a whole 1500-byte one gets no
  // NFQA_CAP_LEN. The max keeps an `original_length` left at 0 from understating the packet.
  const std::uint32_t real = std::max(packet.original_length, packet.length);
  if (real > copied && packet.bytes != nullptr) {
    mnl_attr_put_u32(nlh, NFQA_CAP_LEN, htonl(real));
  }
  if (packet.skb_info != 0) mnl_attr_put_u32(nlh, NFQA_SKB_INFO, htonl(packet.skb_info));
  // Netlink pads attributes to four bytes, so a full copy takes 65536 with its header, one more
  // than its length field says; HEADROOM leaves room for it.
  if (packet.bytes != nullptr) mnl_attr_put(nlh, NFQA_PAYLOAD, copied, packet.bytes);
  return nlh;
}

}  // namespace nfq
