// SPDX-License-Identifier: GPL-2.0-or-later
#include "replay/capture_replay.hpp"

// netinet/in.h before any linux/ header: the kernel headers then skip their own copies.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netfilter/nfnetlink.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "matching/hyperscan_matcher.hpp"
#include "packet/normalise/segment_rewrite.hpp"
#include "packet/ground/wire_bytes.hpp"

namespace nfq {

namespace {

// The capture second of the packet being replayed: the handler's clock.
thread_local std::int64_t capture_second = 0;
std::int64_t capture_clock() { return capture_second; }

// True when the TCP checksum field holds only the pseudo-header's sum: the
// partial checksum of a segment sent from the capturing host with checksum
// offload, which its interface fills in after the capture took it. The
// kernel queues such a segment marked NFQA_SKB_CSUMNOTREADY, not as one
// whose checksum is wrong.
bool partial_checksum(const std::uint8_t* b, const segment_rewrite::segment_layout& at,
                      std::uint32_t length) {
  const auto tcp_length = static_cast<std::uint32_t>(length - at.tcp_offset);
  std::uint32_t sum = 0;
  const std::size_t addresses = at.ipv6 ? 8 : 12;  // src and dst, from here
  const std::size_t address_bytes = at.ipv6 ? 32 : 8;
  for (std::size_t i = 0; i < address_bytes; i += 2) sum += wire::load16(b + addresses + i);
  sum += 6 + (tcp_length >> 16) + (tcp_length & 0xffff);
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  const std::uint16_t field = wire::load16(b + at.tcp_offset + 16);
  return field == sum || (sum == 0xffff && field == 0);
}

}  // namespace

void capture_replay::recording_sink::put(const nlmsghdr* verdict) {
  nlattr* attrs[NFQA_MAX + 1] = {};
  mnl_attr_parse(
      verdict, sizeof(nfgenmsg),
      [](const nlattr* attr, void* data) {
        const int type = mnl_attr_get_type(attr);
        if (type <= NFQA_MAX) static_cast<nlattr**>(data)[type] = const_cast<nlattr*>(attr);
        return MNL_CB_OK;
      },
      attrs);
  if (attrs[NFQA_VERDICT_HDR] == nullptr) return;
  nfqnl_msg_verdict_hdr header;
  std::memcpy(&header, mnl_attr_get_payload(attrs[NFQA_VERDICT_HDR]), sizeof header);
  const std::uint32_t id = ntohl(header.id);
  // Ids are the frames' places, taken modulo 2^32: the latest place with this id.
  const std::uint64_t latest = verdicts.size();
  const std::uint64_t place =
      latest - static_cast<std::uint32_t>(static_cast<std::uint32_t>(latest) - id);
  if (place == 0 || place > latest) return;
  verdicts[place - 1] = ntohl(header.verdict) == NF_DROP ? replay_verdict::dropped
                        : attrs[NFQA_PAYLOAD] != nullptr ? replay_verdict::rewritten
                                                         : replay_verdict::accepted;
}

capture_replay::capture_replay(const std::vector<std::string>& tokens, bool stream,
                               line_handler lines)
    : lines_(std::move(lines)), rules_(std::make_shared<const rule_set>(stream)) {
  capture_output(this);
  try {
    rules_.replace(tokens);
    matcher_ = std::make_unique<hyperscan_matcher>(rules_, matcher_settings::from_env());
    matcher_->count_into(counters_);
    packet_handler::settings s = packet_handler::settings::from_env();
    s.sender = &sender_;
    s.clock = capture_clock;
    handler_ = std::make_unique<packet_handler>(sink_, *matcher_, counters_, s);
  } catch (...) {
    capture_output(nullptr);
    throw;
  }
  capture_second = 0;
}

capture_replay::~capture_replay() { capture_output(nullptr); }

void capture_replay::feed(const capture_frame& frame) {
  ++fed_;
  sink_.verdicts.push_back(replay_verdict::held);
  if (frame.ip == nullptr) {
    ++not_ip_;
    return;
  }
  // The clock never goes back, whatever order the capture's stamps are in.
  if (fed_ == 1 || frame.seconds > capture_second) capture_second = frame.seconds;
  // A worker has its idle call in the quiet between packets: here each
  // time the capture's clock moves on to a new second.
  if (capture_second != idle_at_) {
    idle_at_ = capture_second;
    handler_->idle();
  }
  queued_packet packet;
  packet.id = static_cast<std::uint32_t>(fed_);
  packet.bytes = frame.ip;
  packet.length = frame.length;
  packet.original_length = frame.wire_length;
  packet.hook = NF_INET_FORWARD;
  if (frame.length == frame.wire_length) {
    // Checksums are to be verified, but for the partial ones of segments
    // the capturing host sent itself.
    const auto at = segment_rewrite::locate_tcp(frame.ip, frame.length);
    packet.skb_info = at && partial_checksum(frame.ip, *at, frame.length)
                          ? NFQA_SKB_CSUMNOTREADY
                          : NFQA_SKB_CSUM_NOTVERIFIED;
  }
  handler_->begin_batch();
  handler_->handle(message_.build(packet));
}

capture_replay::totals capture_replay::counts() const {
  totals t;
  t.frames = fed_;
  t.not_ip = not_ip_;
  t.accepted = counters_.verdicts_accepted.get();
  t.rewritten = counters_.verdicts_rewritten.get();
  t.dropped = counters_.verdicts_dropped.get();
  t.cuts_sent = sender_.sent;
  return t;
}

replay_verdict capture_replay::verdict(std::uint64_t n) const {
  return n >= 1 && n <= sink_.verdicts.size() ? sink_.verdicts[n - 1] : replay_verdict::held;
}

}  // namespace nfq
