// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/tcp/tcp_report.hpp"

#include "control/contract.hpp"
#include "control/output.hpp"
#include "packet/ground/packet_layers.hpp"

namespace nfq {

namespace {

// The counter of a reason (segment_reasons.inc); null for those counted
// elsewhere (a block, by the matcher) or not at all.
counter* reason_counter(segment_reason reason, queue_counters& c) {
  switch (reason) {
    case segment_reason::none:
      return nullptr;
// Each REASON entry of the list becomes a case that returns the address of the counter field it
// names; a BLOCKED entry becomes a case that returns null.
#define REASON(name, field)  \
  case segment_reason::name: \
    return &c.field;
#define BLOCKED(name)        \
  case segment_reason::name: \
    return nullptr;
#include "packet/tcp/segment_reasons.inc"
  }
  return nullptr;
}

// The flags are independent: a segment that is both taken up after a gap and rewritten adds to
// both counters.
void count_events(const segment_events& e, queue_counters& c) {
  if (e.picked_up) c.midstream_pickups.add();
  if (e.syn_data) c.syn_data.add();
  if (e.rewritten) c.passed_bytes_rewritten.add();
  if (e.reanchored) c.midstream_reanchored.add();
  if (e.taken_up) c.fail_open_taken_up.add();
  if (e.confirm_timed_out) c.midstream_confirm_timeouts.add();
  if (e.rst_ignored) c.rst_ignored.add();
  if (e.rst_not_taken) c.rst_not_taken.add();
  if (e.rst_ended) c.rst_ended.add();
  if (e.endpoints_reused) c.endpoints_reused.add();
}

// Takes back the one that report() added to connections_open at the start, so it must run once for
// each connection opened, or that count drifts.
void closed(const flow_key& connection, queue_counters& counters) {
  write_stdout_line(contract::connection_closed_line(stream_identifier(connection)));
  counters.connections_closed.add();
  counters.connections_open.add(-1);
}

void alerted(const rule_alert& alert, std::string_view protocol, std::string_view endpoints,
             queue_counters& counters) {
  write_stdout_line(contract::alert_line(alert.token));
  log_alert(alert.token, protocol, endpoints);
  counters.alerts.add();
}

}  // namespace

void report(const segment_outcome& outcome, std::span<const rule_alert> alerts,
            queue_counters& counters) {
  // Timed-out connections are closed before a start is announced, so if the same endpoints appear
  // in both, the closed line is written ahead of the new one.
  report_timed_out(outcome.timed_out, counters);
  if (outcome.started) {
    write_stdout_line(contract::new_connection_line(stream_identifier(outcome.connection)));
    counters.connections_opened.add();
    counters.connections_open.add(1);
  }
  if (counter* c = reason_counter(outcome.reason, counters)) c->add();
  count_events(outcome.events, counters);
  // Counts segments, not bytes: 1 or 1400 unheld bytes add the same.
  if (outcome.unheld > 0) counters.unheld_data_removed.add();
  // As the rule's reading matched it: a connection whose client is not known
  // is matched both ways.
  for (const rule_alert& a : alerts) alerted(a, "tcp", stream_identifier(a.stream), counters);
  // A matcher_cut has no matched rule to name, so it gets no blocked line on stdout, but it is
  // still logged.
  const bool by_rule = outcome.reason == segment_reason::rule_matched;
  if (by_rule || outcome.reason == segment_reason::matcher_cut) {
    if (by_rule) write_stdout_line(contract::blocked_line(outcome.blocked_rule));
    log_block(outcome.blocked_rule, "tcp", stream_identifier(outcome.connection));
  }
  // Comes last, so the alerts and the block of the segment that ends a connection are written
  // before its closed line.
  if (outcome.ended) closed(outcome.connection, counters);
}

void report_timed_out(std::span<const flow_key> connections, queue_counters& counters) {
  for (const flow_key& connection : connections) closed(connection, counters);
}

// All the alerts share the caller's `endpoints`, unlike in report(), which takes them from each
// alert's own stream.
void report_alerts(std::span<const rule_alert> alerts, std::string_view protocol,
                   std::string_view endpoints, queue_counters& counters) {
  for (const rule_alert& a : alerts) alerted(a, protocol, endpoints, counters);
}

// Touches no counter; without a matched rule the block goes to the log alone, as in report().
void report_block(const payload_record& record, std::string_view protocol,
                  std::string_view endpoints) {
  if (record.rule_matched) write_stdout_line(contract::blocked_line(record.blocked_rule));
  log_block(record.blocked_rule, protocol, endpoints);
}

}  // namespace nfq
