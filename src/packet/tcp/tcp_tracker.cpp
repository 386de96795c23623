// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/tcp/tcp_tracker.hpp"

#include <tins/exceptions.h>

#include <algorithm>
#include <optional>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "control/settings.hpp"
#include "packet/tcp/tracker_state.hpp"

namespace nfq {

namespace {

// Seen without its handshake, the endpoint with the lower port is taken for
// the server (the higher address when the ports are equal); this names the
// connection in output lines only, its data meets both rule sets.
bool client_is_low_by_ports(const flow_key& key) { return key.low_port > key.high_port; }

// The least window an old receiver is taken to have: its window may have
// grown since the filter last saw it advertised.
constexpr std::uint32_t OLD_WINDOW_FLOOR = 65535;

}  // namespace

tcp_tracker::limits tcp_tracker::limits_from_env() {
  constexpr std::string_view WHERE = contract::where::tcp_tracker;
  limits l = DEFAULT_LIMITS;
  l.max_connections = static_cast<std::size_t>(
      env_positive("TCP_MAX_CONNECTIONS", l.max_connections, 1ULL << 24, WHERE));
  l.max_buffer =
      static_cast<std::uint32_t>(env_positive("TCP_MAX_BUFFER", l.max_buffer, 1U << 30, WHERE));
  l.half_open_timeout = static_cast<std::uint32_t>(
      env_positive("TCP_HALF_OPEN_TIMEOUT", l.half_open_timeout, 86400, WHERE));
  l.idle_timeout = static_cast<std::uint32_t>(
      env_positive("TCP_IDLE_TIMEOUT", l.idle_timeout, 86400 * 365, WHERE));
  l.pickup_confirm_timeout = static_cast<std::uint32_t>(
      env_integer("TCP_PICKUP_CONFIRM_TIMEOUT", 0, 86400, l.pickup_confirm_timeout, WHERE));
  l.unacked_budget = static_cast<std::size_t>(
      env_positive("TCP_UNACKED_BUDGET", l.unacked_budget, 1ULL << 40, WHERE));
  l.pickup = env_switch("TCP_PICKUP", l.pickup, WHERE);
  l.ended_memory =
      static_cast<std::size_t>(env_positive("TCP_ENDED_MEMORY", l.ended_memory, 1ULL << 24, WHERE));
  l.bind_interfaces = env_switch("TCP_BIND_INTERFACES", l.bind_interfaces, WHERE);
  return l;
}

tcp_tracker::tcp_tracker(matcher& m, queue_counters& counters, limits l)
    : matcher_(m),
      counters_(counters),
      limits_(l),
      budget_(l.unacked_budget),
      table_({l.max_connections, l.half_open_timeout, l.idle_timeout, l.rst_settle},
             [this](entry& at, connection_table::removal why) { gone(at, why); }),
      ended_(l.ended_memory) {
  // A reload moves the streams the connections' slots hold for a rule set
  // that stops being followed; the matcher finds them through the table.
  matcher_.add_slots(this, [this](const matcher::slot_visit& visit) {
    table_.for_each_followed([&visit](entry& at) {
      if (at.second.f) visit(at.second.f->key(), at.second.f->slot);
    });
  });
}

tcp_tracker::~tcp_tracker() { matcher_.remove_slots(this); }

segment_outcome tcp_tracker::follow(tcp_segment& seg) {
  const std::int64_t now = seg.now;
  timed_out_.clear();
  // Time-outs count in whole seconds: once a second is enough.
  if (now != expired_at_) {
    expired_at_ = now;
    expire(now);
  }
  try {
    entry* const at = table_.find(seg.key);
    segment_outcome out;
    if (at != nullptr && !came_where_its_end_does(at->second, seg, out)) {
      out.action = segment_action::drop;
    } else if (at == nullptr) {
      out = on_new(seg);
    } else if (!at->second.f) {
      out = on_half_open(at, seg);
    } else {
      out = on_established(at, seg);
    }
    counters_.unacked_bytes.set(static_cast<std::int64_t>(budget_.used()));
    counters_.half_open.set(static_cast<std::int64_t>(table_.half_open()));
    out.timed_out = timed_out_;
    return out;
  } catch (const Tins::exception_base& error) {
    // Options libtins cannot read (a SACK or MSS option of the wrong length,
    // say) must not stop the worker; such a segment's data is not followed,
    // so it does not reach the receiver either.
    log_warning_limited(contract::where::packet_handler,
                        std::string(contract::text::unreadable_segment) + error.what());
    segment_outcome out;
    if (seg.length > 0) out.action = segment_action::drop;
    counters_.half_open.set(static_cast<std::int64_t>(table_.half_open()));
    out.timed_out = timed_out_;
    return out;
  }
}

bool tcp_tracker::came_where_its_end_does(connection& c, const tcp_segment& seg,
                                          segment_outcome& out) {
  if (!limits_.bind_interfaces) return true;
  const std::uint16_t bound = c.in.of(seg.from_low);
  if (bound == ingress::slot(seg.indev) || bound == ingress::NEVER) [[likely]] {
    return true;
  }
  if (bound == ingress::UNKNOWN) {
    // A followed connection's end is bound by its first segment; a
    // half-open one's only by the SYN-ACK that answers the SYN, so that
    // what a third party sends in the server's name first binds nothing.
    if (c.f) c.in.bind(seg.from_low, seg.indev);
    return true;
  }
  // In the name of an end whose segments come in elsewhere: on a gateway,
  // forged by a host on this interface's side (a close, an acknowledgement,
  // a new handshake that would make the filter let go of where the real
  // end stands). Neither end ever receives it.
  out.reason = segment_reason::wrong_interface;
  log_warning_limited(
      contract::where::tcp_tracker,
      contract::text::wrong_interface(stream_identifier(seg.key.with_client(c.client_is_low)),
                                      seg.indev, ingress::index(bound)));
  return false;
}

segment_outcome tcp_tracker::on_new(tcp_segment& seg) {
  segment_outcome out;
  if (seg.has(Tins::TCP::RST)) return out;  // nothing to end
  if (seg.has(Tins::TCP::SYN)) return on_new_syn(seg);
  if (seg.length == 0) return out;  // nothing to inspect, nothing to follow
  if (!seg.has(Tins::TCP::ACK)) {
    // An established receiver discards data without ACK: following it would
    // take bytes for read that never are.
    out.reason = segment_reason::data_without_ack;
    out.action = segment_action::drop;
    return out;
  }
  if (!limits_.pickup) {
    // A connection the filter does not follow: its start was never seen
    // (older than the filter), or the filter let it go (it ended, timed
    // out, or a RST ended it that its receiver may never have taken). What
    // it carried before cannot be matched with what comes now, and the
    // network can make the filter let a connection go: it carries no data.
    out.reason = segment_reason::unfollowed;
    log_warning_limited(contract::where::tcp_tracker, contract::text::unfollowed_cut);
    out.action = segment_action::cut;
    return out;
  }
  return pick_up(seg);
}

segment_outcome tcp_tracker::pick_up(tcp_segment& seg) {
  const std::int64_t now = seg.now;
  segment_outcome out;
  if (!table_.make_room(now)) {
    out.reason = segment_reason::midstream_refused;
    log_warning_limited(contract::where::tcp_tracker,
                        contract::text::connection_table_full(limits_.max_connections));
    out.action = segment_action::drop;
    return out;
  }
  const bool client_is_low = client_is_low_by_ports(seg.key);
  entry& at = add(seg.key, client_is_low, now);
  at.second.in.bind(seg.from_low, seg.indev);  // its sender's end is bound here
  seg.from_client = seg.from_low == client_is_low;
  // The first byte each receiver reads: this segment's for its sender, what
  // its acknowledgement asks for in the other direction.
  const std::uint32_t client_next = seg.from_client ? seg.seq : seg.ack;
  const std::uint32_t server_next = seg.from_client ? seg.ack : seg.seq;
  establish(at, seg, client_next, server_next);
  out.events.picked_up = true;
  // The acknowledgement anchors the other direction where its receiver, the
  // sender of this segment, stands; this direction's start is unconfirmed.
  followed& f = *at.second.f;
  tcp_end& self = f.end(seg.from_client);
  self.unconfirmed = true;
  self.keep_copy(seg.data);
  self.copy_at = seg.seq;
  f.picked_up_at = now;
  follow_data(at.second, seg, out);
  out.started = true;
  if (out.ended) remove(at);
  return out;
}

segment_outcome tcp_tracker::on_new_syn(const tcp_segment& seg) {
  segment_outcome out;
  const bool opening = !seg.has(Tins::TCP::ACK);
  if (!opening && seg.length > 0) {
    // A client never reads data carried on a SYN-ACK.
    out.action = segment_action::drop;
    return out;
  }
  // A SYN-ACK whose SYN was not seen (the filter started in between, or
  // the kernel passed the SYN uninspected) starts nothing: the SYN may have
  // carried data the server read, so the connection's start was not seen.
  // Its first data is cut, or picked up, as any such connection's is.
  if (!opening) return out;
  if (!table_.make_room(seg.now)) {
    out.reason = segment_reason::syn_refused;
    log_warning_limited(contract::where::tcp_tracker,
                        contract::text::connection_table_full(limits_.max_connections));
    out.action = segment_action::drop;
    return out;
  }
  entry& at = add(seg.key, seg.from_low, seg.now);
  connection& c = at.second;
  c.in.bind(seg.from_low, seg.indev);  // the client's end is bound here
  c.hs.take_syn(read_syn(seg.tcp));
  c.hs.syn_seen = true;
  if (seg.length > 0) {
    out.matched = true;
    if (!match_syn_data(c, seg, out)) {
      remove(at);
      out.action = segment_action::drop;
    }
  }
  return out;
}

segment_outcome tcp_tracker::on_half_open(entry* at, tcp_segment& seg) {
  segment_outcome out;
  connection& c = at->second;
  seg.from_client = seg.from_low == c.client_is_low;
  const bool ack = seg.has(Tins::TCP::ACK);

  if (seg.has(Tins::TCP::RST)) {
    // Before the handshake completes, an end acts on a RST only when it
    // answers its SYN.
    if (acks_syn(c, seg)) {
      remember_ended(at->first, c.old);
      remove(*at);
    } else {
      out.events.rst_ignored = true;
    }
    return out;
  }
  if (seg.has(Tins::TCP::SYN) && !ack) return on_half_open_syn(at, seg);
  if (seg.has(Tins::TCP::SYN)) return on_half_open_synack(at, seg);
  // Neither end reads data before the handshake completes; only the
  // client's acknowledgement of the SYN-ACK completes it.
  if (!seg.from_client || !ack || (c.hs.synack_seen && !acks_syn(c, seg))) {
    return on_half_open_other(at, seg);
  }
  if (!c.hs.synack_seen) c.hs.server.isn = seg.ack - 1;  // the SYN-ACK was missed
  // The streams start where the handshake says, not where this segment
  // claims: a receiver reads from its first byte after the SYN.
  establish(*at, seg, c.hs.client.isn + 1 + c.hs.syn_data, c.hs.server.isn + 1);
  if (!c.old.any()) {
    // An earlier connection on these endpoints the table let go of unseen.
    if (const std::optional<old_receivers> old = ended_.take(at->first)) c.old = *old;
  }
  followed& f = *c.f;
  c.roles_known = c.hs.complete();
  if (c.roles_known) {
    c.hs.agree(f.ends[0], f.ends[1]);
    f.sent_known = true;
  }
  follow_data(c, seg, out);
  out.started = true;
  if (out.ended) remove(*at);
  return out;
}

segment_outcome tcp_tracker::on_half_open_other(entry* at, tcp_segment& seg) {
  segment_outcome out;
  if (seg.length == 0) return out;
  if (limits_.fail_open && seg.has(Tins::TCP::ACK)) {
    // Data with an acknowledgement the handshake does not explain: the
    // kernel passed the segments between uninspected while the queue was
    // full (the client's acknowledgement, a first request or reply), and
    // both ends may be reading already. Dropping this data until the entry
    // timed out stalled such connections; it is picked up instead, as a
    // connection whose start was missed.
    remove(*at);
    return pick_up(seg);
  }
  out.action = segment_action::drop;
  return out;
}

segment_outcome tcp_tracker::on_established(entry* at, tcp_segment& seg) {
  segment_outcome out;
  connection& c = at->second;
  followed& f = *c.f;
  seg.from_client = seg.from_low == c.client_is_low;
  tcp_end& self = f.end(seg.from_client);
  tcp_end& peer = f.end(!seg.from_client);
  const bool ack = seg.has(Tins::TCP::ACK);
  const std::uint32_t length = seg.length;
  table_.seen(*at, seg.now);

  if (seg.has(Tins::TCP::RST)) return on_reset(at, seg);
  if (seg.has(Tins::TCP::SYN) && !ack) return on_reuse_syn(c, seg);
  if (seg.has(Tins::TCP::SYN)) return on_reuse_synack(at, seg);
  if (f.reclaimed) {
    // Cut for room while another connection's segment was decided: the cut
    // starts where the receiver of the bytes taken back stands. Those bytes
    // sent again from there end the connection at once; any other segment
    // is dropped, and they are cut when they come.
    const cut_point from = *f.reclaimed;
    f.reclaimed.reset();
    out.connection = f.key();
    if (length > 0 && seg.from_low == from.sender_is_low && seg.seq == from.seq) {
      out.action = segment_action::cut;
    } else {
      out.action = segment_action::overflow;
      out.cut_at = from;
    }
    return out;
  }
  if (length > 0 && (f.cut || !ack)) {
    if (!f.cut) out.reason = segment_reason::data_without_ack;
    out.action = segment_action::drop;
    return out;
  }
  if (ack && !f.cut && (peer.unconfirmed || !peer.copy().empty())) {
    out.events.reanchored = confirm_anchor(f, !seg.from_client, seg.ack);
  }
  if (length > 0 && !f.cut) {
    if (!start_confirmed(f, self, seg.now, out)) {
      out.action = segment_action::drop;
      return out;
    }
    if (differs_from(self.copy(), self.copy_at, seg.seq, seg.data)) {
      // Other bytes for data the pick-up passed: the receiver may read either.
      out.reason = segment_reason::inconsistent_data;
      log_warning_limited(contract::where::tcp_tracker, contract::text::inconsistent_data(f.id()));
      stop_following(f);
      out.action = segment_action::overflow;
      return out;
    }
  }
  follow_data(c, seg, out);
  // A segment the ends exchange after the RST: the receiver did not take it.
  if (c.place.reset_pending() && out.action != segment_action::drop) {
    table_.reset_ignored(*at);
    out.events.rst_not_taken = true;
  }
  if (out.ended) remove(*at);
  return out;
}

segment_outcome tcp_tracker::on_reset(entry* at, const tcp_segment& seg) {
  segment_outcome out;
  connection& c = at->second;
  followed& f = *c.f;
  const tcp_end& self = f.end(seg.from_client);
  // The receiver acts on a RST only at exactly the next sequence number it
  // expects (after a FIN, also at the FIN's own); anything else it answers
  // with a challenge ACK and the connection lives on.
  const std::uint32_t next = f.flow(seg.from_client).next();
  const bool exact = seg.seq == next || (self.fin_done && seg.seq == next + 1);
  if (!exact) {
    out.events.rst_ignored = true;
  } else if (f.cut) {
    // Nothing of a cut connection is followed: its cut entry takes over.
    out.events.rst_ended = true;
    out.connection = f.key();
    remove(*at);
    out.ended = true;
  } else {
    // The receiver may still drop it (an option it rejects, a hop behind
    // the filter): the streams are followed on until it is clear.
    table_.reset_pending(*at, seg.now);
  }
  return out;
}

segment_outcome tcp_tracker::on_reuse_syn(connection& c, const tcp_segment& seg) {
  segment_outcome out;
  followed& f = *c.f;
  const bool from_client = seg.from_client;
  const tcp_end& peer = f.end(!from_client);
  // With the roles unknown either end may open the next connection.
  if (!from_client && c.roles_known) return out;
  // A new connection on these endpoints, whose end was not seen? Only a SYN
  // outside the old stream's window can be one, and only once the server
  // confirms it; until then the old connection goes on as it was.
  // The connection's own SYN sent again is none.
  // After a RST at the right place any new SYN may be one.
  const std::uint32_t window = std::max<std::uint32_t>(peer.window, 1);
  const bool own_syn = c.hs.syn_seen && from_client && seg.seq == c.hs.client.isn;
  const std::uint32_t past_next = seg.seq - f.flow(from_client).next();
  if (!own_syn && (c.place.reset_pending() || past_next >= window)) {
    c.reuse_pending = true;
    c.reuse_from_low = seg.from_low;
    c.reuse = read_syn(seg.tcp);
  }
  // Data on such a SYN would belong to neither stream.
  if (seg.length > 0) out.action = segment_action::drop;
  return out;
}

segment_outcome tcp_tracker::on_reuse_synack(entry* at, const tcp_segment& seg) {
  segment_outcome out;
  connection& c = at->second;
  if (seg.from_low == c.reuse_from_low || seg.length > 0 || !c.reuse_pending ||
      seg.ack != c.reuse.isn + 1) {
    if (seg.length > 0) out.action = segment_action::drop;
    return out;
  }
  // A new connection is confirmed, but not the old one's end: a receiver
  // that dropped the SYN (or challenged it, or never took a RST) still
  // holds the old connection, and a forged SYN-ACK can make the new stream
  // continue the old one there. Where the old receivers stand is kept:
  // data of the new connection they would take is cut.
  c.old = positions(c);
  out.connection = c.f->key();
  release(*at);
  table_.half_open_again(*at);
  out.events.endpoints_reused = true;
  c.reuse_pending = false;
  c.hs.take_syn(c.reuse);
  c.hs.syn_seen = true;
  c.hs.take_synack(read_syn(seg.tcp));
  // The new SYN's sender is the client, whatever the old connection's roles.
  c.client_is_low = c.reuse_from_low;
  out.ended = true;
  return out;
}

old_receivers tcp_tracker::positions(const connection& c) {
  old_receivers old;
  const followed& f = *c.f;
  for (const bool from_client : {true, false}) {
    const tcp_end& sender = f.ends[from_client ? 0 : 1];
    // Past its sender's FIN a receiver takes no more data.
    if (sender.fin_done) continue;
    const tcp_end& receiver = f.ends[from_client ? 1 : 0];
    old_receiver& r = old.by(from_client == c.client_is_low);
    // The receiver stands somewhere from what it last acknowledged to the
    // end of what passed: bytes that passed may have died behind the filter,
    // and the passed copy that would have told a later copy apart goes with
    // the connection. Taken from the lower end, whatever lands past it is
    // data that receiver may take.
    const seq32 passed_end = (from_client ? f.client_flow : f.server_flow).next();
    r.next = before(receiver.acked, passed_end) ? receiver.acked : passed_end.raw();
    r.window = std::max<std::uint32_t>(receiver.window, OLD_WINDOW_FLOOR) +
               static_cast<std::uint32_t>(passed_end - seq32(r.next));
  }
  return old;
}

bool tcp_tracker::acks_syn(const connection& c, const tcp_segment& seg) {
  if (!seg.has(Tins::TCP::ACK)) return false;
  if (seg.from_client) return c.hs.synack_seen && seg.ack == c.hs.server.isn + 1;
  const std::uint32_t past_isn = seg.ack - (c.hs.client.isn + 1);
  return past_isn <= c.hs.syn_data;
}

segment_outcome tcp_tracker::on_half_open_syn(entry* at, const tcp_segment& seg) {
  segment_outcome out;
  connection& c = at->second;
  if (!seg.from_client) return out;  // a simultaneous open: left to the ends
  if (seg.seq != c.hs.client.isn) {
    // Another attempt on these endpoints replaces this one.
    if (c.syn_data_open) matcher_.forget(at->first.with_client(c.client_is_low));
    c.syn_data_open = false;
    c.hs.take_syn(read_syn(seg.tcp));
    table_.seen(*at, seg.now);
  } else if (seg.length > 0 && c.syn_data_open) {
    // The SYN sent again: its data is matched afresh.
    matcher_.forget(at->first.with_client(c.client_is_low));
    c.syn_data_open = false;
  }
  if (seg.length > 0) {
    out.matched = true;
    if (!match_syn_data(c, seg, out)) {
      remove(*at);
      out.action = segment_action::drop;
    }
  }
  return out;
}

segment_outcome tcp_tracker::on_half_open_synack(entry* at, const tcp_segment& seg) {
  segment_outcome out;
  connection& c = at->second;
  if (seg.from_client) return out;
  if (seg.length > 0) {
    out.action = segment_action::drop;
    return out;
  }
  if (c.hs.syn_seen && !acks_syn(c, seg)) return out;  // the client answers it with a RST
  if (c.hs.syn_data > 0 && seg.ack == c.hs.client.isn + 1) {
    // The server did not take the SYN's data: the client sends it again
    // after the handshake, and the stream starts before it.
    matcher_.forget(at->first.with_client(c.client_is_low));
    c.syn_data_open = false;
    c.hs.syn_data = 0;
  }
  c.hs.take_synack(read_syn(seg.tcp));
  c.in.bind(seg.from_low, seg.indev);  // the server's end is bound by its answer
  return out;
}

}  // namespace nfq
