// SPDX-License-Identifier: GPL-2.0-or-later
// What the handler tells of the tracker's decisions: the counters of what
// became of a TCP segment, the "[+]" lines of the connections it started
// and ended, the lines of its alerts ("ALERT <token>" and the alert log line)
// and of a block ("BLOCKED <token>" and the block log line). The tracker
// (tcp_tracker.hpp) decides and says what happened in a segment_outcome; the
// lines are written here, in the order it happened: the connections timed
// out on the way, the new connection, the alerts, the block, the
// connection's end. Used by a queue's worker, on that queue's counters.
//
//   const segment_outcome o = tracker.follow(...);
//   report(o, counters);
//   report_timed_out(tracker.tick(now), counters);  // the idle hook
//   const bool accept = m.match(record);
//   report_alerts(record.alerts, "udp", endpoints, counters);
//   if (!accept) report_block(record, "udp", endpoints);
#pragma once

#include <span>
#include <string_view>

#include "control/counters.hpp"
#include "matching/matcher.hpp"
#include "packet/tcp/tcp_tracker.hpp"

namespace nfq {

// `alerts`: those of the segment's record (payload_record::alerts).
void report(const segment_outcome& outcome, std::span<const rule_alert> alerts,
            queue_counters& counters);

// The closed lines, and counts, of followed connections that timed out.
void report_timed_out(std::span<const flow_key> connections, queue_counters& counters);

// The lines of a datagram's alerts, each "ALERT <token>" then its log line
// naming `endpoints`, and their count.
void report_alerts(std::span<const rule_alert> alerts, std::string_view protocol,
                   std::string_view endpoints, queue_counters& counters);

// The lines of a payload the matcher blocked: its "BLOCKED <token>" line
// when a rule matched, then the block log line naming `endpoints`.
void report_block(const payload_record& record, std::string_view protocol,
                  std::string_view endpoints);

}  // namespace nfq
