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

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "control/settings.hpp"
#include "packet/ip/ip_validation.hpp"
#include "packet/packet_layers.hpp"
#include "packet/normalise/normalise_segment.hpp"
#include "packet/tcp_report.hpp"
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
  // The kernel may pass a handshake uninspected too: its connection is
  // picked up at the first data the queue sees, not cut.
  l.pickup = l.pickup || l.fail_open;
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
  const std::int64_t now = settings_.clock();
  fragments_.expire(now);
  drop_given_up(sink);
  report_timed_out(tracker_.tick(now), counters_);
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
  // The one reading of the clock for this message: every time-out it
  // decides on (fragments, connections, cuts) takes `now`.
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
        (packet->skb_info & NFQA_SKB_GSO) != 0 ? decide_aggregate(*packet, now)
                                                : decide(*packet, now));
  } else if (fragment == fragment_table::outcome::complete) {
    release_datagram(sink, now);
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

void packet_handler::release_datagram(verdict_sink& sink, std::int64_t now) {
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
      ip_layer_acceptable(packet.bytes, packet.length) ? decide(packet, now) : DROP;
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

packet_verdict packet_handler::decide_aggregate(const queued_packet& packet, std::int64_t now) {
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
  old_data_only_ = false;
  const packet_verdict verdict = decide(packet, now);
  if (verdict.replacement == nullptr || replaceable) return verdict;
  if (verdict.replacement == rewritten_.data()) {
    // The cut leaves on its own; the connection is in the cut table, so the
    // data sent again is dropped or cut again.
    send_cut(verdict);
    return DROP;
  }
  if (old_data_only_) {
    // Only bytes the receiver has acknowledged, sent again (its answer was
    // late or lost): ordinary on a router, and the sender sends again.
    counters_.aggregates_old_data_dropped.add();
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

packet_verdict packet_handler::decide(const queued_packet& packet, std::int64_t now) {
  // Nothing to inspect without the packet's bytes.
  if (packet.bytes == nullptr) return ACCEPT;
  const normalise::result normalised =
      normalise::normalise_segment(packet, settings_.clamp_mss, edited_);
  if (normalised.dropped != normalise::drop_reason::none) return drop_counted(normalised, packet);
  wire_packet w{normalised.bytes, packet.length, normalised.at};
  if (nothing_to_inspect(w.bytes, w.length)) return ACCEPT;
  parsed_packet p = parse(w);
  // What cannot be read leaves as it came, or not at all; the edits are left out.
  if (p.network == nullptr) return p.drop_unread ? DROP : ACCEPT;
  if (p.transport == nullptr) return ACCEPT;
  count_edits(normalised);
  if (p.transport->pdu_type() == Tins::PDU::TCP) return decide_segment(w, p, now);
  return decide_datagram(w, p);
}

packet_verdict packet_handler::drop_counted(const normalise::result& r,
                                             const queued_packet& packet) {
  if (r.dropped == normalise::drop_reason::truncated) {
    counters_.truncated_packets_dropped.add();
    log_warning_limited(contract::where::packet_handler,
                        contract::text::truncated_packet(packet.original_length));
  } else {
    counters_.bad_checksum_dropped.add();
  }
  return DROP;
}

void packet_handler::count_edits(const normalise::result& r) {
  if (r.trimmed) counters_.truncated_segments_trimmed.add();
  if (r.mss_clamped) counters_.mss_clamped.add();
  if (r.urgent_cleared) counters_.urgent_cleared.add();
}

packet_handler::parsed_packet packet_handler::parse(const wire_packet& w) {
  parsed_packet p;
  try {
    if (w.length == 0) throw Tins::malformed_packet();
    if (const std::uint32_t headers = w.at ? plain_tcp_headers(w.bytes, w.length, *w.at) : 0;
        headers != 0) {
      p.network = parse_headers(w.bytes, headers);
      p.in_place = w.length - headers;
    } else if ((w.bytes[0] & 0xf0) == 0x40) {
      p.network = std::make_unique<Tins::IP>(w.bytes, w.length);
    } else {
      p.network = std::make_unique<Tins::IPv6>(w.bytes, w.length);
    }
  } catch (const Tins::exception_base& error) {
    counters_.malformed_packets.add();
    // A whole TCP header followed by data is read by a receiver whatever its
    // options hold (Linux stops reading options at a bad length and takes
    // the data): what we cannot read must not reach it.
    p.drop_unread = w.at && w.length > w.at->tcp_offset + w.at->tcp_header;
    // Any other packet we cannot read passes as any packet without payload
    // would; the network must not be able to stop the worker.
    log_warning_limited(contract::where::packet_handler,
                        std::string(p.drop_unread ? contract::text::malformed_segment
                                                  : contract::text::malformed_packet) +
                            error.what());
    return p;
  }
  p.transport = find_transport_layer(p.network.get());
  return p;
}

void packet_handler::begin_record(bool is_tcp, std::string_view payload) {
  record_.payload = payload;
  record_.stream = flow_key{};
  record_.direction = direction::client;
  record_.is_tcp = is_tcp;
  record_.blocked_rule.clear();
}

packet_verdict packet_handler::pass(const wire_packet& w) const {
  if (w.bytes == edited_.data()) return packet_verdict{NF_ACCEPT, w.bytes, w.length};
  return ACCEPT;
}

packet_verdict packet_handler::decide_datagram(const wire_packet& w, parsed_packet& p) {
  const Tins::PDU* inner = p.transport->inner_pdu();
  if (inner == nullptr) return ACCEPT;
  // A view of the packet, which outlives the decision.
  const std::uint32_t size = std::min(inner->size(), w.length);
  const auto* chars = reinterpret_cast<const char*>(w.bytes);
  begin_record(false, std::string_view(chars + w.length - size, size));
  if (matcher_.match(record_)) return ACCEPT;
  report_block(record_, "udp",
               datagram_endpoints(*p.network, static_cast<const Tins::UDP&>(*p.transport)));
  return DROP;
}

packet_verdict packet_handler::decide_segment(wire_packet& w, parsed_packet& p,
                                              std::int64_t now) {
  auto& tcp = static_cast<Tins::TCP&>(*p.transport);
  // The record's payload is set by the tracker to the bytes the follower delivers.
  begin_record(true, {});
  const Tins::PDU* inner = tcp.inner_pdu();
  const bool has_data = inner != nullptr ? inner->size() > 0 : p.in_place > 0;
  // Without the header's place in the bytes the segment cannot be keyed to
  // its connection: data that cannot be followed does not pass.
  if (!w.at) return has_data ? DROP : ACCEPT;

  const keyed_segment key = key_of(w.bytes, *w.at);
  if (const std::optional<packet_verdict> cut = check_cut(key, *p.network, tcp, has_data, now)) {
    return *cut;
  }
  // The data left in place is read from the packet as it leaves: the edits
  // before change headers only.
  const auto* raw = inner != nullptr && inner->pdu_type() == Tins::PDU::RAW
                        ? static_cast<const Tins::RawPDU*>(inner)
                        : nullptr;
  const segment_data data = raw != nullptr
                                ? segment_data(raw->payload())
                                : segment_data(w.bytes + w.length - p.in_place, p.in_place);
  const segment_outcome outcome = tracker_.follow(*p.network, tcp, data, key, record_, now);
  return apply_outcome(outcome, key, w, p, data, now);
}

std::optional<packet_verdict> packet_handler::check_cut(const keyed_segment& key,
                                                        Tins::PDU& network, Tins::TCP& tcp,
                                                        bool has_data, std::int64_t now) {
  const cut_table::entry* cut = cuts_.find(key.key, now);
  if (cut == nullptr || !has_data) return std::nullopt;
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

packet_verdict packet_handler::apply_outcome(const segment_outcome& outcome,
                                             const keyed_segment& key, wire_packet& w,
                                             parsed_packet& p, segment_data data,
                                             std::int64_t now) {
  report(outcome, counters_);
  if (outcome.started) cuts_.erase(key.key);
  if (outcome.ended) cuts_.ended(key.key, now);
  auto& tcp = static_cast<Tins::TCP&>(*p.transport);
  switch (outcome.action) {
    case segment_action::pass:
      if ((outcome.rewrite.empty() && outcome.unheld == 0) ||
          agree_with_first_copy(outcome, w, data.size())) {
        return pass(w);
      }
      // The segment cannot be made to agree with what passed: the
      // connection is cut from here on.
      counters_.passed_bytes_cuts.add();
      tracker_.cut(key.key);
      break;
    case segment_action::drop:
      return DROP;
    case segment_action::overflow:
      cuts_.insert(key.key, key.sender_is_low, tcp.seq(), now);
      return DROP;
    case segment_action::cut:
      break;
  }
  cuts_.insert(key.key, key.sender_is_low, tcp.seq(), now);
  return cut_segment(*p.network, tcp);
}

bool packet_handler::agree_with_first_copy(const segment_outcome& outcome, wire_packet& w,
                                           std::size_t data_size) {
  // First copy wins: the receiver gets the bytes that passed before, and
  // none from before what the filter holds. A datagram's fragments pass as
  // they came, so it cannot be rewritten.
  const std::size_t payload = w.at->tcp_offset + w.at->tcp_header;
  const std::size_t from = payload + outcome.rewrite_offset;
  if (deciding_datagram_ || payload + data_size > w.length ||
      from + outcome.rewrite.size() > w.length || w.length > VERDICT_MAX_PACKET) {
    return false;
  }
  old_data_only_ = outcome.rewrite.empty() && outcome.unheld >= data_size;
  std::uint8_t* out = normalise::writable(w.bytes, w.length, edited_);
  if (!outcome.rewrite.empty()) {
    std::memcpy(out + from, outcome.rewrite.data(), outcome.rewrite.size());
  }
  if (outcome.unheld > 0) {
    w.length = static_cast<std::uint32_t>(segment_rewrite::drop_leading_data(
        out, *w.at, w.length, outcome.unheld, !outcome.keep_seq));
  } else {
    segment_rewrite::fix_tcp_checksum(out, *w.at, w.length);
  }
  return true;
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
