// SPDX-License-Identifier: GPL-2.0-or-later
// The tracker's side of its table's entries (connection_table.hpp keeps
// their lists and clocks): a new entry, the start of following one, letting
// go of what one holds, what the table's own removals mean (counters,
// closed lines due), and the rings of passed bytes kept empty for a while.
#include <tins/ip.h>
#include <tins/ipv6.h>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "packet/tcp/tracker_state.hpp"
#include "packet/tcp/tcp_tracker.hpp"

namespace nfq {

tcp_tracker::entry& tcp_tracker::add(const flow_key& key, bool client_is_low, std::int64_t now) {
  entry& at = table_.add(key, now);
  at.second.client_is_low = client_is_low;
  return at;
}

void tcp_tracker::establish(entry& at, const tcp_segment& seg, std::uint32_t client_next,
                            std::uint32_t server_next) {
  connection& c = at.second;
  c.f = std::make_unique<followed>(at, client_next, server_next, budget_);
  followed& f = *c.f;
  f.ends[0].passed.start(client_next);
  f.ends[1].passed.start(server_next);
  f.ends[0].sent_end = f.ends[1].acked = client_next;
  f.ends[1].sent_end = f.ends[0].acked = server_next;
  // Without the handshake the windows' scales are unknown: the cap stands in.
  f.ends[0].window = f.ends[1].window = limits_.max_buffer;
  table_.established(at, seg.now);
  c.syn_data_open = false;  // the matcher's stream for it is now the connection's
}

void tcp_tracker::release(entry& at) {
  connection& c = at.second;
  if (c.f) {
    matcher_.forget(c.f->key(), c.f->slot);
    if (!c.roles_known) matcher_.forget(c.f->key().swapped());
    c.f.reset();
  } else if (c.syn_data_open) {
    matcher_.forget(at.first.with_client(c.client_is_low));
  }
}

void tcp_tracker::remove(entry& at) {
  release(at);
  table_.remove(at);
}

void tcp_tracker::gone(entry& at, connection_table::removal why) {
  using removal = connection_table::removal;
  switch (why) {
    case removal::rst_settled:
      counters_.rst_ended.add();
      break;
    case removal::half_open_expired:
      counters_.half_open_expired.add();
      break;
    case removal::idle_expired:
      counters_.idle_expired.add();
      break;
    case removal::half_open_evicted:
      counters_.half_open_evicted.add();
      log_warning_limited(contract::where::tcp_tracker,
                          contract::text::half_open_evicted(limits_.max_connections));
      break;
  }
  // Its end was not seen: a receiver may still hold it (a RST it dropped, a
  // peer gone quiet), and a new connection on the endpoints must not
  // continue its stream there.
  const connection& c = at.second;
  if (c.f && (why == removal::rst_settled || why == removal::idle_expired)) {
    remember_ended(at.first, positions(c));
  } else if (c.old.any()) {
    remember_ended(at.first, c.old);  // a new connection that never completed
  }
  // The table's own counters stay here; the closed lines are the handler's.
  if (at.second.f) timed_out_.push_back(at.second.f->key());
  release(at);
}

void tcp_tracker::remember_ended(const flow_key& key, const old_receivers& old) {
  if (!old.any()) return;
  ended_connections::forgotten lost = ended_.remember(key, old);
  if (!lost) return;
  counters_.ended_forgotten.add();
  if (!limits_.pickup) to_reset_.push_back(*lost);
  log_warning_limited(contract::where::tcp_tracker,
                      contract::text::ended_forgotten(limits_.ended_memory));
}

void tcp_tracker::expire(std::int64_t now) {
  give_back_rings(now);
  table_.expire(now);
}

void tcp_tracker::give_back_rings(std::int64_t now) {
  while (!kept_rings_.empty() && (now < 0 || kept_rings_.front().since < now)) {
    const kept_ring k = kept_rings_.front();
    kept_rings_.pop_front();
    entry* at = table_.find(k.key);
    if (at == nullptr || !at->second.f) continue;
    passed_bytes& passed = at->second.f->end(k.client_end).passed;
    if (!passed.listed()) continue;  // a ring of a later connection on the endpoints
    passed.listed(false);
    passed.release_if_empty();  // one in use again is listed when it empties next
  }
}

}  // namespace nfq
