// SPDX-License-Identifier: GPL-2.0-or-later
// The tracker's side of a handover (packet/tcp/handover_state.hpp): its followed
// connections written as records, with their matcher streams, and read back
// into a tracker of the next filter, which goes on with them as if it had
// seen them from their start.
#include <tins/tcp.h>

#include "packet/tcp/handover_state.hpp"
#include "packet/tcp/tracker_state.hpp"
#include "packet/tcp/tcp_tracker.hpp"

namespace nfq {

namespace {

using handover::connection_record;
using handover::end_record;
using handover::flow_record;

std::string bytes_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

end_record end_of(const tcp_end& e) {
  end_record r;
  r.window = e.window;
  r.shift = e.shift;
  r.fin_seen = e.fin_seen;
  r.fin_done = e.fin_done;
  r.fin_at = e.fin_at;
  r.ts = static_cast<std::uint8_t>(e.ts);
  r.ts_recent = e.ts_recent;
  r.sent_end = e.sent_end;
  r.acked = e.acked;
  r.window_edge = e.window_edge;
  r.edge_known = e.edge_known;
  r.unconfirmed = e.unconfirmed;
  r.copy.assign(e.copy().begin(), e.copy().end());
  r.copy_at = e.copy_at;
  r.passed_begin = e.passed.begin();
  r.passed.resize(e.passed.size());
  e.passed.copy(e.passed.begin(), reinterpret_cast<std::uint8_t*>(r.passed.data()),
                e.passed.size());
  return r;
}

// False when the passed bytes find no room in the budget.
bool restore_end(tcp_end& e, const end_record& r) {
  e.window = r.window;
  e.shift = r.shift;
  e.fin_seen = r.fin_seen;
  e.fin_done = r.fin_done;
  e.fin_at = r.fin_at;
  e.ts = static_cast<timestamps>(r.ts);
  e.ts_recent = r.ts_recent;
  e.sent_end = r.sent_end;
  e.acked = r.acked;
  e.window_edge = r.window_edge;
  e.edge_known = r.edge_known;
  e.unconfirmed = r.unconfirmed;
  e.keep_copy({reinterpret_cast<const std::uint8_t*>(r.copy.data()), r.copy.size()});
  e.copy_at = r.copy_at;
  e.passed.start(r.passed_begin);
  if (r.passed.empty()) return true;
  const auto n = static_cast<std::uint32_t>(r.passed.size());
  const auto* data = reinterpret_cast<const std::uint8_t*>(r.passed.data());
  return e.passed.reserve(n, n) && e.passed.append({data, n});
}

flow_record flow_of(const reassembly& f) {
  flow_record r;
  r.next = f.next();
  r.state = static_cast<std::uint8_t>(f.last_state());
  if (f.held() != nullptr) {
    for (const auto& [seq, data] : *f.held()) r.chunks.emplace_back(seq, bytes_of(data));
  }
  return r;
}

// The chunks go back through the reassembly, which keeps its count of held
// bytes; false when it does not hold them as they were.
bool restore_flow(reassembly& f, const flow_record& r) {
  reassembly::bytes delivered;
  for (const auto& [seq, data] : r.chunks) {
    if (static_cast<std::int32_t>(seq - r.next) <= 0) return false;  // held data is ahead
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data.data());
    f.take(seq, {bytes, data.size()}, Tins::TCP::ACK, delivered);
  }
  f.last_state(static_cast<reassembly::state>(r.state));
  return delivered.empty() && f.next() == r.next && f.held_chunks() == r.chunks.size();
}

// What a half-open entry and a followed one both carry: the table's part.
void entry_fields(const connection_table::entry& at, connection_record& r) {
  const tcp_connection& c = at.second;
  r.endpoints = at.first;
  r.client_is_low = c.client_is_low;
  r.roles_known = c.roles_known;
  r.reuse_pending = c.reuse_pending;
  r.reuse_from_low = c.reuse_from_low;
  r.last_seen = c.place.last_seen();
  r.hs = c.hs;
  r.reuse = c.reuse;
  r.old = c.old;
  r.in = c.in;
}

// The bytes of data and matcher state a record carries, for the size of a part.
std::size_t held_bytes(const connection_record& r) {
  std::size_t n = 0;
  for (const end_record& e : r.ends) n += e.passed.size() + e.copy.size();
  for (const flow_record& f : r.flows)
    for (const auto& chunk : f.chunks) n += chunk.second.size();
  for (const handover::stream_record& s : r.streams) n += s.state.size();
  return n;
}

}  // namespace

tcp_tracker::handover_count tcp_tracker::export_state(handover::queue_state& out,
                                                      const part_sink& part) {
  handover_count count;
  std::size_t part_bytes = 0;
  const auto add = [&](connection_record&& r) {
    part_bytes += held_bytes(r);
    out.connections.push_back(std::move(r));
    ++count.carried;
    if (part && (out.connections.size() >= handover::PART_CONNECTIONS ||
                 part_bytes >= handover::PART_BYTES)) {
      part(out.connections);
      out.connections.clear();
      part_bytes = 0;
    }
  };
  table_.for_each_followed([&](entry& at) {
    const connection& c = at.second;
    const followed& f = *c.f;
    connection_record r;
    // Its matcher streams first: a connection whose streams cannot go is
    // left to the next filter's handling of connections it never saw.
    bool lost = false;
    if (!f.cut) {
      for (std::uint8_t which = 0; which < (c.roles_known ? 1 : 2) && !lost; ++which) {
        const flow_key stream = which == 0 ? f.key() : f.key().swapped();
        for (std::uint8_t d = 0; d < 2 && !lost; ++d) {
          handover::stream_record s{which, d, {}};
          const auto dir = static_cast<direction>(d);
          const matcher::carry carried = which == 0
                                             ? matcher_.export_stream(dir, stream, f.slot, s.state)
                                             : matcher_.export_stream(dir, stream, s.state);
          lost = carried == matcher::carry::lost;
          if (carried == matcher::carry::carried) r.streams.push_back(std::move(s));
        }
      }
    }
    if (lost) {
      // The next filter cuts its data as a connection it never saw; where
      // its receivers stand still guards the endpoints' next handshake.
      out.ended.push_back({at.first, positions(c)});
      ++count.left;
      return;
    }
    entry_fields(at, r);
    r.cut = f.cut;
    r.sent_known = f.sent_known;
    r.reset_pending = c.place.reset_pending();
    r.reset_at = c.place.reset_at();
    r.picked_up_at = f.picked_up_at;
    for (int i = 0; i < 2; ++i) r.ends[i] = end_of(f.ends[i]);
    r.flows[0] = flow_of(f.client_flow);
    r.flows[1] = flow_of(f.server_flow);
    add(std::move(r));
  });
  ended_.for_each([&out](const flow_key& key, const old_receivers& old) {
    out.ended.push_back({key, old});
  });
  // A handshake under way goes too: its SYN-ACK or its ACK may reach the
  // next filter only. So does the stream of the SYN's data, if any; one
  // that cannot go leaves the connection behind (its data is cut there as
  // a connection's never seen), its guard kept.
  table_.for_each_half_open([&](entry& at) {
    const connection& c = at.second;
    connection_record r;
    if (c.syn_data_open) {
      handover::stream_record s{0, static_cast<std::uint8_t>(direction::client), {}};
      const matcher::carry carried =
          matcher_.export_stream(direction::client, at.first.with_client(c.client_is_low), s.state);
      if (carried == matcher::carry::lost) {
        if (c.old.any()) out.ended.push_back({at.first, c.old});
        ++count.left;
        return;
      }
      if (carried == matcher::carry::carried) r.streams.push_back(std::move(s));
    }
    entry_fields(at, r);
    r.half_open = true;
    r.syn_data_open = c.syn_data_open;
    add(std::move(r));
  });
  return count;
}

tcp_tracker::handover_count tcp_tracker::import_state(const handover::queue_state& in) {
  handover_count count;
  std::size_t followed_now = 0;
  // One rehash at most, not one at each doubling of 100,000 entries.
  table_.reserve(table_.size() + in.connections.size());
  matcher_.reserve_streams(in.connections.size());
  for (const connection_record& r : in.connections) {
    if (table_.find(r.endpoints) != nullptr || !table_.make_room(r.last_seen)) {
      ++count.left;
      continue;
    }
    entry& at = add(r.endpoints, r.client_is_low, r.last_seen);
    connection& c = at.second;
    c.roles_known = r.roles_known;
    c.reuse_pending = r.reuse_pending;
    c.reuse_from_low = r.reuse_from_low;
    c.hs = r.hs;
    c.reuse = r.reuse;
    c.old = r.old;
    c.in = r.in;
    const flow_key key = at.first.with_client(c.client_is_low);
    if (r.half_open) {
      // Its handshake goes on here; the SYN's data, if any, was matched.
      c.syn_data_open = r.syn_data_open;
      const bool whole =
          r.streams.empty() || (r.syn_data_open && r.streams.size() == 1 &&
                                matcher_.import_stream(direction::client, key, r.streams[0].state));
      if (!whole) {
        remove(at);
        ++count.left;
        continue;
      }
      ++count.carried;
      continue;
    }
    // Its two reassemblies start at the streams' next numbers.
    c.f = std::make_unique<followed_connection>(at, r.flows[0].next, r.flows[1].next, budget_);
    followed& f = *c.f;
    f.cut = r.cut;
    f.sent_known = r.sent_known;
    f.picked_up_at = r.picked_up_at;
    bool whole = restore_flow(f.client_flow, r.flows[0]) && restore_flow(f.server_flow, r.flows[1]);
    for (int i = 0; i < 2 && whole; ++i) whole = restore_end(f.ends[i], r.ends[i]);
    table_.established(at, r.last_seen);
    if (r.reset_pending) table_.reset_pending(at, r.reset_at);
    if (f.cut) {
      f.client_flow.ignore();
      f.server_flow.ignore();
    }
    for (const handover::stream_record& s : r.streams) {
      if (!whole) break;
      const flow_key stream = s.which == 0 ? key : key.swapped();
      whole = matcher_.import_stream(static_cast<direction>(s.direction), stream, s.state);
    }
    if (!whole) {
      remove(at);  // its streams go with it
      ++count.left;
      continue;
    }
    ++count.carried;
    ++followed_now;
  }
  for (const handover::ended_record& e : in.ended) {
    if (table_.find(e.key) == nullptr) remember_ended(e.key, e.old);
  }
  counters_.connections_open.add(static_cast<std::int64_t>(followed_now));
  counters_.half_open.set(static_cast<std::int64_t>(table_.half_open()));
  counters_.unacked_bytes.set(static_cast<std::int64_t>(budget_.used()));
  return count;
}

}  // namespace nfq
