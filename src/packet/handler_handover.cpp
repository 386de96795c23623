// SPDX-License-Identifier: GPL-2.0-or-later
// The packet handler's side of a handover: what a queue holds besides its
// tracker (held fragments, answered here; the cut table, carried).
#include <limits>

#include "packet/tcp/handover_state.hpp"
#include "packet/packet_handler.hpp"

namespace nfq {

tcp_tracker::handover_count packet_handler::export_state(handover::queue_state& out) {
  // Fail closed: a datagram not yet whole is dropped, its sender sends it again.
  fragments_.expire(std::numeric_limits<std::int64_t>::max());
  drop_given_up(out_);
  const tcp_tracker::handover_count count = tracker_.export_state(out);
  cuts_.for_each([&out](const flow_key& key, const cut_table::entry& e) {
    out.cuts.push_back({key, e.sender_is_low, e.seq, e.fin_seq, e.expires});
  });
  return count;
}

tcp_tracker::handover_count packet_handler::import_state(const handover::queue_state& in) {
  const std::int64_t now = settings_.clock();
  for (const handover::cut_record& c : in.cuts) {
    if (c.expires <= now) continue;
    // insert() gives an entry CUT_TIMEOUT from `now`: this one keeps its own end.
    cuts_.insert(c.key, c.sender_is_low, c.seq, c.fin_seq, c.expires - cuts_.timeout());
  }
  return tracker_.import_state(in);
}

}  // namespace nfq
