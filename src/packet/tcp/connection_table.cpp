// SPDX-License-Identifier: GPL-2.0-or-later
// The connection table of the tracker: entries made and forgotten, their
// half-open, established and reset lists, time-outs, room for one more,
// and the rings of passed bytes kept empty for a while.
#include <tins/ip.h>
#include <tins/ipv6.h>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "packet/packet_layers.hpp"
#include "packet/tcp/tracker_state.hpp"
#include "packet/tcp_tracker.hpp"

namespace nfq {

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

tcp_tracker::table::iterator tcp_tracker::add(const flow_key& key, bool client_is_low,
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
  f.key = at->first.with_client(c.client_is_low);
  f.ends[0].sent_end = f.ends[1].acked = client_next;
  f.ends[1].sent_end = f.ends[0].acked = server_next;
  // Without the handshake the windows' scales are unknown: the cap stands in.
  f.ends[0].window = f.ends[1].window = limits_.max_buffer;
  c.last_seen = now;
  established_order_.splice(established_order_.end(), half_open_order_, c.position);
  counters_.half_open.set(static_cast<std::int64_t>(half_open_order_.size()));
  c.syn_data_open = false;  // the matcher's stream for it is now the connection's
}

void tcp_tracker::end_followed(connection& c) {
  followed& f = *c.f;
  if (f.reset) reset_order_.erase(f.reset_position);
  matcher_.forget(f.key);
  if (!c.roles_known) matcher_.forget(f.key.swapped());
  established_order_.erase(c.position);
  c.f.reset();
}

void tcp_tracker::remove(table::iterator at) {
  connection& c = at->second;
  if (c.f) {
    end_followed(c);
  } else {
    if (c.syn_data_open) matcher_.forget(at->first.with_client(c.client_is_low));
    half_open_order_.erase(c.position);
    counters_.half_open.set(static_cast<std::int64_t>(half_open_order_.size()));
  }
  table_.erase(at);
}

void tcp_tracker::expire(std::int64_t now) {
  give_back_rings(now);
  // The table's own counters stay here; the closed lines are the handler's.
  const auto time_out = [this](table::iterator at) {
    if (at->second.f) timed_out_.push_back(at->second.f->key);
    remove(at);
  };
  while (!reset_order_.empty()) {
    const table::iterator at = table_.find(*reset_order_.front());
    if (at->second.f->reset_at + limits_.rst_settle > now) break;
    counters_.rst_ended.add();
    time_out(at);
  }
  while (!half_open_order_.empty()) {
    const table::iterator at = table_.find(*half_open_order_.front());
    if (at->second.last_seen + limits_.half_open_timeout > now) break;
    counters_.half_open_expired.add();
    time_out(at);
  }
  while (!established_order_.empty()) {
    const table::iterator at = table_.find(*established_order_.front());
    if (at->second.last_seen + limits_.idle_timeout > now) break;
    counters_.idle_expired.add();
    time_out(at);
  }
}

void tcp_tracker::reset_pending(connection& c, const flow_key* key, std::int64_t now) {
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

}  // namespace nfq
