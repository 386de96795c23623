// SPDX-License-Identifier: GPL-2.0-or-later
// Following the data of an established connection: the receiver's checks
// in order, first copy wins over the bytes that passed, reassembly of what
// comes out of order and its buffer limit, the picked-up start's
// confirmation, and matching what the receiver reads.
#include <tins/tcp.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "packet/ground/packet_layers.hpp"
#include "packet/tcp/receiver_checks.hpp"
#include "packet/tcp/sequence_number.hpp"
#include "packet/tcp/tracker_state.hpp"
#include "packet/tcp/tcp_tracker.hpp"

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
bool conflicts_with_held(const reassembly& flow, std::uint32_t seq,
                         std::span<const std::uint8_t> data) {
  if (flow.held() == nullptr || data.empty()) return false;
  const reassembly::chunk_map& held = *flow.held();
  const auto length = static_cast<std::uint32_t>(data.size());
  // The keys from seq - 64 KiB up to the segment's end, wrapping at 2^32.
  const std::uint32_t low = seq - 0x10000;
  const std::uint32_t high = seq + length;
  const auto scan = [&](auto from, auto to) {
    for (auto it = from; it != to; ++it) {
      if (differs_from(it->second, it->first, seq, data)) return true;
    }
    return false;
  };
  if (low < high) return scan(held.lower_bound(low), held.lower_bound(high));
  return scan(held.lower_bound(low), held.end()) || scan(held.begin(), held.lower_bound(high));
}

// A block, as the matcher told it in `record`.
void blocked(const payload_record& record, segment_outcome& out) {
  out.reason = record.rule_matched ? segment_reason::rule_matched : segment_reason::matcher_cut;
  out.blocked_rule = record.blocked_rule;
}

// Whether `flow` would hold more than `limit` bytes out of order (or more
// chunks than such bytes need) with `bytes` more in `chunks` more chunks.
bool over_held_limit(const reassembly& flow, std::uint32_t limit, std::uint32_t bytes,
                     std::size_t chunks) {
  return flow.held_bytes() + bytes > limit ||
         flow.held_chunks() + chunks > std::max<std::size_t>(MIN_CHUNKS, limit / BYTES_PER_CHUNK);
}

}  // namespace

bool differs_from(std::span<const std::uint8_t> copy, seq32 copy_at, seq32 seq,
                  std::span<const std::uint8_t> data) {
  if (copy.empty() || data.empty()) return false;
  // Each starts at 0 in itself, or where the other starts when that is later.
  const bool copy_first = before(copy_at, seq);
  const std::uint32_t copy_from = copy_first ? seq.raw() - copy_at.raw() : 0;
  const std::uint32_t data_from = copy_first ? 0 : copy_at.raw() - seq.raw();
  if (copy_from >= copy.size() || data_from >= data.size()) return false;
  const std::size_t both = std::min<std::size_t>(copy.size() - copy_from, data.size() - data_from);
  return std::memcmp(copy.data() + copy_from, data.data() + data_from, both) != 0;
}

bool tcp_tracker::receiver_takes(followed& f, const tcp_segment& seg, segment_outcome& out) {
  const bool from_client = seg.from_client;
  if (!timestamp_fresh(f.end(from_client), seg.tcp, f.flow(from_client).next(), seg.length)) {
    out.reason = segment_reason::old_timestamp;
    return false;
  }
  if (!acknowledgement_acceptable(f, seg, out)) {
    out.reason = segment_reason::bad_ack;
    return false;
  }
  if (!within_window(f.end(from_client), f.end(!from_client), seg.tcp, limits_.fail_open,
                     seg.length)) {
    out.reason = segment_reason::beyond_window;
    return false;
  }
  return true;
}

bool tcp_tracker::match_delivered(connection& c, std::string_view fresh, bool from_client,
                                  payload_record& record) {
  followed& f = *c.f;
  // The matcher sees exactly the new in-order bytes, so reordered or
  // overlapping segments are matched as the receiver assembles them.
  record.direction = from_client ? direction::client : direction::server;
  record.stream = f.key();
  record.slot = &f.slot;
  record.payload = fresh;
  bool accepted = matcher_.match(record);
  record.slot = nullptr;
  if (accepted && !c.roles_known) {
    // Who is the client is not known: the other reading's rules too, on a
    // matcher stream of its own.
    record.direction = from_client ? direction::server : direction::client;
    record.stream = f.key().swapped();
    accepted = matcher_.match(record);
  }
  record.payload = {};
  return accepted;
}

bool tcp_tracker::held_too_much(followed& f, const tcp_end& receiver, const reassembly& flow,
                                segment_outcome& out) {
  // The receiver holds out-of-order data up to its window; past that it is
  // not data the filter can follow, and the connection is cut.
  const std::uint32_t limit = out_of_order_limit(receiver, limits_.max_buffer);
  if (!over_held_limit(flow, limit, 0, 0)) return false;
  out.reason = segment_reason::buffer_overflow;
  log_warning_limited(contract::where::tcp_tracker, contract::text::buffer_overflow(f.id(), limit));
  stop_following(f);
  return true;
}

bool tcp_tracker::fail_open_held_full(const followed& f, const tcp_end& receiver,
                                      const reassembly& flow, const tcp_segment& seg,
                                      segment_outcome& out) {
  // Past a gap the kernel may have passed uninspected, whose acknowledgement
  // the filter has not seen yet, held data grows by what the receiver took
  // meanwhile. Cutting would end a clean connection: the segment is dropped
  // instead, and sent again once the receiver's acknowledgement shows where
  // its stream stands (and the stream is taken up there).
  if (!limits_.fail_open || !after(seg.seq, flow.next())) {
    return false;
  }
  const std::uint32_t limit = out_of_order_limit(receiver, limits_.max_buffer);
  if (!over_held_limit(flow, limit, seg.length, 1)) return false;
  out.reason = segment_reason::held_full;
  log_warning_limited(contract::where::tcp_tracker,
                      contract::text::fail_open_held_full(f.id(), limit));
  return true;
}

bool tcp_tracker::start_confirmed(followed& f, tcp_end& self, std::int64_t now,
                                  segment_outcome& out) {
  if (!self.unconfirmed) return true;
  const std::uint32_t wait = limits_.pickup_confirm_timeout;
  if (wait > 0 && now - f.picked_up_at >= wait) {
    // Chosen by the user for receivers whose segments the queue never sees
    // (one direction queued): the start seen is taken as it is.
    self.unconfirmed = false;
    out.events.confirm_timed_out = true;
    log_warning_limited(contract::where::tcp_tracker,
                        contract::text::pickup_unconfirmed(f.id(), wait));
    return true;
  }
  // Where this end's stream stands is not confirmed yet: what it sends now
  // could be read as old data, or be ahead of what its receiver takes.
  out.reason = segment_reason::start_unconfirmed;
  return false;
}

bool tcp_tracker::confirm_anchor(followed& f, bool client_stream, std::uint32_t acked) {
  tcp_end& self = f.end(client_stream);
  tcp_end& peer = f.end(!client_stream);
  const std::span<const std::uint8_t> copy = self.copy();
  const std::uint32_t from = self.copy_at;
  const auto copy_end = static_cast<std::uint32_t>(from + copy.size());
  if (!self.unconfirmed) {
    // Confirmed already: the copy goes once the receiver has it all.
    if (!before(acked, copy_end)) self.drop_copy();
    return false;
  }
  self.unconfirmed = false;
  reassembly& flow = f.flow(client_stream);
  const std::uint32_t next = flow.next();
  if (!before(acked, from) && !before(next, acked)) {
    // The receiver stands within what the pick-up passed: its start was right.
    if (!before(acked, copy_end)) self.drop_copy();
    return false;
  }
  // The stream starts where the receiver stands, matched afresh; what the
  // pick-up passed ahead of that is held as out-of-order data the receiver
  // may hold too, and nothing else may pass for it until it is acknowledged.
  matcher_.forget(f.key(), f.slot);
  matcher_.forget(f.key().swapped());
  flow.restart(acked);
  self.passed.start(acked);  // what passed is kept from the new start on
  self.sent_end = peer.acked = acked;
  if (!before(acked, copy_end)) {
    self.drop_copy();
    return true;
  }
  flow.take(from, copy, Tins::TCP::ACK, delivered_);
  delivered_.clear();
  return true;
}

bool tcp_tracker::take_data(connection& c, const tcp_segment& seg, segment_outcome& out) {
  followed& f = *c.f;
  tcp_end& self = f.end(seg.from_client);
  tcp_end& peer = f.end(!seg.from_client);
  const segment_data data = seg.data;
  reassembly& flow = f.flow(seg.from_client);
  // The stream would deliver such a segment whole and at once: its data
  // starts at the next byte expected, nothing is held that it could join
  // or overlap, and no flag asks for the stream's own handling. It is
  // matched in place and the stream moves past it, as reassembly would.
  constexpr std::uint16_t OWN_HANDLING = Tins::TCP::FIN | Tins::TCP::RST | Tins::TCP::SYN;
  const bool in_order = !seg.has(OWN_HANDLING) && seg.seq == flow.next() && flow.held() == nullptr;
  reassembly::bytes& delivered = delivered_;
  std::string_view fresh;
  if (in_order) {
    flow.advance(seg.seq + seg.length);
    fresh = as_chars(data.data(), data.size());
    self.passed.append(data);
  } else if (conflicts_with_held(flow, seg.seq, data)) {
    // Other bytes for sequence numbers already held: the receiver may
    // have either (it keeps the first copy, but drops held data under
    // memory pressure and takes the next), so neither can be trusted.
    out.reason = segment_reason::inconsistent_data;
    log_warning_limited(contract::where::tcp_tracker, contract::text::inconsistent_data(f.id()));
    stop_following(f);
    out.action = segment_action::overflow;
    return false;
  } else if (fail_open_held_full(f, peer, flow, seg, out)) {
    out.action = segment_action::drop;
    return false;
  } else {
    flow.take(seg.seq, data, seg.flags, delivered);
    fresh = as_chars(delivered.data(), delivered.size());
    passed_bytes& passed = self.passed;
    if (passed.end() + delivered.size() != flow.next() || !passed.append(delivered)) {
      passed.start(flow.next());  // never expected: what passed is kept from here
    }
  }
  if (!fresh.empty()) {
    out.matched = true;
    const bool accepted = match_delivered(c, fresh, seg.from_client, seg.record);
    delivered.clear();
    if (delivered.capacity() > KEEP_PAYLOAD_CAPACITY) delivered.shrink_to_fit();
    if (!accepted) {
      blocked(seg.record, out);
      stop_following(f);
      out.action = segment_action::cut;
    }
  }
  if (!f.cut && held_too_much(f, peer, flow, out)) out.action = segment_action::overflow;
  return true;
}

void tcp_tracker::follow_data(connection& c, const tcp_segment& seg, segment_outcome& out) {
  followed& f = *c.f;
  out.connection = f.key();
  tcp_end& self = f.end(seg.from_client);
  const std::uint32_t length = seg.length;
  reassembly& flow = f.flow(seg.from_client);
  out.cut_seq = flow.next();  // before this segment moves it
  if (length > 0 && !f.cut && c.old.by(seg.from_low).takes(seg.seq, length)) {
    // A receiver of the earlier connection on these endpoints, which may
    // hold it still, would take this data as the rest of the old stream.
    out.reason = segment_reason::old_receiver;
    log_warning_limited(contract::where::tcp_tracker, contract::text::old_receiver_cut(f.id()));
    stop_following(f);
    out.action = segment_action::cut;
    return;
  }
  if (!receiver_takes(f, seg, out) || (length > 0 && !f.cut && !keep_first_copy(f, seg, out))) {
    out.action = segment_action::drop;
    return;
  }
  note_window(self, seg.tcp);
  if (seg.has(Tins::TCP::FIN) && !self.fin_seen) {
    self.fin_seen = true;
    self.fin_at = seg.seq + length;
  }
  if (length > 0 && !f.cut && !take_data(c, seg, out)) return;
  if (self.fin_seen && !self.fin_done && flow.next() == self.fin_at) {
    self.fin_done = true;
  }
  out.ended = f.ends[0].fin_done && f.ends[1].fin_done;
}

void tcp_tracker::stop_following(followed& f) {
  matcher_.forget(f.key(), f.slot);
  matcher_.forget(f.key().swapped());
  f.cut = true;
  for (reassembly* flow : {&f.client_flow, &f.server_flow}) {
    flow->ignore();
    flow->drop_held();
  }
  f.ends[0].passed.start(0);
  f.ends[1].passed.start(0);
}

void tcp_tracker::cut(const flow_key& key) {
  entry* const at = table_.find(key);
  if (at == nullptr || !at->second.f || at->second.f->cut) return;
  stop_following(*at->second.f);
}

bool tcp_tracker::keep_first_copy(followed& f, const tcp_segment& seg, segment_outcome& out) {
  tcp_end& self = f.end(seg.from_client);
  tcp_end& peer = f.end(!seg.from_client);
  passed_bytes& passed = self.passed;
  const reassembly& flow = f.flow(seg.from_client);
  const std::uint32_t seq = seg.seq;
  const std::uint32_t length = seg.length;
  const std::uint32_t next = flow.next();
  // A segment that reaches the next byte expected passes new bytes, and
  // with them any held ones it joins: room for all of them first.
  const std::int32_t ahead = seq32(seq) + length - next;
  if (!after(seq, next) && ahead > 0) {
    const std::uint32_t bound = out_of_order_limit(peer, limits_.max_buffer);
    const std::uint32_t joined = flow.held_bytes();
    const std::uint32_t need = static_cast<std::uint32_t>(ahead) + joined;
    if (!passed.reserve(need, bound) && (give_back_rings(-1), !passed.reserve(need, bound)) &&
        !take_back_room(f, passed, need, bound)) {
      out.reason = segment_reason::unacked_full;
      log_warning_limited(contract::where::tcp_tracker,
                          contract::text::unacked_full(f.id(), passed.size(), budget_.limit()));
      return false;
    }
  }
  // Bytes that passed before: the receiver reads the first copy it got,
  // which may be this one when the first never reached it.
  if (!before(seq, next)) return true;  // the in-order path costs nothing more
  // Bytes from before what is held: the filter has no copy to compare them
  // with. Their acknowledgement may have been forged in the receiver's name,
  // for a first copy that died behind the filter; so they never reach the
  // receiver. One that has them answers the segment left without them with
  // an acknowledgement of its own, as it answers a plain retransmission.
  const std::uint32_t held_from = passed.begin();
  std::uint32_t unheld = 0;
  if (before(seq, held_from)) {
    unheld = std::min(held_from - seq, length);
    out.unheld = unheld;
    // All old and no FIN: its sequence number stays below what the receiver
    // acknowledged, so that it is answered (at the same number, a pure
    // acknowledgement would be taken in silence).
    out.keep_seq = unheld == length && !seg.has(Tins::TCP::FIN);
    if (unheld == length) return true;
  }
  const std::optional<passed_bytes::overlap> other =
      passed.differs(seq + unheld, seg.data.subspan(unheld));
  if (!other) return true;
  rewrite_.resize(other->length);
  passed.copy(seq + unheld + other->offset, rewrite_.data(), other->length);
  out.rewrite = rewrite_;
  out.rewrite_offset = unheld + other->offset;
  out.events.rewritten = true;
  return true;
}

bool tcp_tracker::take_back_room(followed& f, passed_bytes& passed, std::uint32_t need,
                                 std::uint32_t bound) {
  // Past its floor a direction grows into free room only: honest transfers
  // that fill the budget slow down to it instead of cutting each other.
  if (!passed.allows(need, bound) || std::uint64_t{passed.size()} + need > passed_bytes::FLOOR) {
    return false;
  }
  for (;;) {
    passed_bytes* victim = budget_.oldest();
    while (victim != nullptr && victim->owner() == &f) victim = victim->younger();
    if (victim == nullptr || victim->owner() == nullptr) return false;
    cut_for_room(*victim);
    if (passed.reserve(need, bound)) return true;
  }
}

void tcp_tracker::cut_for_room(passed_bytes& victim) {
  followed& v = *victim.owner();
  const bool client_end = &victim == &v.ends[0].passed;
  // Fail closed for the victim: what it holds goes, so none of its data may
  // pass again. Its receiver stands at the first byte held.
  v.reclaimed = cut_point{client_end == v.key().client_is_low, victim.begin()};
  counters_.unacked_reclaimed_cuts.add();
  log_warning_limited(contract::where::tcp_tracker,
                      contract::text::unacked_reclaimed(v.id(), victim.size(), budget_.limit()));
  stop_following(v);
}

void tcp_tracker::take_up(followed& f, bool from_client, std::uint32_t seq) {
  tcp_end& self = f.end(from_client);
  f.flow(from_client).advance(seq);  // held chunks before it go
  self.passed.start(seq);
  if (after(seq, self.sent_end)) self.sent_end = seq;
  log_warning_limited(contract::where::tcp_tracker, contract::text::taken_up_after_gap(f.id()));
}

bool tcp_tracker::acknowledgement_acceptable(followed& f, const tcp_segment& seg,
                                             segment_outcome& out) {
  const bool from_client = seg.from_client;
  tcp_end& self = f.end(from_client);
  tcp_end& peer = f.end(!from_client);
  const std::uint32_t ack = seg.ack;  // every segment here has ACK set
  if (limits_.fail_open && !f.cut) {
    // The receiver acknowledges bytes of its peer that the filter never
    // had in order (a FIN takes one number): the kernel passed them
    // uninspected while the queue was full. Following goes on from there.
    const std::uint32_t seen = f.flow(!from_client).next();
    const bool fin_next = peer.fin_seen && peer.fin_at == seen;
    if (after(ack, seen + (fin_next ? 1 : 0))) {
      take_up(f, !from_client, ack);
      out.events.taken_up = true;
    }
  }
  const ack_check checked = check_acknowledgement(self, peer, f.sent_known, seg.tcp, seg.length);
  if (checked == ack_check::refused) return false;
  if (checked == ack_check::advanced) {
    passed_bytes& passed = peer.passed;
    if (passed.acknowledge(self.acked) && !passed.listed()) {
      passed.listed(true);
      kept_rings_.push_back({seg.key, !from_client, seg.now});
    }
  }
  return true;
}

bool tcp_tracker::match_syn_data(connection& c, const tcp_segment& seg, segment_outcome& out) {
  payload_record& record = seg.record;
  out.events.syn_data = true;
  record.direction = direction::client;
  record.stream = seg.key.with_client(c.client_is_low);
  record.payload = as_chars(seg.data.data(), seg.data.size());
  c.hs.syn_data = static_cast<std::uint16_t>(std::min<std::size_t>(record.payload.size(), 0xffff));
  c.syn_data_open = true;
  const bool accepted = matcher_.match(record);
  record.payload = {};
  if (accepted) return true;
  out.connection = record.stream;
  blocked(record, out);
  matcher_.forget(record.stream);
  c.syn_data_open = false;
  return false;
}

}  // namespace nfq
