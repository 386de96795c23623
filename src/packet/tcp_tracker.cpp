// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/tcp_tracker.hpp"

#include <arpa/inet.h>
#include <tins/exceptions.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/ipv6_address.h>
#include <tins/rawpdu.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "control/settings.hpp"
#include "packet/tcp/handshake.hpp"
#include "packet/tcp/receiver_checks.hpp"
#include "packet/tcp/tcp_end.hpp"
#include "packet/wire_bytes.hpp"

namespace nfq {

namespace {

// Out-of-order chunks allowed per byte of buffer: real senders send full
// segments, a flood of one-byte chunks costs far more than its bytes.
constexpr std::uint32_t BYTES_PER_CHUNK = 256;
constexpr std::size_t MIN_CHUNKS = 512;
// A delivery buffer larger than this is given back after matching.
constexpr std::size_t KEEP_PAYLOAD_CAPACITY = 256 * 1024;

// True when `data`, at sequence number `seq`, holds other bytes than a
// chunk the flow holds out of order for the same sequence numbers. Chunks
// are single segments (at most 64 KiB), so only those starting up to that
// far before `seq` can overlap it.
bool conflicts_with_held(const Tins::TCPIP::Flow& flow, std::uint32_t seq,
                         std::span<const std::uint8_t> data) {
  const auto& held = flow.buffered_payload();
  if (held.empty() || data.empty()) return false;
  const auto length = static_cast<std::uint32_t>(data.size());
  const auto conflicts = [&](std::uint32_t at, const std::vector<std::uint8_t>& chunk) {
    const auto ahead = static_cast<std::int32_t>(at - seq);  // chunk start past the segment's
    const std::uint32_t chunk_from = ahead < 0 ? static_cast<std::uint32_t>(-ahead) : 0;
    const std::uint32_t data_from = ahead < 0 ? 0 : static_cast<std::uint32_t>(ahead);
    if (chunk_from >= chunk.size() || data_from >= length) return false;
    const std::size_t both = std::min<std::size_t>(chunk.size() - chunk_from, length - data_from);
    return std::memcmp(chunk.data() + chunk_from, data.data() + data_from, both) != 0;
  };
  // The keys from seq - 64 KiB up to the segment's end, wrapping at 2^32.
  const std::uint32_t low = seq - 0x10000;
  const std::uint32_t high = seq + length;
  const auto scan = [&](auto from, auto to) {
    for (auto it = from; it != to; ++it) {
      if (conflicts(it->first, it->second)) return true;
    }
    return false;
  };
  if (low < high) return scan(held.lower_bound(low), held.lower_bound(high));
  return scan(held.lower_bound(low), held.end()) || scan(held.begin(), held.lower_bound(high));
}

std::string_view as_chars(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

std::string endpoint_text(const std::array<std::uint8_t, 16>& address, bool ipv6,
                          std::uint16_t port) {
  std::string out;
  if (ipv6) {
    out = Tins::IPv6Address(address.data()).to_string();
  } else {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, address.data(), text, sizeof text);
    out = text;
  }
  return out + ':' + std::to_string(port);
}

// "<client>:<port> - <server>:<port>", as the "[+]" lines and the matcher name it.
std::string connection_text(const connection_key& key, bool client_is_low) {
  const std::string low = endpoint_text(key.low_addr, key.ipv6, key.low_port);
  const std::string high = endpoint_text(key.high_addr, key.ipv6, key.high_port);
  return client_is_low ? low + " - " + high : high + " - " + low;
}

// The connection as the matcher keys it: client first.
stream_key stream_of(const connection_key& key, bool client_is_low) {
  stream_key out;
  out.ipv6 = key.ipv6;
  out.client_addr = client_is_low ? key.low_addr : key.high_addr;
  out.server_addr = client_is_low ? key.high_addr : key.low_addr;
  out.client_port = client_is_low ? key.low_port : key.high_port;
  out.server_port = client_is_low ? key.high_port : key.low_port;
  return out;
}

// The same connection with the roles the other way round: the matcher's name
// for its streams under the other reading of who is the client.
stream_key swapped(const stream_key& key) {
  stream_key out = key;
  std::swap(out.client_addr, out.server_addr);
  std::swap(out.client_port, out.server_port);
  return out;
}

// A flow of the same end that starts afresh at `seq`, with nothing held.
Tins::TCPIP::Flow fresh_flow(const Tins::TCPIP::Flow& flow, std::uint32_t seq) {
  if (flow.is_v6()) return Tins::TCPIP::Flow(flow.dst_addr_v6(), flow.dport(), seq);
  return Tins::TCPIP::Flow(flow.dst_addr_v4(), flow.dport(), seq);
}

// True when `data` at `seq` holds other bytes than `copy` at `copy_at` for
// the sequence numbers both cover.
bool differs_from(const std::vector<std::uint8_t>& copy, std::uint32_t copy_at, std::uint32_t seq,
                  std::span<const std::uint8_t> data) {
  if (copy.empty() || data.empty()) return false;
  const auto ahead = static_cast<std::int32_t>(copy_at - seq);
  const std::uint32_t copy_from = ahead < 0 ? static_cast<std::uint32_t>(-ahead) : 0;
  const std::uint32_t data_from = ahead < 0 ? 0 : static_cast<std::uint32_t>(ahead);
  if (copy_from >= copy.size() || data_from >= data.size()) return false;
  const std::size_t both = std::min<std::size_t>(copy.size() - copy_from, data.size() - data_from);
  return std::memcmp(copy.data() + copy_from, data.data() + data_from, both) != 0;
}

// Seen without its handshake, the endpoint with the lower port is taken for
// the server (the higher address when the ports are equal); this names the
// connection in output lines only, its data meets both rule sets.
bool client_is_low_by_ports(const connection_key& key) { return key.low_port > key.high_port; }

}  // namespace

// The part of a connection that exists once it is followed.
struct tcp_tracker::followed {
  followed(Tins::PDU& initial, unacked_budget& budget)
      : stream(initial), ends{tcp_end(budget), tcp_end(budget)} {}

  Tins::TCPIP::Stream stream;
  std::string id;   // "<client>:<port> - <server>:<port>", for output lines
  stream_key key;   // the matcher's name for it
  tcp_end ends[2];  // the client's, then the server's
  bool cut = false;
  // Both ends were seen from their SYNs on: what each has sent is known, so
  // an acknowledgement of more can be told apart.
  bool sent_known = false;
  std::int64_t picked_up_at = 0;  // the second of the pick-up
  // A RST the receiver would act on came: the connection ends unless a
  // segment continues it before reset_at + rst_settle.
  bool reset = false;
  std::int64_t reset_at = 0;
  order::iterator reset_position;  // in reset_order_

  // The client's end (`from_client`) or the server's.
  tcp_end& end(bool from_client) { return ends[from_client ? 0 : 1]; }
  Tins::TCPIP::Flow& flow(bool from_client) {
    return from_client ? stream.client_flow() : stream.server_flow();
  }
};

// One entry of the table: a half-open connection (no `f`) or a followed one.
struct tcp_tracker::connection {
  std::unique_ptr<followed> f;
  order::iterator position;  // in half_open_order_ or established_order_
  std::int64_t last_seen = 0;
  handshake hs;
  syn_fields reuse;  // a new SYN on these endpoints, until the server confirms it
  bool client_is_low = false;
  bool reuse_pending = false;
  bool reuse_from_low = false;  // the endpoint that sent the pending new SYN
  bool syn_data_open = false;  // the matcher holds a stream for the SYN's data
  // Both the SYN and a SYN-ACK answering it were seen: the SYN's sender is
  // the client. Otherwise the roles come from ports an attacker may choose,
  // and every segment is matched against both rule sets (see follow_data).
  bool roles_known = false;
};

tcp_tracker::limits tcp_tracker::limits_from_env() {
  constexpr std::string_view WHERE = contract::where::tcp_tracker;
  limits l = DEFAULT_LIMITS;
  l.max_connections = static_cast<std::size_t>(
      env_positive("TCP_MAX_CONNECTIONS", l.max_connections, 1ULL << 24, WHERE));
  l.max_buffer = static_cast<std::uint32_t>(env_positive("TCP_MAX_BUFFER", l.max_buffer, 1U << 30, WHERE));
  l.half_open_timeout = static_cast<std::uint32_t>(
      env_positive("TCP_HALF_OPEN_TIMEOUT", l.half_open_timeout, 86400, WHERE));
  l.idle_timeout = static_cast<std::uint32_t>(
      env_positive("TCP_IDLE_TIMEOUT", l.idle_timeout, 86400 * 365, WHERE));
  l.pickup_confirm_timeout = static_cast<std::uint32_t>(
      env_integer("TCP_PICKUP_CONFIRM_TIMEOUT", 0, 86400, l.pickup_confirm_timeout, WHERE));
  l.unacked_budget = static_cast<std::size_t>(
      env_positive("TCP_UNACKED_BUDGET", l.unacked_budget, 1ULL << 40, WHERE));
  return l;
}

tcp_tracker::tcp_tracker(matcher& m, queue_counters& counters, limits l)
    : matcher_(m), counters_(counters), limits_(l), budget_(l.unacked_budget) {}

tcp_tracker::~tcp_tracker() = default;

segment_outcome tcp_tracker::follow(Tins::PDU& packet, Tins::TCP& tcp, segment_data data,
                                    const keyed_segment& key, payload_record& record,
                                    std::int64_t now) {
  // Time-outs count in whole seconds: once a second is enough.
  if (now != expired_at_) {
    expired_at_ = now;
    expire(now);
  }
  try {
    const table::iterator at = table_.find(key.key);
    segment_outcome out;
    if (at == table_.end()) {
      out = on_new(packet, tcp, data, key, record, now);
    } else if (!at->second.f) {
      out = on_half_open(at, packet, tcp, data, key.sender_is_low, record, now);
    } else {
      out = on_established(at, packet, tcp, data, key.sender_is_low, record, now);
    }
    counters_.unacked_bytes.set(static_cast<std::int64_t>(budget_.used()));
    return out;
  } catch (const Tins::exception_base& error) {
    // Options libtins cannot read (a SACK or MSS option of the wrong length,
    // say) must not stop the worker; such a segment's data is not followed,
    // so it does not reach the receiver either.
    log_warning_limited(contract::where::packet_handler,
                        std::string(contract::text::unreadable_segment) + error.what());
    segment_outcome out;
    if (!data.empty()) out.action = segment_action::drop;
    return out;
  }
}

segment_outcome tcp_tracker::on_new(Tins::PDU& packet, Tins::TCP& tcp, segment_data data,
                                    const keyed_segment& key, payload_record& record,
                                    std::int64_t now) {
  segment_outcome out;
  const std::uint16_t flags = tcp.flags();
  const auto length = static_cast<std::uint32_t>(data.size());
  if ((flags & Tins::TCP::RST) != 0) return out;  // nothing to end
  if ((flags & Tins::TCP::SYN) != 0) {
    const bool opening = (flags & Tins::TCP::ACK) == 0;
    if (!opening && length > 0) {
      // A client never reads data carried on a SYN-ACK.
      out.action = segment_action::drop;
      return out;
    }
    if (!make_room(now)) {
      // A SYN-ACK may pass: its connection is refused at its first data.
      if (!opening) return out;
      counters_.syn_refused.add();
      log_warning_limited(contract::where::tcp_tracker,
                          contract::text::connection_table_full(limits_.max_connections));
      out.action = segment_action::drop;
      return out;
    }
    const table::iterator at = add(key.key, opening ? key.sender_is_low : !key.sender_is_low, now);
    connection& c = at->second;
    if (opening) {
      c.hs.take_syn(read_syn(tcp));
      c.hs.syn_seen = true;
      if (length > 0) {
        out.matched = true;
        if (!match_syn_data(c, key.key, data, record)) {
          remove(at);
          out.action = segment_action::drop;
        }
      }
    } else {
      // The SYN was missed (or the filter started in between): the handshake
      // can still be followed from here.
      c.hs.take_synack(read_syn(tcp));
      c.hs.client.isn = tcp.ack_seq() - 1;
    }
    return out;
  }
  if (length == 0) return out;  // nothing to inspect, nothing to follow
  if ((flags & Tins::TCP::ACK) == 0) {
    // An established receiver discards data without ACK: following it would
    // take bytes for read that never are.
    counters_.unacked_data_dropped.add();
    out.action = segment_action::drop;
    return out;
  }
  // A connection older than the filter: picked up at the first data seen.
  if (!make_room(now)) {
    counters_.midstream_refused.add();
    log_warning_limited(contract::where::tcp_tracker,
                        contract::text::connection_table_full(limits_.max_connections));
    out.action = segment_action::drop;
    return out;
  }
  const bool client_is_low = client_is_low_by_ports(key.key);
  const table::iterator at = add(key.key, client_is_low, now);
  const bool from_client = key.sender_is_low == client_is_low;
  // The first byte each receiver reads: this segment's for its sender, what
  // its acknowledgement asks for in the other direction.
  const std::uint32_t client_next = from_client ? tcp.seq() : tcp.ack_seq();
  const std::uint32_t server_next = from_client ? tcp.ack_seq() : tcp.seq();
  establish(at, packet, from_client, client_next, server_next, now);
  counters_.midstream_pickups.add();
  // The acknowledgement anchors the other direction where its receiver, the
  // sender of this segment, stands; this direction's start is unconfirmed.
  followed& f = *at->second.f;
  tcp_end& self = f.end(from_client);
  self.unconfirmed = true;
  self.copy.assign(data.begin(), data.end());
  self.copy_at = tcp.seq();
  f.picked_up_at = now;
  out = follow_data(at->second, at->first, packet, tcp, data, from_client, record, now);
  out.started = true;
  if (out.ended) remove(at);
  return out;
}

segment_outcome tcp_tracker::on_half_open(table::iterator at, Tins::PDU& packet, Tins::TCP& tcp,
                                          segment_data data, bool from_low,
                                          payload_record& record, std::int64_t now) {
  segment_outcome out;
  connection& c = at->second;
  const bool from_client = from_low == c.client_is_low;
  const std::uint16_t flags = tcp.flags();
  const bool ack = (flags & Tins::TCP::ACK) != 0;
  const auto length = static_cast<std::uint32_t>(data.size());
  // Does the segment acknowledge the SYN of the other end?
  const auto acks_syn = [&] {
    if (!ack) return false;
    if (from_client) return c.hs.synack_seen && tcp.ack_seq() == c.hs.server.isn + 1;
    const std::uint32_t past_isn = tcp.ack_seq() - (c.hs.client.isn + 1);
    return past_isn <= c.hs.syn_data;
  };

  if ((flags & Tins::TCP::RST) != 0) {
    // Before the handshake completes, an end acts on a RST only when it
    // answers its SYN.
    if (acks_syn()) {
      remove(at);
    } else {
      counters_.rst_ignored.add();
    }
    return out;
  }
  if ((flags & Tins::TCP::SYN) != 0 && !ack) {
    if (!from_client) return out;  // a simultaneous open: left to the ends
    if (tcp.seq() != c.hs.client.isn) {
      // Another attempt on these endpoints replaces this one.
      if (c.syn_data_open) matcher_.forget(stream_of(at->first, c.client_is_low));
      c.syn_data_open = false;
      c.hs.take_syn(read_syn(tcp));
      c.last_seen = now;
      half_open_order_.splice(half_open_order_.end(), half_open_order_, c.position);
    } else if (length > 0 && c.syn_data_open) {
      // The SYN sent again: its data is matched afresh.
      matcher_.forget(stream_of(at->first, c.client_is_low));
      c.syn_data_open = false;
    }
    if (length > 0) {
      out.matched = true;
      if (!match_syn_data(c, at->first, data, record)) {
        remove(at);
        out.action = segment_action::drop;
      }
    }
    return out;
  }
  if ((flags & Tins::TCP::SYN) != 0) {
    if (from_client) return out;
    if (length > 0) {
      out.action = segment_action::drop;
      return out;
    }
    if (c.hs.syn_seen && !acks_syn()) return out;  // the client answers it with a RST
    if (c.hs.syn_data > 0 && tcp.ack_seq() == c.hs.client.isn + 1) {
      // The server did not take the SYN's data: the client sends it again
      // after the handshake, and the stream starts before it.
      matcher_.forget(stream_of(at->first, c.client_is_low));
      c.syn_data_open = false;
      c.hs.syn_data = 0;
    }
    c.hs.take_synack(read_syn(tcp));
    return out;
  }
  // Neither end reads data before the handshake completes; only the
  // client's acknowledgement of the SYN-ACK completes it.
  if (!from_client || !ack || (c.hs.synack_seen && !acks_syn())) {
    if (length > 0) out.action = segment_action::drop;
    return out;
  }
  if (!c.hs.synack_seen) c.hs.server.isn = tcp.ack_seq() - 1;  // the SYN-ACK was missed
  // The streams start where the handshake says, not where this segment
  // claims: a receiver reads from its first byte after the SYN.
  establish(at, packet, true, c.hs.client.isn + 1 + c.hs.syn_data, c.hs.server.isn + 1, now);
  followed& f = *c.f;
  c.roles_known = c.hs.complete();
  if (c.roles_known) {
    c.hs.agree(f.ends[0], f.ends[1]);
    f.sent_known = true;
  }
  out = follow_data(c, at->first, packet, tcp, data, true, record, now);
  out.started = true;
  if (out.ended) remove(at);
  return out;
}

segment_outcome tcp_tracker::on_established(table::iterator at, Tins::PDU& packet, Tins::TCP& tcp,
                                            segment_data data, bool from_low,
                                            payload_record& record, std::int64_t now) {
  segment_outcome out;
  connection& c = at->second;
  followed& f = *c.f;
  const bool from_client = from_low == c.client_is_low;
  tcp_end& self = f.end(from_client);
  tcp_end& peer = f.end(!from_client);
  const std::uint16_t flags = tcp.flags();
  const bool ack = (flags & Tins::TCP::ACK) != 0;
  const auto length = static_cast<std::uint32_t>(data.size());
  c.last_seen = now;
  established_order_.splice(established_order_.end(), established_order_, c.position);

  if ((flags & Tins::TCP::RST) != 0) {
    // The receiver acts on a RST only at exactly the next sequence number it
    // expects (after a FIN, also at the FIN's own); anything else it answers
    // with a challenge ACK and the connection lives on.
    const std::uint32_t next = f.flow(from_client).sequence_number();
    const bool exact = tcp.seq() == next || (self.fin_done && tcp.seq() == next + 1);
    if (!exact) {
      counters_.rst_ignored.add();
    } else if (f.cut) {
      // Nothing of a cut connection is followed: its cut entry takes over.
      counters_.rst_ended.add();
      remove(at);
      out.ended = true;
    } else {
      // The receiver may still drop it (an option it rejects, a hop behind
      // the filter): the streams are followed on until it is clear.
      reset_pending(c, &at->first, now);
    }
    return out;
  }
  if ((flags & Tins::TCP::SYN) != 0 && !ack) {
    // With the roles unknown either end may open the next connection.
    if (!from_client && c.roles_known) return out;
    // A new connection on these endpoints, whose end was not seen? Only a SYN
    // outside the old stream's window can be one, and only once the server
    // confirms it; until then the old connection goes on as it was.
    // The connection's own SYN sent again is none.
    // After a RST at the right place any new SYN may be one.
    const std::uint32_t window = std::max<std::uint32_t>(peer.window, 1);
    const bool own_syn = c.hs.syn_seen && from_client && tcp.seq() == c.hs.client.isn;
    if (!own_syn && (f.reset || tcp.seq() - f.flow(from_client).sequence_number() >= window)) {
      c.reuse_pending = true;
      c.reuse_from_low = from_low;
      c.reuse = read_syn(tcp);
    }
    // Data on such a SYN would belong to neither stream.
    if (length > 0) out.action = segment_action::drop;
    return out;
  }
  if ((flags & Tins::TCP::SYN) != 0) {
    if (from_low == c.reuse_from_low || length > 0 || !c.reuse_pending ||
        tcp.ack_seq() != c.reuse.isn + 1) {
      if (length > 0) out.action = segment_action::drop;
      return out;
    }
    // The server took the new SYN: the old connection is over.
    write_stdout_line(contract::connection_closed_line(f.id));
    matcher_.forget(f.key);
    if (!c.roles_known) matcher_.forget(swapped(f.key));
    counters_.connections_closed.add();
    counters_.connections_open.add(-1);
    counters_.endpoints_reused.add();
    if (f.reset) reset_order_.erase(f.reset_position);
    c.f.reset();
    established_order_.erase(c.position);
    c.position = half_open_order_.insert(half_open_order_.end(), &at->first);
    c.reuse_pending = false;
    c.hs.take_syn(c.reuse);
    c.hs.syn_seen = true;
    c.hs.take_synack(read_syn(tcp));
    // The new SYN's sender is the client, whatever the old connection's roles.
    c.client_is_low = c.reuse_from_low;
    out.ended = true;
    return out;
  }
  if (length > 0 && (f.cut || !ack)) {
    if (!f.cut) counters_.unacked_data_dropped.add();
    out.action = segment_action::drop;
    return out;
  }
  if (ack && !f.cut && (peer.unconfirmed || !peer.copy.empty())) {
    confirm_anchor(f, !from_client, tcp.ack_seq());
  }
  if (length > 0 && !f.cut) {
    if (!start_confirmed(f, self, now)) {
      out.action = segment_action::drop;
      return out;
    }
    if (differs_from(self.copy, self.copy_at, tcp.seq(), data)) {
      // Other bytes for data the pick-up passed: the receiver may read either.
      counters_.inconsistent_data_cuts.add();
      log_warning_limited(contract::where::tcp_tracker, contract::text::inconsistent_data(f.id));
      stop_following(f);
      out.action = segment_action::overflow;
      return out;
    }
  }
  out = follow_data(c, at->first, packet, tcp, data, from_client, record, now);
  // A segment the ends exchange after the RST: the receiver did not take it.
  if (f.reset && out.action != segment_action::drop) reset_ignored(c);
  if (out.ended) remove(at);
  return out;
}

bool tcp_tracker::start_confirmed(followed& f, tcp_end& self, std::int64_t now) {
  if (!self.unconfirmed) return true;
  const std::uint32_t wait = limits_.pickup_confirm_timeout;
  if (wait > 0 && now - f.picked_up_at >= wait) {
    // Chosen by the user for receivers whose segments the queue never sees
    // (one direction queued): the start seen is taken as it is.
    self.unconfirmed = false;
    counters_.midstream_confirm_timeouts.add();
    log_warning_limited(contract::where::tcp_tracker, contract::text::pickup_unconfirmed(f.id, wait));
    return true;
  }
  // Where this end's stream stands is not confirmed yet: what it sends now
  // could be read as old data, or be ahead of what its receiver takes.
  counters_.midstream_unconfirmed_dropped.add();
  return false;
}

void tcp_tracker::confirm_anchor(followed& f, bool client_stream, std::uint32_t acked) {
  tcp_end& self = f.end(client_stream);
  tcp_end& peer = f.end(!client_stream);
  const auto before = [](std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; };
  std::vector<std::uint8_t>& copy = self.copy;
  const std::uint32_t from = self.copy_at;
  const auto copy_end = static_cast<std::uint32_t>(from + copy.size());
  if (!self.unconfirmed) {
    // Confirmed already: the copy goes once the receiver has it all.
    if (!before(acked, copy_end)) copy = {};
    return;
  }
  self.unconfirmed = false;
  Tins::TCPIP::Flow& flow = f.flow(client_stream);
  const std::uint32_t next = flow.sequence_number();
  if (!before(acked, from) && !before(next, acked)) {
    // The receiver stands within what the pick-up passed: its start was right.
    if (!before(acked, copy_end)) copy = {};
    return;
  }
  // The stream starts where the receiver stands, matched afresh; what the
  // pick-up passed ahead of that is held as out-of-order data the receiver
  // may hold too, and nothing else may pass for it until it is acknowledged.
  counters_.midstream_reanchored.add();
  matcher_.forget(f.key);
  matcher_.forget(swapped(f.key));
  flow = fresh_flow(flow, acked);
  self.passed.start(acked);  // what passed is kept from the new start on
  self.sent_end = peer.acked = acked;
  if (!before(acked, copy_end)) {
    copy = {};
    return;
  }
  Tins::TCP held(flow.dport(), 0);
  held.seq(from);
  held.flags(Tins::TCP::ACK);
  held.inner_pdu(new Tins::RawPDU(copy.data(), static_cast<std::uint32_t>(copy.size())));
  flow.process_packet(held);
  flow.payload().clear();
}

segment_outcome tcp_tracker::follow_data(connection& c, const connection_key& key,
                                         Tins::PDU& packet, Tins::TCP& tcp, segment_data data,
                                         bool from_client, payload_record& record,
                                         std::int64_t now) {
  segment_outcome out;
  followed& f = *c.f;
  tcp_end& self = f.end(from_client);
  tcp_end& peer = f.end(!from_client);
  const auto length = static_cast<std::uint32_t>(data.size());
  Tins::TCPIP::Flow& flow = f.flow(from_client);
  if (!timestamp_fresh(self, tcp, flow.sequence_number(), length)) {
    counters_.old_timestamp_dropped.add();
    out.action = segment_action::drop;
    return out;
  }
  if (!acknowledgement_acceptable(f, key, tcp, from_client, length, now)) {
    counters_.bad_ack_dropped.add();
    out.action = segment_action::drop;
    return out;
  }
  if (!within_window(self, peer, tcp, limits_.fail_open, length)) {
    counters_.beyond_window_dropped.add();
    out.action = segment_action::drop;
    return out;
  }
  if (length > 0 && !f.cut && !keep_first_copy(f, tcp, data, from_client, out)) {
    out.action = segment_action::drop;
    return out;
  }
  note_window(self, tcp);
  if ((tcp.flags() & Tins::TCP::FIN) != 0 && !self.fin_seen) {
    self.fin_seen = true;
    self.fin_at = tcp.seq() + length;
  }
  if (length > 0 && !f.cut) {
    // The stream would deliver such a segment whole and at once: its data
    // starts at the next byte expected, nothing is held that it could join
    // or overlap, and no flag asks for the stream's own handling. It is
    // matched in place and the stream moves past it, as reassembly would.
    constexpr std::uint16_t OWN_HANDLING = Tins::TCP::FIN | Tins::TCP::RST | Tins::TCP::SYN;
    const bool in_order = (tcp.flags() & OWN_HANDLING) == 0 &&
                          tcp.seq() == flow.sequence_number() && flow.buffered_payload().empty();
    Tins::TCPIP::Flow::payload_type& delivered = flow.payload();
    std::string_view fresh;
    if (in_order) {
      flow.advance_sequence(tcp.seq() + length);
      fresh = as_chars(data.data(), data.size());
      self.passed.append(data);
    } else if (conflicts_with_held(flow, tcp.seq(), data)) {
      // Other bytes for sequence numbers already held: the receiver may
      // have either (it keeps the first copy, but drops held data under
      // memory pressure and takes the next), so neither can be trusted.
      counters_.inconsistent_data_cuts.add();
      log_warning_limited(contract::where::tcp_tracker, contract::text::inconsistent_data(f.id));
      stop_following(f);
      out.action = segment_action::overflow;
      return out;
    } else {
      // Reassembly takes the data from the segment's RawPDU, made from the
      // view only where the segment was parsed without one.
      if (tcp.inner_pdu() == nullptr) tcp.inner_pdu(new Tins::RawPDU(data.data(), length));
      flow.process_packet(packet);  // moves the RawPDU's bytes: `data` is not used past here
      fresh = as_chars(delivered.data(), delivered.size());
      passed_bytes& passed = self.passed;
      if (passed.end() + delivered.size() != flow.sequence_number() || !passed.append(delivered)) {
        passed.start(flow.sequence_number());  // never expected: what passed is kept from here
      }
    }
    if (!fresh.empty()) {
      // The matcher sees exactly the new in-order bytes, so reordered or
      // overlapping segments are matched as the receiver assembles them.
      record.direction = from_client ? direction::client : direction::server;
      record.stream = f.key;
      record.payload = fresh;
      out.matched = true;
      bool accepted = matcher_.match(record);
      if (accepted && !c.roles_known) {
        // Who is the client is not known: the other reading's rules too, on a
        // matcher stream of its own.
        record.direction = from_client ? direction::server : direction::client;
        record.stream = swapped(f.key);
        accepted = matcher_.match(record);
      }
      record.payload = {};
      delivered.clear();
      if (delivered.capacity() > KEEP_PAYLOAD_CAPACITY) delivered.shrink_to_fit();
      if (!accepted) {
        log_block(record.blocked_rule, "tcp", f.id);
        stop_following(f);
        out.action = segment_action::cut;
      }
    }
    if (!f.cut) {
      // The receiver holds out-of-order data up to its window; past that it
      // is not data the filter can follow, and the connection is cut.
      const std::uint32_t limit = out_of_order_limit(peer, limits_.max_buffer);
      const std::size_t chunks = flow.buffered_payload().size();
      if (flow.total_buffered_bytes() > limit ||
          chunks > std::max<std::size_t>(MIN_CHUNKS, limit / BYTES_PER_CHUNK)) {
        counters_.buffer_overflow_cuts.add();
        log_warning_limited(contract::where::tcp_tracker, contract::text::buffer_overflow(f.id, limit));
        stop_following(f);
        out.action = segment_action::overflow;
      }
    }
  }
  if (self.fin_seen && !self.fin_done && flow.sequence_number() == self.fin_at) {
    self.fin_done = true;
  }
  out.ended = f.ends[0].fin_done && f.ends[1].fin_done;
  return out;
}

void tcp_tracker::stop_following(followed& f) {
  matcher_.forget(f.key);
  matcher_.forget(swapped(f.key));
  f.cut = true;
  f.stream.ignore_client_data();
  f.stream.ignore_server_data();
  f.stream.client_flow().buffered_payload().clear();
  f.stream.server_flow().buffered_payload().clear();
  f.ends[0].passed.start(0);
  f.ends[1].passed.start(0);
}

void tcp_tracker::cut(const connection_key& key) {
  const table::iterator at = table_.find(key);
  if (at == table_.end() || !at->second.f || at->second.f->cut) return;
  log_warning_limited(contract::where::tcp_tracker, contract::text::passed_bytes_cut(at->second.f->id));
  stop_following(*at->second.f);
}

bool tcp_tracker::keep_first_copy(followed& f, const Tins::TCP& tcp, segment_data data,
                                  bool from_client, segment_outcome& out) {
  tcp_end& self = f.end(from_client);
  tcp_end& peer = f.end(!from_client);
  passed_bytes& passed = self.passed;
  const Tins::TCPIP::Flow& flow = f.flow(from_client);
  const std::uint32_t seq = tcp.seq();
  const auto length = static_cast<std::uint32_t>(data.size());
  const std::uint32_t next = flow.sequence_number();
  // A segment that reaches the next byte expected passes new bytes, and
  // with them any held ones it joins: room for all of them first.
  const auto ahead = static_cast<std::int32_t>(seq + length - next);
  if (static_cast<std::int32_t>(seq - next) <= 0 && ahead > 0) {
    const std::uint32_t bound = out_of_order_limit(peer, limits_.max_buffer);
    const std::uint32_t joined = flow.buffered_payload().empty() ? 0 : flow.total_buffered_bytes();
    const std::uint32_t need = static_cast<std::uint32_t>(ahead) + joined;
    if (!passed.reserve(need, bound) && (give_back_rings(-1), !passed.reserve(need, bound))) {
      counters_.unacked_full_dropped.add();
      log_warning_limited(contract::where::tcp_tracker,
                          contract::text::unacked_full(f.id, passed.size(), budget_.limit()));
      return false;
    }
  }
  // Bytes that passed before: the receiver reads the first copy it got,
  // which may be this one when the first never reached it.
  if (static_cast<std::int32_t>(seq - next) >= 0) return true;  // the in-order path costs nothing more
  const std::optional<passed_bytes::overlap> other = passed.differs(seq, data);
  if (!other) return true;
  rewrite_.resize(other->length);
  passed.copy(seq + other->offset, rewrite_.data(), other->length);
  out.rewrite = rewrite_;
  out.rewrite_offset = other->offset;
  counters_.passed_bytes_rewritten.add();
  return true;
}

void tcp_tracker::take_up(followed& f, bool from_client, std::uint32_t seq) {
  tcp_end& self = f.end(from_client);
  f.flow(from_client).advance_sequence(seq);  // held chunks before it go
  self.passed.start(seq);
  if (static_cast<std::int32_t>(seq - self.sent_end) > 0) self.sent_end = seq;
  counters_.fail_open_taken_up.add();
  log_warning_limited(contract::where::tcp_tracker, contract::text::taken_up_after_gap(f.id));
}

void tcp_tracker::give_back_rings(std::int64_t now) {
  while (!kept_rings_.empty() && (now < 0 || kept_rings_.front().since < now)) {
    const kept_ring k = kept_rings_.front();
    kept_rings_.pop_front();
    const table::iterator at = table_.find(k.key);
    if (at == table_.end() || !at->second.f) continue;
    passed_bytes& passed = at->second.f->end(k.client_end).passed;
    if (!passed.listed()) continue;  // a ring of a later connection on the endpoints
    passed.listed(false);
    passed.release_if_empty();  // one in use again is listed when it empties next
  }
}

void tcp_tracker::reset_pending(connection& c, const connection_key* key, std::int64_t now) {
  followed& f = *c.f;
  if (f.reset) {
    reset_order_.splice(reset_order_.end(), reset_order_, f.reset_position);
  } else {
    f.reset_position = reset_order_.insert(reset_order_.end(), key);
    f.reset = true;
  }
  f.reset_at = now;
}

void tcp_tracker::reset_ignored(connection& c) {
  followed& f = *c.f;
  reset_order_.erase(f.reset_position);
  f.reset = false;
  counters_.rst_not_taken.add();
}

bool tcp_tracker::acknowledgement_acceptable(followed& f, const connection_key& key,
                                             const Tins::TCP& tcp, bool from_client,
                                             std::uint32_t length, std::int64_t now) {
  tcp_end& self = f.end(from_client);
  tcp_end& peer = f.end(!from_client);
  const auto after = [](std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) > 0; };
  const std::uint32_t ack = tcp.ack_seq();  // every segment here has ACK set
  if (limits_.fail_open && !f.cut) {
    // The receiver acknowledges bytes of its peer that the filter never
    // had in order (a FIN takes one number): the kernel passed them
    // uninspected while the queue was full. Following goes on from there.
    const std::uint32_t seen = f.flow(!from_client).sequence_number();
    const bool fin_next = peer.fin_seen && peer.fin_at == seen;
    if (after(ack, seen + (fin_next ? 1 : 0))) take_up(f, !from_client, ack);
  }
  const ack_check checked = check_acknowledgement(self, peer, f.sent_known, tcp, length);
  if (checked == ack_check::refused) return false;
  if (checked == ack_check::advanced) {
    passed_bytes& passed = peer.passed;
    if (passed.acknowledge(self.acked) && !passed.listed()) {
      passed.listed(true);
      kept_rings_.push_back({key, !from_client, now});
    }
  }
  return true;
}

bool tcp_tracker::match_syn_data(connection& c, const connection_key& key, segment_data data,
                                 payload_record& record) {
  counters_.syn_data.add();
  record.direction = direction::client;
  record.stream = stream_of(key, c.client_is_low);
  record.payload = as_chars(data.data(), data.size());
  c.hs.syn_data = static_cast<std::uint16_t>(std::min<std::size_t>(record.payload.size(), 0xffff));
  c.syn_data_open = true;
  const bool accepted = matcher_.match(record);
  record.payload = {};
  if (accepted) return true;
  log_block(record.blocked_rule, "tcp", connection_text(key, c.client_is_low));
  matcher_.forget(record.stream);
  c.syn_data_open = false;
  return false;
}

bool tcp_tracker::make_room(std::int64_t now) {
  if (table_.size() < limits_.max_connections) return true;
  expire(now);
  if (table_.size() < limits_.max_connections) return true;
  if (half_open_order_.empty()) return false;
  counters_.half_open_evicted.add();
  log_warning_limited(contract::where::tcp_tracker,
                      contract::text::half_open_evicted(limits_.max_connections));
  remove(table_.find(*half_open_order_.front()));
  return true;
}

tcp_tracker::table::iterator tcp_tracker::add(const connection_key& key, bool client_is_low,
                                              std::int64_t now) {
  const table::iterator at = table_.try_emplace(key).first;
  connection& c = at->second;
  c.client_is_low = client_is_low;
  c.last_seen = now;
  try {
    c.position = half_open_order_.insert(half_open_order_.end(), &at->first);
  } catch (...) {
    table_.erase(at);
    throw;
  }
  counters_.half_open.set(static_cast<std::int64_t>(half_open_order_.size()));
  return at;
}

void tcp_tracker::establish(table::iterator at, Tins::PDU& packet, bool from_client,
                            std::uint32_t client_next, std::uint32_t server_next,
                            std::int64_t now) {
  connection& c = at->second;
  const Tins::TCP& tcp = packet.rfind_pdu<Tins::TCP>();
  // A client-to-server segment carrying the streams' first sequence numbers
  // starts the stream's two flows there.
  Tins::TCP first(from_client ? tcp.dport() : tcp.sport(), from_client ? tcp.sport() : tcp.dport());
  first.seq(client_next);
  first.ack_seq(server_next);
  first.flags(Tins::TCP::ACK);
  if (packet.pdu_type() == Tins::PDU::IP) {
    const auto& ip = static_cast<const Tins::IP&>(packet);
    Tins::IP initial = from_client ? Tins::IP(ip.dst_addr(), ip.src_addr()) / first
                                   : Tins::IP(ip.src_addr(), ip.dst_addr()) / first;
    c.f = std::make_unique<followed>(initial, budget_);
  } else {
    const auto& ip = packet.rfind_pdu<Tins::IPv6>();
    Tins::IPv6 initial = from_client ? Tins::IPv6(ip.dst_addr(), ip.src_addr()) / first
                                     : Tins::IPv6(ip.src_addr(), ip.dst_addr()) / first;
    c.f = std::make_unique<followed>(initial, budget_);
  }
  followed& f = *c.f;
  f.ends[0].passed.start(client_next);
  f.ends[1].passed.start(server_next);
  f.id = connection_text(at->first, c.client_is_low);
  f.key = stream_of(at->first, c.client_is_low);
  f.ends[0].sent_end = f.ends[1].acked = client_next;
  f.ends[1].sent_end = f.ends[0].acked = server_next;
  // Without the handshake the windows' scales are unknown: the cap stands in.
  f.ends[0].window = f.ends[1].window = limits_.max_buffer;
  c.last_seen = now;
  established_order_.splice(established_order_.end(), half_open_order_, c.position);
  counters_.half_open.set(static_cast<std::int64_t>(half_open_order_.size()));
  c.syn_data_open = false;  // the matcher's stream for it is now the connection's
  write_stdout_line(contract::new_connection_line(f.id));
  counters_.connections_opened.add();
  counters_.connections_open.add(1);
}

void tcp_tracker::remove(table::iterator at) {
  connection& c = at->second;
  if (c.f) {
    if (c.f->reset) reset_order_.erase(c.f->reset_position);
    write_stdout_line(contract::connection_closed_line(c.f->id));
    matcher_.forget(c.f->key);
    if (!c.roles_known) matcher_.forget(swapped(c.f->key));
    counters_.connections_closed.add();
    counters_.connections_open.add(-1);
    established_order_.erase(c.position);
  } else {
    if (c.syn_data_open) matcher_.forget(stream_of(at->first, c.client_is_low));
    half_open_order_.erase(c.position);
    counters_.half_open.set(static_cast<std::int64_t>(half_open_order_.size()));
  }
  table_.erase(at);
}

void tcp_tracker::expire(std::int64_t now) {
  give_back_rings(now);
  while (!reset_order_.empty()) {
    const table::iterator at = table_.find(*reset_order_.front());
    if (at->second.f->reset_at + limits_.rst_settle > now) break;
    counters_.rst_ended.add();
    remove(at);
  }
  while (!half_open_order_.empty()) {
    const table::iterator at = table_.find(*half_open_order_.front());
    if (at->second.last_seen + limits_.half_open_timeout > now) break;
    counters_.half_open_expired.add();
    remove(at);
  }
  while (!established_order_.empty()) {
    const table::iterator at = table_.find(*established_order_.front());
    if (at->second.last_seen + limits_.idle_timeout > now) break;
    counters_.idle_expired.add();
    remove(at);
  }
}

}  // namespace nfq
