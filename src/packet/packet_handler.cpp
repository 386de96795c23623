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
#include "packet/ip/ip_header.hpp"
#include "packet/ip/ip_validation.hpp"
#include "packet/ground/packet_layers.hpp"
#include "packet/normalise/normalise_segment.hpp"
#include "packet/tcp/tcp_report.hpp"
#include "packet/ground/wire_bytes.hpp"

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
  std::uint32_t transport = 0;
  std::uint8_t protocol = 0;
  if (length >= ip::IPV4_HEADER && ip::version(b) == 4) {
    transport = ip::ipv4_header_length(b);
    if (transport < ip::IPV4_HEADER || ip::ipv4_is_fragment(b)) return false;
    protocol = b[9];
    if (protocol == ip::ICMP) return true;
  } else if (length >= ip::IPV6_HEADER && ip::version(b) == 6) {
    transport = ip::IPV6_HEADER;
    protocol = b[6];
    if (protocol == ip::ICMPV6) return true;
  } else {
    return false;
  }
  if (protocol != ip::UDP || length != transport + 8) return false;
  return ((b[transport + 4] << 8) | b[transport + 5]) == 8;
}

// Where a receiver finds a packet's TCP or UDP header, walking its IP
// headers as Linux does (IPv4 options by the header's length; IPv6
// hop-by-hop, routing, destination options and authentication headers),
// and whether it holds a payload past that header, within the length the IP
// header gives (a packet whose length field runs past its bytes is
// discarded; 0 is an aggregate's, read to the end). Fragments never come
// here: they are decided on reassembled.
struct receiver_transport {
  std::uint8_t protocol = 0;  // 6 or 17; 0 for any other packet
  std::uint32_t offset = 0;
  bool payload = false;
};

receiver_transport transport_of(const std::uint8_t* b, std::uint32_t length) {
  receiver_transport t;
  std::uint32_t at = 0, end = length, claimed = 0;
  std::uint8_t protocol = 0;
  if (length >= ip::IPV4_HEADER && ip::version(b) == 4) {
    at = ip::ipv4_header_length(b);
    claimed = load16(b + 2);
    if (at < ip::IPV4_HEADER || at > length || (claimed != 0 && claimed < at)) return t;
    protocol = b[9];
  } else if (length >= ip::IPV6_HEADER && ip::version(b) == 6) {
    claimed = load16(b + 4) == 0 ? 0 : ip::IPV6_HEADER + load16(b + 4);
    const auto h = ip::skip_ipv6_extensions(b, length, ip::skipping::to_transport);
    if (!h) return t;
    protocol = h->next;
    at = h->at;
  } else {
    return t;
  }
  if (claimed > length) return t;
  if (claimed != 0) end = claimed;
  std::uint32_t header = 0;
  if (protocol == ip::TCP && at + 20 <= end) {
    header = (b[at + 12] >> 4) * 4u;
    if (header < 20) return t;
  } else if (protocol == ip::UDP) {
    header = 8;
  } else {
    return t;
  }
  if (at + header > end) return t;
  t.protocol = protocol;
  t.offset = at;
  t.payload = end > at + header;
  return t;
}

// The length of the network and transport headers of a TCP segment or UDP
// datagram whose transport header (`header` bytes) lies at `offset`, when
// they are plain enough to be parsed apart from the payload: IPv4 (its
// options are left out of the parse) or IPv6 without extension headers, the
// length field saying exactly `length`. 0 for any other packet, which is
// parsed whole.
std::uint32_t plain_headers(const std::uint8_t* b, std::uint32_t length, std::size_t offset,
                            std::size_t header) {
  const bool plain = ip::version(b) == 6
                         ? offset == ip::IPV6_HEADER && load16(b + 4) + ip::IPV6_HEADER == length
                         : load16(b + 2) == length;
  return plain ? static_cast<std::uint32_t>(offset + header) : 0;
}

// The bytes of IPv4 options in the header of the packet `b`, 0 for one
// without (or whose header length the packet does not hold).
std::uint32_t ipv4_options(const std::uint8_t* b, std::uint32_t length) {
  if (length < ip::IPV4_HEADER || ip::version(b) != 4) return 0;
  const std::uint32_t header = ip::ipv4_header_length(b);
  return header > ip::IPV4_HEADER && header <= length ? header - ip::IPV4_HEADER : 0;
}

// The number of bytes of the headers libtins read before `transport`.
std::uint32_t parsed_offset(const Tins::PDU* network, const Tins::PDU* transport) {
  std::uint32_t offset = 0;
  for (const Tins::PDU* pdu = network; pdu != nullptr && pdu != transport; pdu = pdu->inner_pdu()) {
    offset += pdu->header_size();
  }
  return offset;
}
// The tracker's limits: where the kernel may pass segments uninspected, it
// may pass a handshake uninspected too, and its connection is picked up at
// the first data the queue sees, not cut.
tcp_tracker::limits with_fail_open(tcp_tracker::limits l) {
  l.pickup = l.pickup || l.fail_open;
  return l;
}
}  // namespace

std::unique_ptr<Tins::PDU> packet_handler::parse_headers(const std::uint8_t* bytes,
                                                         std::uint32_t headers,
                                                         std::uint32_t options) {
  // The length fields are made to say the headers alone, so that the
  // parse copies no data; serializing sets them anew.
  if (ip::version(bytes) == 4) {
    // The IPv4 options are left out (see without_ipv4_options).
    std::memcpy(headers_.data(), bytes, 20);
    std::memcpy(headers_.data() + 20, bytes + 20 + options, headers - 20 - options);
    headers -= options;
    headers_[0] = 0x45;
    store16(headers_.data() + 2, headers);
    return std::make_unique<Tins::IP>(headers_.data(), headers);
  }
  std::memcpy(headers_.data(), bytes, headers);
  store16(headers_.data() + 4, headers - 40);
  return std::make_unique<Tins::IPv6>(headers_.data(), headers);
}

std::unique_ptr<Tins::PDU> packet_handler::without_ipv4_options(const std::uint8_t* bytes,
                                                                std::uint32_t length,
                                                                std::uint32_t options) {
  // libtins refuses option lists a receiver takes: an END before the
  // header's last byte (Linux ignores what follows it), an option whose
  // class or copied bit is set on number 0 or 1 (a one-byte option to
  // libtins, one with a length to Linux). ip_validation has judged the
  // options as Linux does; the parse needs none of them. A copy, on the
  // rare path of packets with options.
  unoptioned_.assign(bytes, bytes + 20);
  unoptioned_.insert(unoptioned_.end(), bytes + 20 + options, bytes + length);
  unoptioned_[0] = 0x45;
  if (const std::uint32_t total = load16(bytes + 2); total >= 20 + options) {
    store16(unoptioned_.data() + 2, total - options);
  }
  return std::make_unique<Tins::IP>(unoptioned_.data(),
                                    static_cast<std::uint32_t>(unoptioned_.size()));
}

packet_handler::settings packet_handler::settings::from_env() {
  settings s;
  s.cuts = cut_table::limits_from_env();
  s.fragments = fragment_table::limits_from_env();
  s.tcp = tcp_tracker::limits_from_env();
  s.clamp_mss = env_switch("MSS_CLAMP", s.clamp_mss, contract::where::queue);
  return s;
}

packet_handler::packet_handler(verdict_sink& out, matcher& m, queue_counters& counters, settings s)
    : out_(out),
      matcher_(m),
      settings_(s),
      counters_(counters),
      tracker_(m, counters, with_fail_open(s.tcp)),
      cuts_(s.cuts),
      fragments_(s.fragments, counters),
      own_sender_(s.sender == nullptr ? std::make_unique<raw_sender>() : nullptr),
      sender_(s.sender != nullptr ? s.sender : own_sender_.get()) {}

namespace {

// A RST in the name of the endpoint that sends data `from_low` of `key`, at
// `seq`, the byte its receiver expects.
Tins::PDU::serialization_type reset_segment(const flow_key& key, bool from_low, std::uint32_t seq) {
  const flow_key::address& src = from_low ? key.low_addr : key.high_addr;
  const flow_key::address& dst = from_low ? key.high_addr : key.low_addr;
  Tins::TCP tcp(from_low ? key.high_port : key.low_port, from_low ? key.low_port : key.high_port);
  tcp.seq(seq);
  tcp.flags(Tins::TCP::RST);
  tcp.window(0);
  if (key.ipv6) {
    Tins::IPv6 ip = Tins::IPv6(Tins::IPv6Address(dst.data()), Tins::IPv6Address(src.data())) / tcp;
    return ip.serialize();
  }
  const auto v4 = [](const flow_key::address& a) {
    std::uint32_t raw = 0;
    std::memcpy(&raw, a.data(), 4);
    return Tins::IPv4Address(raw);
  };
  Tins::IP ip = Tins::IP(v4(dst), v4(src)) / tcp;
  return ip.serialize();
}

class last_sink final : public verdict_sink {
 public:
  void put(const nlmsghdr* verdict) override { last = verdict; }
  const nlmsghdr* last = nullptr;
};
}  // namespace

void packet_handler::idle() {
  const std::int64_t now = settings_.clock();
  fragments_.expire(now);
  drop_given_up(out_);
  report_timed_out(tracker_.tick(now), counters_);
  if (tracker_.has_receivers_to_reset()) reset_forgotten_receivers();
}

void packet_handler::reset_forgotten_receivers() {
  for (const auto& [key, old] : tracker_.take_receivers_to_reset()) {
    for (const bool from_low : {true, false}) {
      const old_receiver& r = old.by(from_low);
      if (r.window == 0) continue;
      const Tins::PDU::serialization_type bytes = reset_segment(key, from_low, r.next);
      if (sender_->send(bytes.data(), bytes.size(), 0)) {
        counters_.ended_receivers_reset.add();
      } else {
        counters_.cut_sends_failed.add();
      }
    }
  }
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
  indev_ = packet->indev;
  // The one reading of the clock for this message: every time-out it
  // decides on (fragments, connections, cuts) takes `now`.
  const std::int64_t now = settings_.clock();
  if (tracker_.has_receivers_to_reset()) [[unlikely]]
    reset_forgotten_receivers();
  if (handed_over_) [[unlikely]] {
    counters_.handed_over_dropped.add();
    log_warning_limited(contract::where::packet_handler, contract::text::handed_over_dropped);
    put(sink, packet->queue, packet->id, DROP);
    return true;
  }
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
    datagram_decided_ = false;
    const packet_verdict verdict = (packet->skb_info & NFQA_SKB_GSO) != 0
                                       ? decide_aggregate(*packet, now)
                                       : decide(*packet, now);
    if (datagram_decided_) batch_datagram_bytes_ += msg->nlmsg_len;
    count_edits(verdict);
    put(sink, packet->queue, packet->id, verdict);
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
  // fragments pass as they came, and the edit is not counted.
  const bool cut = verdict.replacement != nullptr && verdict.replacement == rewritten_.data();
  // Nor can URG be cleared: the receiver would take the urgent byte out of
  // what was matched, or (a segment without data) the byte a later segment
  // brings. Such a segment never passes; one with data was cut (decide_segment).
  const bool urgent = edits_.urgent_cleared && verdict.verdict == NF_ACCEPT;
  if (urgent) {
    counters_.urgent_fragments_dropped.add();
    log_warning_limited(contract::where::packet_handler, contract::text::urgent_in_fragments);
  }
  if (cut) send_cut(verdict);
  const packet_verdict all = verdict.verdict == NF_ACCEPT && !cut && !urgent ? ACCEPT : DROP;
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
  edits_ = {};
  // Nothing to inspect without the packet's bytes.
  if (packet.bytes == nullptr) return ACCEPT;
  edits_ = normalise::normalise_segment(packet, settings_.clamp_mss, edited_);
  if (edits_.dropped != normalise::drop_reason::none) return drop_counted(edits_, packet);
  wire_packet w{edits_.bytes, packet.length, edits_.at};
  if (nothing_to_inspect(w.bytes, w.length)) return ACCEPT;
  parsed_packet p = parse(w);
  // What cannot be read leaves with the edits made (a data-less segment's
  // URG cleared: a receiver takes its urgent mark all the same), or not at all.
  if (p.network == nullptr) return p.drop_unread ? DROP : pass(w);
  // No TCP or UDP payload a receiver reads is left unread (parse drops
  // those): what remains carries none, ICMP and ICMPv6 included, whose
  // errors quote a header for the sender's error queue, not data for an
  // application.
  if (p.transport == nullptr) return pass(w);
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

void packet_handler::count_edits(const packet_verdict& v) {
  // Only the edited copy leaving counts: not a cut, a drop, nor a
  // datagram's fragments (which pass as they came).
  if (v.replacement == nullptr || v.replacement != edited_.data()) return;
  const normalise::result& r = edits_;
  if (r.trimmed) counters_.truncated_segments_trimmed.add();
  if (r.mss_clamped) counters_.mss_clamped.add();
  if (r.urgent_cleared) counters_.urgent_cleared.add();
}

packet_handler::parsed_packet packet_handler::parse(const wire_packet& w) {
  parsed_packet p;
  const receiver_transport expected = transport_of(w.bytes, w.length);
  try {
    if (w.length == 0) throw Tins::malformed_packet();
    p.ip_options = ipv4_options(w.bytes, w.length);
    const std::uint32_t headers =
        w.at ? plain_headers(w.bytes, w.length, w.at->tcp_offset, w.at->tcp_header)
        : expected.protocol == ip::UDP ? plain_headers(w.bytes, w.length, expected.offset, 8)
                                       : 0;
    if (headers != 0) {
      p.network = parse_headers(w.bytes, headers, p.ip_options);
      p.in_place = w.length - headers;
    } else if (p.ip_options != 0) {
      p.network = without_ipv4_options(w.bytes, w.length, p.ip_options);
    } else if (ip::version(w.bytes) == 4) {
      p.network = std::make_unique<Tins::IP>(w.bytes, w.length);
    } else {
      p.network = std::make_unique<Tins::IPv6>(w.bytes, w.length);
    }
  } catch (const Tins::exception_base& error) {
    // A whole TCP or UDP header followed by data is read by a receiver
    // whatever else it cannot read here (Linux stops reading TCP options at
    // a bad length and takes the data): what we cannot read must not reach it.
    p.drop_unread = expected.payload;
    if (!p.drop_unread) {
      // Any other packet we cannot read passes as any packet without payload
      // would; the network must not be able to stop the worker.
      counters_.malformed_packets.add();
      log_warning_limited(contract::where::packet_handler,
                          std::string(contract::text::malformed_packet) + error.what());
      return p;
    }
    counters_.unparsed_payload_dropped.add();
    log_warning_limited(
        contract::where::packet_handler,
        std::string(expected.protocol == ip::TCP ? contract::text::malformed_segment
                                                 : contract::text::malformed_datagram) +
            error.what());
    return p;
  }
  p.transport = find_transport_layer(p.network.get());
  if (expected.payload &&
      (p.transport == nullptr ||
       p.transport->pdu_type() !=
           (expected.protocol == ip::TCP ? Tins::PDU::TCP : Tins::PDU::UDP) ||
       parsed_offset(p.network.get(), p.transport) + p.ip_options != expected.offset)) {
    // libtins walked the headers otherwise than a receiver does (an IPv6
    // authentication header, whose length counts in 4-byte units, read in
    // 8-byte ones): its TCP or UDP layer, if any, is not the receiver's.
    counters_.unreached_payload_dropped.add();
    log_warning_limited(contract::where::packet_handler, contract::text::unreached_payload);
    p.network.reset();
    p.transport = nullptr;
    p.drop_unread = true;
  }
  return p;
}

void packet_handler::begin_record(bool is_tcp, std::string_view payload) {
  record_.payload = payload;
  record_.stream = flow_key{};
  record_.direction = direction::client;
  record_.is_tcp = is_tcp;
  record_.blocked_rule.clear();
  record_.alerts.clear();
}

packet_verdict packet_handler::pass(const wire_packet& w) const {
  if (w.bytes == edited_.data()) return packet_verdict{NF_ACCEPT, w.bytes, w.length};
  return ACCEPT;
}

packet_verdict packet_handler::decide_datagram(const wire_packet& w, parsed_packet& p) {
  datagram_decided_ = true;
  // The payload is matched in place, in the packet, which outlives the
  // decision: parsed apart from its headers, its last `in_place` bytes;
  // parsed whole, from right after the UDP header (bytes past the IP
  // header's length are not the datagram's).
  const Tins::PDU* inner = p.transport->inner_pdu();
  const std::uint32_t at = inner != nullptr
                               ? parsed_offset(p.network.get(), p.transport) + p.ip_options + 8
                               : w.length - p.in_place;
  const std::uint32_t size =
      inner != nullptr ? std::min(inner->size(), w.length - std::min(at, w.length)) : p.in_place;
  if (size == 0) return ACCEPT;
  const auto* chars = reinterpret_cast<const char*>(w.bytes);
  begin_record(false, std::string_view(chars + at, size));
  const bool accepted = matcher_.match(record_);
  if (accepted && record_.alerts.empty()) return ACCEPT;
  const std::string endpoints =
      datagram_endpoints(*p.network, static_cast<const Tins::UDP&>(*p.transport));
  report_alerts(record_.alerts, "udp", endpoints, counters_);
  if (accepted) return ACCEPT;
  report_block(record_, "udp", endpoints);
  return DROP;
}

packet_verdict packet_handler::decide_segment(wire_packet& w, parsed_packet& p, std::int64_t now) {
  auto& tcp = static_cast<Tins::TCP&>(*p.transport);
  // The record's payload is set by the tracker to the bytes the follower delivers.
  begin_record(true, {});
  const Tins::PDU* inner = tcp.inner_pdu();
  const bool has_data = inner != nullptr ? inner->size() > 0 : p.in_place > 0;
  // Without the header's place in the bytes the segment cannot be keyed to
  // its connection: data that cannot be followed does not pass.
  if (!w.at) return has_data ? DROP : ACCEPT;

  const keyed_segment key = key_of(w.bytes, *w.at);
  if (const std::optional<packet_verdict> cut = check_cut(key, w, p, has_data, now)) {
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
  tcp_segment seg(*p.network, tcp, data, key, record_, now);
  seg.indev = indev_;
  segment_outcome outcome = tracker_.follow(seg);
  if (deciding_datagram_ && edits_.urgent_cleared && has_data &&
      outcome.action == segment_action::pass) {
    // The fragments would pass with URG: the receiver would read the data
    // without its urgent byte, which is not what was matched. The
    // connection is cut (release_datagram counts it).
    tracker_.cut(key.key);
    outcome.action = segment_action::cut;
  }
  return apply_outcome(outcome, key, w, p, data, now);
}

std::optional<packet_verdict> packet_handler::check_cut(const keyed_segment& key,
                                                        const wire_packet& w, parsed_packet& p,
                                                        bool has_data, std::int64_t now) {
  const cut_table::entry* cut = cuts_.find(key.key, now);
  if (cut == nullptr || !has_data) return std::nullopt;
  const auto& tcp = static_cast<const Tins::TCP&>(*p.transport);
  // A cut connection carries no more data. The cut segment sent again
  // (from its start, or from the FIN's place or one past it once the
  // receiver has acknowledged the FIN) is cut again: the receiver sees
  // the end again if it missed it, and answers with a RST once its
  // socket is gone, which tells the sender too.
  const std::uint32_t past_fin = tcp.seq() - cut->fin_seq;
  if (key.sender_is_low == cut->sender_is_low && (past_fin <= 1 || tcp.seq() == cut->seq)) {
    counters_.cuts_repeated.add();
    return cut_segment(w, p, past_fin <= 1 ? tcp.seq() : cut->fin_seq);
  }
  counters_.cut_segments_dropped.add();
  return DROP;
}

packet_verdict packet_handler::apply_outcome(const segment_outcome& outcome,
                                             const keyed_segment& key, wire_packet& w,
                                             parsed_packet& p, segment_data data,
                                             std::int64_t now) {
  report(outcome, record_.alerts, counters_);
  if (outcome.started) cuts_.erase(key.key);
  if (outcome.ended) cuts_.ended(key.key, now);
  auto& tcp = static_cast<Tins::TCP&>(*p.transport);
  // The receiver takes a FIN only at the next byte it expects, which a copy
  // starting before it (repeating bytes that passed) does not carry.
  const std::uint32_t fin_seq = outcome.cut_seq.value_or(tcp.seq());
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
      log_warning_limited(contract::where::tcp_tracker,
                          contract::text::passed_bytes_cut(stream_identifier(outcome.connection)));
      break;
    case segment_action::drop:
      return DROP;
    case segment_action::overflow: {
      // Nothing is sent in its place; it sent again from the cut point is
      // cut at its own number.
      const cut_point from = outcome.cut_at.value_or(cut_point{key.sender_is_low, tcp.seq()});
      cuts_.insert(key.key, from.sender_is_low, from.seq, from.seq, now);
      return DROP;
    }
    case segment_action::cut:
      break;
  }
  cuts_.insert(key.key, key.sender_is_low, tcp.seq(), fin_seq, now);
  return cut_segment(w, p, fin_seq);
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

packet_verdict packet_handler::cut_segment(const wire_packet& w, parsed_packet& p,
                                           std::uint32_t fin_seq) {
  auto& tcp = static_cast<Tins::TCP&>(*p.transport);
  delete tcp.release_inner_pdu();
  tcp.seq(fin_seq);
  tcp.set_flag(Tins::TCP::FIN, 1);
  tcp.set_flag(Tins::TCP::ACK, 1);
  tcp.set_flag(Tins::TCP::SYN, 0);
  try {
    if (p.network->size() + p.ip_options > VERDICT_MAX_PACKET) throw Tins::serialization_error();
    rewritten_ = p.network->serialize();
    if (p.ip_options != 0) {
      // The options the parse left out go back as they came: the kernel
      // holds their offsets from before the queue (it fills a record-route
      // slot on forwarding), and reads the TCP header where it was.
      rewritten_.insert(rewritten_.begin() + 20, w.bytes + 20, w.bytes + 20 + p.ip_options);
      rewritten_[0] = w.bytes[0];
      store16(rewritten_.data() + 2, static_cast<std::uint32_t>(rewritten_.size()));
      wire::write_ipv4_header_checksum(rewritten_.data());
    }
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
