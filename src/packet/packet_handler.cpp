// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/packet_handler.hpp"

// netinet/in.h before any linux/ header: the kernel headers then skip their own copies.
#include <netinet/in.h>
#include <linux/netfilter/nfnetlink_queue.h>

#include <tins/exceptions.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "control/settings.hpp"
#include "packet/ip/ip_validation.hpp"
#include "packet/packet_layers.hpp"
#include "packet/tcp_report.hpp"
#include "packet/normalise/tcp_urgent.hpp"
#include "packet/wire_bytes.hpp"

namespace nfq {

namespace {

using wire::load16;
using wire::store16;
constexpr packet_verdict ACCEPT{NF_ACCEPT};
constexpr packet_verdict DROP{NF_DROP};

counter& verdict_counter(queue_counters& counters, const packet_verdict& verdict) {
  if (verdict.verdict == NF_DROP) return counters.verdicts_dropped;
  return verdict.replacement != nullptr ? counters.verdicts_rewritten : counters.verdicts_accepted;
}

// True for a packet that cannot carry anything to match, read from its
// headers without parsing it (nor allocating): ICMP or ICMPv6, or a UDP
// header without payload, right after an IP header that is not a fragment.
bool nothing_to_inspect(const std::uint8_t* b, std::uint32_t length) {
  constexpr std::uint8_t ICMP = 1, UDP = 17, ICMPV6 = 58;
  std::uint32_t transport = 0;
  std::uint8_t protocol = 0;
  if (length >= 20 && (b[0] >> 4) == 4) {
    transport = (b[0] & 0x0fu) * 4u;
    const bool fragment = ((b[6] & 0x3f) | b[7]) != 0;  // more fragments, or an offset
    if (transport < 20 || fragment) return false;
    protocol = b[9];
    if (protocol == ICMP) return true;
  } else if (length >= 40 && (b[0] >> 4) == 6) {
    transport = 40;
    protocol = b[6];
    if (protocol == ICMPV6) return true;
  } else {
    return false;
  }
  if (protocol != UDP || length != transport + 8) return false;
  return ((b[transport + 4] << 8) | b[transport + 5]) == 8;
}

// The length of the network and TCP headers of the TCP segment at `at` when
// they are plain enough to be parsed apart from its data: IPv4 without
// options (libtins reads options whose lengths run over differently from a
// receiver) or IPv6 without extension headers, the length field saying
// exactly `length`. 0 for any other segment, which is parsed whole.
std::uint32_t plain_tcp_headers(const std::uint8_t* b, std::uint32_t length,
                                const segment_rewrite::segment_layout& at) {
  const bool plain = at.ipv6 ? at.tcp_offset == 40 && load16(b + 4) + 40U == length
                             : at.tcp_offset == 20 && load16(b + 2) == length;
  return plain ? static_cast<std::uint32_t>(at.tcp_offset + at.tcp_header) : 0;
}
// The tracker's limits, knowing whether the kernel may pass segments uninspected.
tcp_tracker::limits with_fail_open(tcp_tracker::limits l, const queue_endpoint& endpoint) {
  l.fail_open = l.fail_open || endpoint.settings().fail_open;
  return l;
}
}  // namespace

std::unique_ptr<Tins::PDU> packet_handler::parse_headers(const std::uint8_t* bytes,
                                                         std::uint32_t headers) {
  // The length fields are made to say the headers alone, so that the
  // parse copies no data; serializing sets them anew.
  std::memcpy(headers_.data(), bytes, headers);
  if ((bytes[0] >> 4) == 4) {
    store16(headers_.data() + 2, headers);
    return std::make_unique<Tins::IP>(headers_.data(), headers);
  }
  store16(headers_.data() + 4, headers - 40);
  return std::make_unique<Tins::IPv6>(headers_.data(), headers);
}

packet_handler::settings packet_handler::settings::from_env() {
  settings s;
  s.cuts = cut_table::limits_from_env();
  s.fragments = fragment_table::limits_from_env();
  s.tcp = tcp_tracker::limits_from_env();
  s.clamp_mss = env_switch("MSS_CLAMP", s.clamp_mss, contract::where::queue);
  return s;
}

packet_handler::packet_handler(queue_endpoint& endpoint, matcher& m, queue_counters& counters,
                               settings s)
    : endpoint_(endpoint), matcher_(m), settings_(s), counters_(counters),
      tracker_(m, counters, with_fail_open(s.tcp, endpoint)), cuts_(s.cuts),
      fragments_(s.fragments, counters),
      own_sender_(s.sender == nullptr ? std::make_unique<raw_sender>() : nullptr),
      sender_(s.sender != nullptr ? s.sender : own_sender_.get()) {}

std::uint8_t* packet_handler::writable(const std::uint8_t*& bytes, std::uint32_t length) {
  if (bytes != edited_.data()) {
    edited_.assign(bytes, bytes + length);
    bytes = edited_.data();
  }
  return edited_.data();
}

namespace {
class endpoint_sink final : public verdict_sink {
 public:
  explicit endpoint_sink(queue_endpoint& endpoint) : endpoint_(endpoint) {}
  void put(const nlmsghdr* verdict) override { endpoint_.send(verdict); }

 private:
  queue_endpoint& endpoint_;
};

class last_sink final : public verdict_sink {
 public:
  void put(const nlmsghdr* verdict) override { last = verdict; }
  const nlmsghdr* last = nullptr;
};
}  // namespace

int packet_handler::handle(const nlmsghdr* msg) {
  endpoint_sink sink(endpoint_);
  return build_verdicts(msg, sink) ? MNL_CB_OK : MNL_CB_ERROR;
}

void packet_handler::idle() {
  endpoint_sink sink(endpoint_);
  fragments_.expire(settings_.clock());
  drop_given_up(sink);
  report_timed_out(tracker_.tick(settings_.clock()), counters_);
}

const nlmsghdr* packet_handler::build_verdict(const nlmsghdr* msg) {
  last_sink sink;
  if (!build_verdicts(msg, sink)) return nullptr;
  return sink.last;
}

bool packet_handler::build_verdicts(const nlmsghdr* msg, verdict_sink& sink) {
  const std::optional<queued_packet> packet = read_queued_packet(msg);
  if (!packet) return false;
  counters_.packets_received.add();
  counters_.bytes_received.add(packet->original_length);
  // Where the filter's own packets for this one leave: towards its
  // receiver, by the interface it leaves by or, on local input, came in on.
  scope_ = packet->outdev != 0 ? packet->outdev : packet->indev;
  const std::int64_t now = settings_.clock();
  fragments_.expire(now);
  drop_given_up(sink);
  // What the receiver discards for its IP headers never reaches the
  // fragment table or the tracker.
  if (!ip_layer_acceptable(packet->bytes, packet->length)) {
    put(sink, packet->queue, packet->id, DROP);
    return true;
  }
  const fragment_table::outcome fragment = fragments_.add(*packet, now);
  // Fragments given up on the way: the byte bound, or this fragment's datagram.
  drop_given_up(sink);
  if (fragment == fragment_table::outcome::not_fragment) {
    put(sink, packet->queue, packet->id,
        (packet->skb_info & NFQA_SKB_GSO) != 0 ? decide_aggregate(*packet) : decide(*packet));
  } else if (fragment == fragment_table::outcome::complete) {
    release_datagram(sink);
  }
  return true;
}

void packet_handler::put(verdict_sink& sink, std::uint16_t queue, std::uint32_t id,
                         const packet_verdict& v) {
  verdict_counter(counters_, v).add();
  sink.put(build_verdict_message(verdict_, queue, id, v));
}

bool packet_handler::ip_layer_acceptable(const std::uint8_t* bytes, std::uint32_t length) {
  switch (ip_validation::check(bytes, length)) {
    case ip_validation::verdict::ok:
      return true;
    case ip_validation::verdict::bad_option:
      counters_.ip_option_dropped.add();
      return false;
    case ip_validation::verdict::bad_routing:
      counters_.ip_routing_dropped.add();
      return false;
    case ip_validation::verdict::bad_header:
      counters_.ip_header_dropped.add();
      return false;
  }
  return false;
}

void packet_handler::drop_given_up(verdict_sink& sink) {
  for (const held_fragment& f : fragments_.dropped()) put(sink, f.queue, f.id, DROP);
}

void packet_handler::release_datagram(verdict_sink& sink) {
  const std::span<const std::uint8_t> whole = fragments_.datagram();
  const std::span<const held_fragment> held = fragments_.released();
  queued_packet packet;
  packet.queue = held.front().queue;
  packet.id = held.front().id;
  packet.bytes = whole.data();
  packet.length = packet.original_length = static_cast<std::uint32_t>(whole.size());
  packet.skb_info = NFQA_SKB_CSUM_NOTVERIFIED;  // no one has verified the whole
  // The headers after the fragment header are read whole only now; the
  // receiver discards the datagram, every fragment with it, for them.
  deciding_datagram_ = true;
  const packet_verdict verdict =
      ip_layer_acceptable(packet.bytes, packet.length) ? decide(packet) : DROP;
  deciding_datagram_ = false;
  // A cut segment cannot replace the first fragment: the kernel drops a
  // queued fragment handed back as a packet that is no longer one (seen on
  // Linux 7.3, on INPUT). Every fragment is dropped and the cut segment goes
  // out on its own. Any other edit (a lowered MSS) is left out: the
  // fragments pass as they came.
  const bool cut = verdict.replacement != nullptr && verdict.replacement == rewritten_.data();
  if (cut) send_cut(verdict);
  const packet_verdict all = verdict.verdict == NF_ACCEPT && !cut ? ACCEPT : DROP;
  for (const held_fragment& f : held) put(sink, f.queue, f.id, all);
}

packet_verdict packet_handler::decide_aggregate(const queued_packet& packet) {
  counters_.aggregates_received.add();
  if (packet.bytes == nullptr) return ACCEPT;
  const bool tcp = segment_rewrite::locate_tcp(packet.bytes, packet.length).has_value();
  // Only local delivery takes an aggregate's bytes replaced: elsewhere the
  // kernel still segments it as the aggregate it was, and loses it.
  const bool replaceable = packet.hook == NF_INET_LOCAL_IN;
  if (!tcp || (!replaceable && packet.original_length > packet.length)) {
    // A UDP aggregate's datagram bounds are not told (its segment size is
    // not in the message), so no datagram of it can be matched alone; one
    // longer than the copy cannot be trimmed here. Neither passes unread.
    (tcp ? counters_.aggregates_truncated_dropped : counters_.aggregates_udp_dropped).add();
    log_warning_limited(contract::where::packet_handler, contract::text::aggregate_dropped);
    return DROP;
  }
  const packet_verdict verdict = decide(packet);
  if (verdict.replacement == nullptr || replaceable) return verdict;
  if (verdict.replacement == rewritten_.data()) {
    // The cut leaves on its own; the connection is in the cut table, so the
    // data sent again is dropped or cut again.
    send_cut(verdict);
    return DROP;
  }
  counters_.aggregates_rewrite_dropped.add();
  log_warning_limited(contract::where::packet_handler, contract::text::aggregate_dropped);
  return DROP;
}

void packet_handler::send_cut(const packet_verdict& cut) {
  if (sender_->send(static_cast<const std::uint8_t*>(cut.replacement), cut.replacement_length,
                    scope_)) {
    counters_.cuts_sent.add();
    return;
  }
  // The connection stays in the cut table: its data sent again is cut again.
  counters_.cut_sends_failed.add();
  log_warning_limited(contract::where::packet_handler, contract::text::cut_send_failed);
}

packet_verdict packet_handler::decide(const queued_packet& packet) {
  // Nothing to inspect without the packet's bytes.
  if (packet.bytes == nullptr) return ACCEPT;
  const std::uint8_t* bytes = packet.bytes;
  const std::uint32_t length = packet.length;

  // The kernel copies at most its copy range of a packet; the bytes we got
  // are then not the whole packet and must never be taken for it. A TCP
  // segment is made a whole one of what we got: the receiver acknowledges
  // only that and the sender sends the rest again. Anything else cannot be
  // inspected whole.
  // Where the TCP header is, for a TCP segment: found once, used by every step.
  const std::optional<segment_rewrite::segment_layout> at =
      segment_rewrite::locate_tcp(bytes, length);
  if (packet.original_length > length) {
    if (!at) {
      counters_.truncated_packets_dropped.add();
      log_warning_limited(contract::where::packet_handler,
                          contract::text::truncated_packet(packet.original_length));
      return DROP;
    }
    segment_rewrite::trim_segment(writable(bytes, length), *at, length);
    counters_.truncated_segments_trimmed.add();
  } else if ((packet.skb_info & NFQA_SKB_CSUM_NOTVERIFIED) != 0) {
    // The receiver verifies the checksum of a packet the kernel has not
    // verified, and discards a TCP segment whose checksum is wrong. So does
    // the filter, before any edit of its own could make the checksum right
    // and before the segment could change what is followed: data the
    // receiver never reads must not stand in for the data it will.
    if (at && !segment_rewrite::tcp_checksum_ok(bytes, *at, length)) {
      counters_.bad_checksum_dropped.add();
      return DROP;
    }
  }

  if (nothing_to_inspect(bytes, length)) return ACCEPT;

  std::unique_ptr<Tins::PDU> parsed;
  // A plain TCP segment's headers are parsed from a copy of their own, its
  // data left where it is: the last `in_place` bytes of the packet.
  std::uint32_t in_place = 0;
  try {
    if (length == 0) throw Tins::malformed_packet();
    if (const std::uint32_t headers = at ? plain_tcp_headers(bytes, length, *at) : 0;
        headers != 0) {
      parsed = parse_headers(bytes, headers);
      in_place = length - headers;
    } else if ((bytes[0] & 0xf0) == 0x40) {
      parsed = std::make_unique<Tins::IP>(bytes, length);
    } else {
      parsed = std::make_unique<Tins::IPv6>(bytes, length);
    }
  } catch (const Tins::exception_base& error) {
    counters_.malformed_packets.add();
    // A whole TCP header followed by data is read by a receiver whatever its
    // options hold (Linux stops reading options at a bad length and takes
    // the data): what we cannot read must not reach it.
    if (at && length > at->tcp_offset + at->tcp_header) {
      log_warning_limited(contract::where::packet_handler,
                          std::string(contract::text::malformed_segment) + error.what());
      return DROP;
    }
    // Any other packet we cannot read passes as any packet without payload
    // would; the network must not be able to stop the worker.
    log_warning_limited(contract::where::packet_handler,
                        std::string(contract::text::malformed_packet) + error.what());
    return ACCEPT;
  }

  Tins::PDU* transport = find_transport_layer(parsed.get());
  if (transport == nullptr) return ACCEPT;
  const bool is_tcp = transport->pdu_type() == Tins::PDU::TCP;
  Tins::PDU* inner = transport->inner_pdu();
  if (!is_tcp && inner == nullptr) return ACCEPT;

  const auto* chars = reinterpret_cast<const char*>(bytes);
  // A TCP record's payload is set by the tracker to the bytes the follower
  // delivers; a datagram's is a view of the packet, which outlives the decision.
  std::uint32_t payload_size = inner != nullptr && !is_tcp ? inner->size() : 0;
  if (payload_size > length) payload_size = length;
  payload_record& record = record_;
  record.payload = std::string_view(chars + length - payload_size, payload_size);
  record.stream = flow_key{};
  record.direction = direction::client;
  record.is_tcp = is_tcp;
  record.blocked_rule.clear();
  if (is_tcp) {
    return decide_segment(*parsed, static_cast<Tins::TCP&>(*transport), record, bytes, length,
                          in_place, at);
  }
  return decide_datagram(*parsed, *transport, record);
}

packet_verdict packet_handler::decide_datagram(Tins::PDU& network, Tins::PDU& udp,
                                               payload_record& record) {
  if (matcher_.match(record)) return ACCEPT;
  report_block(record, "udp", datagram_endpoints(network, static_cast<const Tins::UDP&>(udp)));
  return DROP;
}

packet_verdict packet_handler::decide_segment(Tins::PDU& network, Tins::TCP& tcp,
                                              payload_record& record, const std::uint8_t* bytes,
                                              std::uint32_t length, std::uint32_t in_place,
                                              std::optional<segment_rewrite::segment_layout> at) {
  // The peer is told an MSS that keeps its segments within the copy range.
  if (at && settings_.clamp_mss) {
    const std::uint16_t max_mss = segment_rewrite::max_mss_for(*at);
    if (segment_rewrite::mss_exceeds(bytes, *at, max_mss)) {
      segment_rewrite::clamp_mss(writable(bytes, length), *at, length, max_mss);
      counters_.mss_clamped.add();
    }
  }

  const Tins::PDU* inner = tcp.inner_pdu();
  const auto* raw = inner != nullptr && inner->pdu_type() == Tins::PDU::RAW
                        ? static_cast<const Tins::RawPDU*>(inner)
                        : nullptr;
  const bool has_data = inner != nullptr ? inner->size() > 0 : in_place > 0;
  // Without the header's place in the bytes the segment cannot be keyed to
  // its connection: data that cannot be followed does not pass.
  if (!at) return has_data ? DROP : ACCEPT;

  // The receiver reads urgent data inline, exactly as it is matched.
  if (tcp_urgent::carries_urgent(bytes, *at)) {
    tcp_urgent::clear_urgent(writable(bytes, length), *at, length);
    tcp.set_flag(Tins::TCP::URG, 0);
    tcp.urg_ptr(0);
    counters_.urgent_cleared.add();
  }

  const std::int64_t now = settings_.clock();
  const keyed_segment key = key_of(bytes, *at);
  const cut_table::entry* cut = cuts_.find(key.key, now);
  if (cut != nullptr && has_data) {
    // A cut connection carries no more data. The cut segment sent again
    // (from its start, or from its second byte once the receiver has
    // acknowledged the FIN in its place) is cut again: the receiver sees
    // the end again if it missed it, and answers with a RST once its
    // socket is gone, which tells the sender too.
    const std::uint32_t past_cut = tcp.seq() - cut->seq;
    if (key.sender_is_low == cut->sender_is_low && past_cut <= 1) {
      counters_.cuts_repeated.add();
      return cut_segment(network, tcp);
    }
    counters_.cut_segments_dropped.add();
    return DROP;
  }

  // The data left in place is read from the packet as it leaves: edits
  // above change headers only.
  const segment_data data = raw != nullptr ? segment_data(raw->payload())
                                           : segment_data(bytes + length - in_place, in_place);
  const segment_outcome outcome = tracker_.follow(network, tcp, data, key, record, now);
  report(outcome, counters_);
  if (outcome.started) cuts_.erase(key.key);
  if (outcome.ended) cuts_.ended(key.key, now);
  switch (outcome.action) {
    case segment_action::pass:
      if (!outcome.rewrite.empty() || outcome.unheld > 0) {
        // First copy wins: the receiver gets the bytes that passed before,
        // and none from before what the filter holds. A datagram's fragments
        // pass as they came, so it cannot be rewritten.
        const std::size_t payload = at->tcp_offset + at->tcp_header;
        const std::size_t from = payload + outcome.rewrite_offset;
        if (deciding_datagram_ || payload + data.size() > length ||
            from + outcome.rewrite.size() > length || length > VERDICT_MAX_PACKET) {
          counters_.passed_bytes_cuts.add();
          tracker_.cut(key.key);
          break;
        }
        std::uint8_t* out = writable(bytes, length);
        if (!outcome.rewrite.empty()) {
          std::memcpy(out + from, outcome.rewrite.data(), outcome.rewrite.size());
        }
        if (outcome.unheld > 0) {
          length = static_cast<std::uint32_t>(segment_rewrite::drop_leading_data(
              out, *at, length, outcome.unheld, !outcome.keep_seq));
        } else {
          segment_rewrite::fix_tcp_checksum(out, *at, length);
        }
      }
      if (bytes == edited_.data()) return packet_verdict{NF_ACCEPT, bytes, length};
      return ACCEPT;
    case segment_action::drop:
      return DROP;
    case segment_action::overflow:
      cuts_.insert(key.key, key.sender_is_low, tcp.seq(), now);
      return DROP;
    case segment_action::cut:
      break;
  }
  cuts_.insert(key.key, key.sender_is_low, tcp.seq(), now);
  return cut_segment(network, tcp);
}

packet_verdict packet_handler::cut_segment(Tins::PDU& network, Tins::TCP& tcp) {
  delete tcp.release_inner_pdu();
  tcp.set_flag(Tins::TCP::FIN, 1);
  tcp.set_flag(Tins::TCP::ACK, 1);
  tcp.set_flag(Tins::TCP::SYN, 0);
  try {
    if (network.size() > VERDICT_MAX_PACKET) throw Tins::serialization_error();
    rewritten_ = network.serialize();
    return packet_verdict{NF_ACCEPT, rewritten_.data(),
                          static_cast<std::uint32_t>(rewritten_.size())};
  } catch (const Tins::exception_base& error) {
    // Its data matched a rule: if it cannot be rewritten it must not pass at all.
    log_warning_limited(contract::where::packet_handler,
                        std::string(contract::text::rewrite_failed) + error.what());
    return DROP;
  }
}

}  // namespace nfq
