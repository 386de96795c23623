// SPDX-License-Identifier: GPL-2.0-or-later
// The packet handler's side of a handover: what a queue holds besides its
// tracker (held fragments, answered here; the cut table and the queue's
// counters, carried).
#include <limits>
#include <string_view>

#include "packet/tcp/handover_state.hpp"
#include "packet/packet_handler.hpp"

namespace nfq {

namespace {

// Each counter of a queue with the name it travels under: its exported name,
// or its family and label value (gauges are the state's, made anew).
template <typename Visit>
void each_counter(queue_counters& c, Visit visit) {
#define COUNTER(field, name, help) visit(std::string_view(name), c.field);
#define GAUGE(field, name, help)
#define FAMILY(family, name, label, help)
#define SERIES(family, field, value) visit(std::string_view(#family ":" value), c.field);
#include "control/queue_counters.inc"
}

}  // namespace

tcp_tracker::handover_count packet_handler::export_state(handover::queue_state& out,
                                                         const tcp_tracker::part_sink& part) {
  // Fail closed: a datagram not yet whole is dropped, its sender sends it again.
  fragments_.expire(std::numeric_limits<std::int64_t>::max());
  drop_given_up(out_);
  const tcp_tracker::handover_count count = tracker_.export_state(out, part);
  matcher_.export_counts(out.rule_counts);
  // From here on the state is the next filter's: a packet that still comes
  // (the queue held it past the grace) is dropped, not matched on a copy
  // that the next filter's would then lag behind.
  handed_over_ = true;
  cuts_.for_each([&out](const flow_key& key, const cut_table::entry& e) {
    out.cuts.push_back({key, e.sender_is_low, e.seq, e.fin_seq, e.expires});
  });
  each_counter(counters_, [&out](std::string_view name, const counter& c) {
    out.counters.push_back({std::string(name), c.get()});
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
  // The counters go on from where the last filter's stood; one this build
  // does not have is left behind.
  for (const handover::counter_record& carried : in.counters) {
    each_counter(counters_, [&carried](std::string_view name, counter& c) {
      if (name == carried.name) c.add(carried.value);
    });
  }
  matcher_.import_counts(in.rule_counts);
  return tracker_.import_state(in);
}

}  // namespace nfq
