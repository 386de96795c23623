// SPDX-License-Identifier: GPL-2.0-or-later
// Fake queue messages for tests of the packet handler, and a reader for the
// verdict messages it builds.
//
//   nl_messages::packet_message msg(1000, 7, bytes);            // NFQNL_MSG_PACKET
//   nl_messages::judged v = nl_messages::judge(handler, msg);  // via build_verdict
//   EXPECT_EQ(v.answer->verdict, NF_ACCEPT);
#pragma once

// netinet/in.h before any linux/ header: the kernel headers then skip their own copies.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packet/packet_handler.hpp"

namespace nfq::test::nl_messages {

// One NFQNL_MSG_PACKET message as the kernel would queue it: nlmsghdr,
// nfgenmsg (res_id = queue number), NFQA_PACKET_HDR with the packet id
// (omitted when `with_packet_hdr` is false), then NFQA_PAYLOAD with the packet
// bytes (omitted when `packet` is nullopt), then NFQA_CAP_LEN when
// `full_length` is set: the packet's real length when the kernel copied less,
// then NFQA_SKB_INFO when `skb_info` is not 0 (NFQA_SKB_CSUM_NOTVERIFIED...),
// then NFQA_IFINDEX_INDEV and NFQA_IFINDEX_OUTDEV when not 0.
class packet_message {
 public:
  packet_message(std::uint16_t queue, std::uint32_t packet_id,
                 std::optional<std::string_view> packet, bool with_packet_hdr = true,
                 std::optional<std::uint32_t> full_length = std::nullopt,
                 std::uint32_t skb_info = 0, std::uint8_t hook = NF_INET_LOCAL_OUT,
                 std::uint32_t indev = 0, std::uint32_t outdev = 0)
      : storage_(
            (MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(nfgenmsg)) + 64 + (packet ? packet->size() : 0)) /
                sizeof(std::uint64_t) +
            2) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(storage_.data());
    nlh->nlmsg_type = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;
    auto* gen = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    gen->nfgen_family = AF_UNSPEC;
    gen->version = NFNETLINK_V0;
    gen->res_id = htons(queue);
    if (with_packet_hdr) {
      nfqnl_msg_packet_hdr hdr{};
      hdr.packet_id = htonl(packet_id);
      hdr.hw_protocol = htons(0x0800);
      hdr.hook = hook;
      mnl_attr_put(nlh, NFQA_PACKET_HDR, sizeof(hdr), &hdr);
    }
    if (packet) {
      mnl_attr_put(nlh, NFQA_PAYLOAD, packet->size(), packet->data());
    }
    if (full_length) mnl_attr_put_u32(nlh, NFQA_CAP_LEN, htonl(*full_length));
    if (skb_info != 0) mnl_attr_put_u32(nlh, NFQA_SKB_INFO, htonl(skb_info));
    if (indev != 0) mnl_attr_put_u32(nlh, NFQA_IFINDEX_INDEV, htonl(indev));
    if (outdev != 0) mnl_attr_put_u32(nlh, NFQA_IFINDEX_OUTDEV, htonl(outdev));
  }

  const nlmsghdr* header() const { return reinterpret_cast<const nlmsghdr*>(storage_.data()); }

 private:
  std::vector<std::uint64_t> storage_;  // 8-byte aligned, as netlink wants
};

// What a verdict message says, read field by field from its bytes.
struct verdict_message {
  std::uint16_t type = 0;               // nlmsg_type
  std::uint16_t queue = 0;              // nfgenmsg res_id, host order
  std::vector<std::uint16_t> attrs;     // top-level attribute types, in order
  std::optional<std::string> packet;    // NFQA_PAYLOAD, when present
  std::uint32_t verdict = 0xffffffff;   // NFQA_VERDICT_HDR, host order
  std::uint32_t packet_id = 0;          // NFQA_VERDICT_HDR, host order
  std::vector<std::uint16_t> ct_attrs;  // attribute types inside NFQA_CT, in order
  std::optional<std::uint32_t> mark;    // CTA_MARK inside NFQA_CT, host order
  std::uint32_t length = 0;             // nlmsg_len
};

// Calls `fn` for each attribute in [first, end), in order (libmnl's walking
// macros do not compile as C++).
template <typename Fn>
void for_each_attr(const void* first, const void* end, Fn fn) {
  const auto* at = static_cast<const nlattr*>(first);
  const auto* stop = static_cast<const char*>(end);
  while (mnl_attr_ok(at, static_cast<int>(stop - reinterpret_cast<const char*>(at)))) {
    fn(at);
    at = mnl_attr_next(at);
  }
}

inline verdict_message read_verdict(const nlmsghdr* nlh) {
  verdict_message out;
  out.type = nlh->nlmsg_type;
  out.length = nlh->nlmsg_len;
  const auto* gen = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
  out.queue = ntohs(gen->res_id);
  for_each_attr(mnl_nlmsg_get_payload_offset(nlh, sizeof(nfgenmsg)),
                mnl_nlmsg_get_payload_tail(nlh), [&](const nlattr* attr) {
                  const std::uint16_t type = mnl_attr_get_type(attr);
                  out.attrs.push_back(type);
                  if (type == NFQA_PAYLOAD) {
                    out.packet.emplace(static_cast<const char*>(mnl_attr_get_payload(attr)),
                                       mnl_attr_get_payload_len(attr));
                  } else if (type == NFQA_VERDICT_HDR) {
                    nfqnl_msg_verdict_hdr hdr;
                    std::memcpy(&hdr, mnl_attr_get_payload(attr), sizeof(hdr));
                    out.verdict = ntohl(hdr.verdict);
                    out.packet_id = ntohl(hdr.id);
                  } else if (type == NFQA_CT) {
                    for_each_attr(mnl_attr_get_payload(attr),
                                  reinterpret_cast<const char*>(attr) + mnl_attr_get_len(attr),
                                  [&](const nlattr* inner) {
                                    out.ct_attrs.push_back(mnl_attr_get_type(inner));
                                    if (mnl_attr_get_type(inner) == CTA_MARK) {
                                      out.mark = ntohl(mnl_attr_get_u32(inner));
                                    }
                                  });
                  }
                });
  return out;
}

// Result of running one message through a packet handler's build_verdict.
struct judged {
  int rc = 0;                             // MNL_CB_OK or MNL_CB_ERROR
  std::optional<verdict_message> answer;  // set when rc is MNL_CB_OK
};

// Runs `msg` through the handler's build_verdict, as the worker would, and
// reads back the verdict it built.
inline judged judge(packet_handler& handler, const packet_message& msg) {
  judged result;
  const nlmsghdr* built = handler.build_verdict(msg.header());
  result.rc = built != nullptr ? MNL_CB_OK : MNL_CB_ERROR;
  if (built != nullptr) result.answer = read_verdict(built);
  return result;
}

// Every verdict a message makes due (none for a held fragment, several when
// a datagram completes or held fragments are given up), through
// build_verdicts, read back in order.
struct all_judged {
  bool ok = false;  // false for a message without a usable header
  std::vector<verdict_message> verdicts;
};
// A sink that reads back every verdict put to it, in order: a handler's own
// sink in tests, where a queue's worker would send them.
struct verdict_log final : verdict_sink {
  void put(const nlmsghdr* verdict) override { out.push_back(read_verdict(verdict)); }
  std::vector<verdict_message> out;
};

inline all_judged judge_all(packet_handler& handler, const packet_message& msg) {
  verdict_log sink;
  all_judged result;
  result.ok = handler.build_verdicts(msg.header(), sink);
  result.verdicts = std::move(sink.out);
  return result;
}

// Shortcut: one packet for queue `queue` with packet id `id`.
inline judged judge(packet_handler& handler, std::string_view packet, std::uint32_t id = 1,
                    std::uint16_t queue = 1000) {
  return judge(handler, packet_message(queue, id, packet));
}

}  // namespace nfq::test::nl_messages
