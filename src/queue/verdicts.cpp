// SPDX-License-Identifier: GPL-2.0-or-later
#include "queue/verdicts.hpp"

#include <netinet/in.h>
#include <arpa/inet.h>
// The kernel's queue header goes first: it shares its include guard with the
// older copy that libnetfilter_queue.h pulls in.
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter/nfnetlink_conntrack.h>

namespace nfq {

// Builds one verdict message in the caller's buffer by appending attributes behind a netlink
// header. Each step extends the same message, so the start must come first, and the returned
// pointer is good only as long as the buffer.
nlmsghdr* build_verdict_message(verdict_buffer& buf, std::uint16_t queue, std::uint32_t packet_id,
                                const packet_verdict& verdict) {
  nlmsghdr* msg = verdict_start(buf, queue);
  // Without a payload attribute the kernel keeps the packet's own bytes.
  if (verdict.replacement != nullptr) {
    verdict_put_packet(msg, verdict.replacement, verdict.replacement_length);
  }
  verdict_put_verdict(msg, packet_id, verdict.verdict);
  verdict_put_conntrack_mark(msg);
  return msg;
}

nlmsghdr* verdict_start(verdict_buffer& buf, std::uint16_t queue) {
  return nfq_nlmsg_put(buf.bytes.data(), NFQNL_MSG_VERDICT, queue);
}

void verdict_put_packet(nlmsghdr* msg, const void* packet, std::uint32_t length) {
  nfq_nlmsg_verdict_put_pkt(msg, packet, length);
}

void verdict_put_verdict(nlmsghdr* msg, std::uint32_t packet_id, int verdict) {
  // The cast keeps all 32 bits, so ids above 0x7fffffff survive.
  nfq_nlmsg_verdict_put(msg, static_cast<int>(packet_id), verdict);
}

void verdict_put_conntrack_mark(nlmsghdr* msg) {
  nlattr* nest = mnl_attr_nest_start(msg, NFQA_CT);
  mnl_attr_put_u32(msg, CTA_MARK, htonl(CONNTRACK_MARK));
  // Closing the nest writes its length, so it must follow the mark.
  mnl_attr_nest_end(msg, nest);
}

}  // namespace nfq
