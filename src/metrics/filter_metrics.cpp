// SPDX-License-Identifier: GPL-2.0-or-later
#include "metrics/filter_metrics.hpp"

#include <fstream>
#include <sstream>
#include <string_view>
#include <utility>

#include "control/output.hpp"

namespace nfq {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The per-queue counters and their exported names; a new counter of
// queue_counters is exported by adding its row here.
struct counter_row {
  const char* name;
  const char* help;
  counter queue_counters::*member;
  const char* label_name = nullptr;  // several rows may share one family, told apart by a label
  const char* label_value = nullptr;
};

const counter_row COUNTER_ROWS[] = {
    {"nfqfilter_received_packets_total", "Packets received from the queue.",
     &queue_counters::packets_received},
    {"nfqfilter_received_bytes_total", "Bytes of the packets received (their full length).",
     &queue_counters::bytes_received},
    {"nfqfilter_verdicts_total", "Verdicts given, by kind.", &queue_counters::verdicts_accepted,
     "verdict", "accepted"},
    {"nfqfilter_verdicts_total", "Verdicts given, by kind.", &queue_counters::verdicts_dropped,
     "verdict", "dropped"},
    {"nfqfilter_verdicts_total", "Verdicts given, by kind.", &queue_counters::verdicts_rewritten,
     "verdict", "rewritten"},
    {"nfqfilter_malformed_packets_total", "Packets that could not be read, accepted unchanged.",
     &queue_counters::malformed_packets},
    {"nfqfilter_truncated_packets_dropped_total",
     "Packets longer than the kernel's copy that were dropped.",
     &queue_counters::truncated_packets_dropped},
    {"nfqfilter_truncated_segments_trimmed_total",
     "TCP segments longer than the kernel's copy handed back trimmed.",
     &queue_counters::truncated_segments_trimmed},
    {"nfqfilter_mss_clamped_total", "SYNs whose MSS option was lowered.",
     &queue_counters::mss_clamped},
    {"nfqfilter_cut_segments_dropped_total", "Data segments of cut connections dropped.",
     &queue_counters::cut_segments_dropped},
    {"nfqfilter_cuts_repeated_total", "Cut segments sent again and cut again.",
     &queue_counters::cuts_repeated},
    {"nfqfilter_cut_table_evictions_total", "Cut connections forgotten because the table was full.",
     &queue_counters::cut_table_evictions},
    {"nfqfilter_tcp_segments_discarded_total",
     "TCP segments dropped because their receiver would discard them, by reason.",
     &queue_counters::bad_checksum_dropped, "reason", "bad_checksum"},
    {"nfqfilter_tcp_segments_discarded_total",
     "TCP segments dropped because their receiver would discard them, by reason.",
     &queue_counters::old_timestamp_dropped, "reason", "old_timestamp"},
    {"nfqfilter_tcp_segments_discarded_total",
     "TCP segments dropped because their receiver would discard them, by reason.",
     &queue_counters::bad_ack_dropped, "reason", "bad_ack"},
    {"nfqfilter_tcp_segments_discarded_total",
     "TCP segments dropped because their receiver would discard them, by reason.",
     &queue_counters::beyond_window_dropped, "reason", "beyond_window"},
    {"nfqfilter_tcp_segments_discarded_total",
     "TCP segments dropped because their receiver would discard them, by reason.",
     &queue_counters::unacked_data_dropped, "reason", "no_ack"},
    {"nfqfilter_tcp_connections_opened_total", "TCP connections followed from their start.",
     &queue_counters::connections_opened},
    {"nfqfilter_tcp_connections_closed_total", "Followed TCP connections that ended.",
     &queue_counters::connections_closed},
    {"nfqfilter_tcp_midstream_pickups_total",
     "TCP connections first seen without their handshake and followed from there.",
     &queue_counters::midstream_pickups},
    {"nfqfilter_tcp_half_open_ended_total", "Half-open TCP connections forgotten, by cause.",
     &queue_counters::half_open_evicted, "cause", "evicted"},
    {"nfqfilter_tcp_half_open_ended_total", "Half-open TCP connections forgotten, by cause.",
     &queue_counters::half_open_expired, "cause", "timed_out"},
    {"nfqfilter_tcp_idle_expired_total",
     "Followed TCP connections ended after TCP_IDLE_TIMEOUT without a segment.",
     &queue_counters::idle_expired},
    {"nfqfilter_tcp_refused_total",
     "Segments of new TCP connections dropped because the connection table was full, by kind.",
     &queue_counters::syn_refused, "segment", "syn"},
    {"nfqfilter_tcp_refused_total",
     "Segments of new TCP connections dropped because the connection table was full, by kind.",
     &queue_counters::midstream_refused, "segment", "midstream_data"},
    {"nfqfilter_tcp_buffer_overflow_cuts_total",
     "TCP connections cut for more out-of-order data than their receiver holds.",
     &queue_counters::buffer_overflow_cuts},
    {"nfqfilter_tcp_inconsistent_data_cuts_total",
     "TCP connections cut for held out-of-order data sent again with other bytes.",
     &queue_counters::inconsistent_data_cuts},
    {"nfqfilter_tcp_rst_ignored_total",
     "RSTs passed without ending following (the receiver ignores them).",
     &queue_counters::rst_ignored},
    {"nfqfilter_tcp_urgent_cleared_total", "TCP segments whose urgent flag or pointer was cleared.",
     &queue_counters::urgent_cleared},
    {"nfqfilter_tcp_syn_data_total", "SYNs carrying data (TCP Fast Open), matched.",
     &queue_counters::syn_data},
    {"nfqfilter_tcp_endpoints_reused_total",
     "TCP connections ended by a confirmed new connection on their endpoints.",
     &queue_counters::endpoints_reused},
    {"nfqfilter_fragments_held_total", "IP fragments held until their datagram was whole.",
     &queue_counters::fragments_held},
    {"nfqfilter_fragment_datagrams_total", "Fragmented IP datagrams, by outcome.",
     &queue_counters::fragment_datagrams_reassembled, "outcome", "reassembled"},
    {"nfqfilter_fragment_datagrams_total", "Fragmented IP datagrams, by outcome.",
     &queue_counters::fragment_datagrams_overlapping, "outcome", "overlapping"},
    {"nfqfilter_fragment_datagrams_total", "Fragmented IP datagrams, by outcome.",
     &queue_counters::fragment_datagrams_timed_out, "outcome", "timed_out"},
    {"nfqfilter_fragment_datagrams_total", "Fragmented IP datagrams, by outcome.",
     &queue_counters::fragment_datagrams_evicted, "outcome", "evicted"},
    {"nfqfilter_fragment_datagrams_total", "Fragmented IP datagrams, by outcome.",
     &queue_counters::fragment_datagrams_invalid, "outcome", "invalid"},
    {"nfqfilter_tcp_cuts_sent_total",
     "Cut segments (FIN|ACK) sent from the filter's own raw socket, the packets they replace dropped.",
     &queue_counters::cuts_sent},
    {"nfqfilter_tcp_cut_sends_failed_total",
     "Cut segments the raw socket could not send (the packets they replace stay dropped).",
     &queue_counters::cut_sends_failed},
    {"nfqfilter_reload_split_blocks_total",
     "Blocks found by the stream matcher of an older rule set: a match begun before a reload.",
     &queue_counters::reload_split_blocks},
    {"nfqfilter_reload_limit_total",
     "Connections that needed an older rule set given up at RELOAD_KEPT_RULE_SETS, by action.",
     &queue_counters::reload_limit_cuts, "action", "cut"},
    {"nfqfilter_reload_limit_total",
     "Connections that needed an older rule set given up at RELOAD_KEPT_RULE_SETS, by action.",
     &queue_counters::reload_limit_given_up, "action", "given_up"},
    {"nfqfilter_ip_packets_discarded_total",
     "IP packets and fragments dropped because their receiver would discard them, by reason.",
     &queue_counters::ip_option_dropped, "reason", "option"},
    {"nfqfilter_ip_packets_discarded_total",
     "IP packets and fragments dropped because their receiver would discard them, by reason.",
     &queue_counters::ip_routing_dropped, "reason", "routing_header"},
    {"nfqfilter_ip_packets_discarded_total",
     "IP packets and fragments dropped because their receiver would discard them, by reason.",
     &queue_counters::ip_header_dropped, "reason", "extension_headers"},
    {"nfqfilter_fragments_after_release_dropped_total",
     "Fragments dropped because their datagram was already reassembled and released.",
     &queue_counters::fragment_after_release_dropped},
    {"nfqfilter_fragment_released_forgotten_total",
     "Released datagrams' identities forgotten before their time-out to make room at FRAG_MAX_BYTES.",
     &queue_counters::fragment_released_forgotten},
    {"nfqfilter_tcp_midstream_unconfirmed_dropped_total",
     "Data of picked-up TCP connections dropped until its receiver confirmed where it stands.",
     &queue_counters::midstream_unconfirmed_dropped},
    {"nfqfilter_tcp_midstream_reanchored_total",
     "Picked-up TCP streams moved to where their receiver's acknowledgement says it stands.",
     &queue_counters::midstream_reanchored},
    {"nfqfilter_tcp_midstream_confirm_timeouts_total",
     "Picked-up TCP streams followed from their first data after TCP_PICKUP_CONFIRM_TIMEOUT "
     "without a segment from their receiver.",
     &queue_counters::midstream_confirm_timeouts},
    {"nfqfilter_tcp_passed_bytes_rewritten_total",
     "TCP segments whose data was made the bytes that passed first.",
     &queue_counters::passed_bytes_rewritten},
    {"nfqfilter_tcp_passed_bytes_cuts_total",
     "TCP connections cut for data sent again with other bytes in a packet that cannot be rewritten.",
     &queue_counters::passed_bytes_cuts},
    {"nfqfilter_tcp_unacked_full_dropped_total",
     "TCP segments dropped for want of room to keep their data until acknowledged.",
     &queue_counters::unacked_full_dropped},
    {"nfqfilter_tcp_rst_not_taken_total",
     "RSTs after which the connection went on (the receiver did not take them).",
     &queue_counters::rst_not_taken},
    {"nfqfilter_tcp_rst_ended_total", "Followed TCP connections that ended with a RST.",
     &queue_counters::rst_ended},
    {"nfqfilter_tcp_fail_open_taken_up_total",
     "TCP streams taken up where the receiver stood after the kernel passed data uninspected.",
     &queue_counters::fail_open_taken_up},
    {"nfqfilter_aggregates_received_total", "GSO aggregates queued whole (QUEUE_GSO=1).",
     &queue_counters::aggregates_received},
    {"nfqfilter_aggregates_dropped_total",
     "GSO aggregates dropped as they cannot be inspected or rewritten where queued, by reason.",
     &queue_counters::aggregates_udp_dropped, "reason", "udp"},
    {"nfqfilter_aggregates_dropped_total",
     "GSO aggregates dropped as they cannot be inspected or rewritten where queued, by reason.",
     &queue_counters::aggregates_truncated_dropped, "reason", "longer_than_copy"},
    {"nfqfilter_aggregates_dropped_total",
     "GSO aggregates dropped as they cannot be inspected or rewritten where queued, by reason.",
     &queue_counters::aggregates_rewrite_dropped, "reason", "rewrite"},
    {"nfqfilter_tcp_unheld_data_removed_total",
     "TCP segments sent on without data from before the bytes the filter holds (acknowledged "
     "by their receiver, or sent before following began).",
     &queue_counters::unheld_data_removed},
};

// Gauges of one queue.
struct gauge_row {
  const char* name;
  const char* help;
  gauge queue_counters::*member;
};

const gauge_row GAUGE_ROWS[] = {
    {"nfqfilter_tcp_connections", "TCP connections followed now.", &queue_counters::connections_open},
    {"nfqfilter_tcp_half_open_connections", "TCP connections whose handshake is not complete.",
     &queue_counters::half_open},
    {"nfqfilter_fragment_bytes_held", "Bytes of IP fragments held now.",
     &queue_counters::fragment_bytes_held},
    {"nfqfilter_reload_kept_streams",
     "Stream matchers of older rule sets kept for connections open across a reload.",
     &queue_counters::reload_kept_streams},
    {"nfqfilter_tcp_unacked_bytes",
     "Bytes held of TCP data that passed and is not acknowledged yet (TCP_UNACKED_BUDGET).",
     &queue_counters::unacked_bytes},
};

MetricFamily& family(std::vector<MetricFamily>& out, std::string_view name, const char* help,
                     MetricType type) {
  for (MetricFamily& f : out) {
    if (f.name == name) return f;
  }
  MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  out.push_back(std::move(f));
  return out.back();
}

ClientMetric sample(double value, MetricType type, std::vector<ClientMetric::Label> labels) {
  ClientMetric m;
  m.label = std::move(labels);
  if (type == MetricType::Counter) {
    m.counter.value = value;
  } else {
    m.gauge.value = value;
  }
  return m;
}

void add(std::vector<MetricFamily>& out, const char* name, const char* help, MetricType type,
         double value, std::vector<ClientMetric::Label> labels = {}) {
  family(out, name, help, type).metric.push_back(sample(value, type, std::move(labels)));
}

}  // namespace

std::map<std::uint16_t, kernel_queue_stats> read_kernel_queue_stats(const std::string& path) {
  // queue_number peer_portid queue_total copy_mode copy_range queue_dropped
  // user_dropped id_sequence 1
  std::map<std::uint16_t, kernel_queue_stats> stats;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned long queue = 0;
    std::uint64_t portid = 0, copy_mode = 0, copy_range = 0;
    kernel_queue_stats s;
    if (!(fields >> queue >> portid >> s.waiting >> copy_mode >> copy_range >> s.queue_dropped >>
          s.user_dropped) ||
        queue > 0xffff) {
      continue;
    }
    stats[static_cast<std::uint16_t>(queue)] = s;
  }
  return stats;
}

filter_metrics::filter_metrics(const active_rules& rules, std::vector<queue_metrics_source> queues,
                               std::string kernel_stats_path)
    : rules_(rules), queues_(std::move(queues)), kernel_stats_path_(std::move(kernel_stats_path)) {}

std::vector<MetricFamily> filter_metrics::Collect() const {
  std::vector<MetricFamily> out;
  const std::shared_ptr<const rule_set> active = rules_.get();

  for (const queue_metrics_source& q : queues_) {
    const std::string queue = std::to_string(q.number);
    for (const counter_row& row : COUNTER_ROWS) {
      std::vector<ClientMetric::Label> labels{{"queue", queue}};
      if (row.label_name != nullptr) labels.push_back({row.label_name, row.label_value});
      add(out, row.name, row.help, MetricType::Counter,
          static_cast<double>((q.counters->*row.member).get()), std::move(labels));
    }
    for (const gauge_row& row : GAUGE_ROWS) {
      add(out, row.name, row.help, MetricType::Gauge,
          static_cast<double>((q.counters->*row.member).get()), {{"queue", queue}});
    }
  }

  // Blocks per rule: one series per queue and rule of the active rule set (so
  // the labels are bounded by it). A worker that has not yet taken up the
  // active set still reports what it counted for the rules the sets share.
  MetricFamily& blocks = family(out, "nfqfilter_rule_blocks_total",
                                "Payloads blocked, by the rule token that matched.",
                                MetricType::Counter);
  for (const queue_metrics_source& q : queues_) {
    std::map<std::string, std::uint64_t, std::less<>> counted;
    if (q.blocks != nullptr) {
      q.blocks->visit([&counted](std::string_view token, std::uint64_t n) {
        counted[std::string(token)] += n;
      });
    }
    std::map<std::string, std::uint64_t, std::less<>> shown;
    for (const direction d : {direction::client, direction::server}) {
      for (const rule& r : active->rules(d)) {
        const auto found = counted.find(r.token);
        shown.emplace(r.token, found == counted.end() ? 0 : found->second);
      }
    }
    for (const auto& [token, n] : shown) {
      blocks.metric.push_back(sample(static_cast<double>(n), MetricType::Counter,
                                     {{"queue", std::to_string(q.number)}, {"rule", token}}));
    }
  }

  // The kernel's side of each queue; a queue it does not list (not bound
  // any more) has no samples.
  const auto kernel = read_kernel_queue_stats(kernel_stats_path_);
  const char* waiting_help = "Packets waiting in the kernel's queue for a verdict (queue_total).";
  const char* queue_dropped_help =
      "Packets the kernel dropped because the queue was full (queue_dropped).";
  const char* user_dropped_help =
      "Packets the kernel dropped because the filter's socket buffer was full (user_dropped).";
  family(out, "nfqfilter_kernel_queue_waiting_packets", waiting_help, MetricType::Gauge);
  family(out, "nfqfilter_kernel_queue_dropped_total", queue_dropped_help, MetricType::Counter);
  family(out, "nfqfilter_kernel_user_dropped_total", user_dropped_help, MetricType::Counter);
  for (const queue_metrics_source& q : queues_) {
    const auto found = kernel.find(q.number);
    if (found == kernel.end()) continue;
    const std::string queue = std::to_string(q.number);
    add(out, "nfqfilter_kernel_queue_waiting_packets", waiting_help, MetricType::Gauge,
        static_cast<double>(found->second.waiting), {{"queue", queue}});
    add(out, "nfqfilter_kernel_queue_dropped_total", queue_dropped_help, MetricType::Counter,
        static_cast<double>(found->second.queue_dropped), {{"queue", queue}});
    add(out, "nfqfilter_kernel_user_dropped_total", user_dropped_help, MetricType::Counter,
        static_cast<double>(found->second.user_dropped), {{"queue", queue}});
  }

  // Output lines lost to a reader that fell behind (OUTPUT_BUFFER).
  const char* lost_help = "Output lines lost because their reader fell behind, by stream and kind.";
  for (const bool standard_output : {true, false}) {
    const output_drops lost = output_lines_dropped(standard_output);
    const char* stream = standard_output ? "stdout" : "stderr";
    add(out, "nfqfilter_output_lines_dropped_total", lost_help, MetricType::Counter,
        static_cast<double>(lost.droppable), {{"stream", stream}, {"kind", "droppable"}});
    add(out, "nfqfilter_output_lines_dropped_total", lost_help, MetricType::Counter,
        static_cast<double>(lost.other), {{"stream", stream}, {"kind", "other"}});
  }

  // The active rule set and its reloads.
  add(out, "nfqfilter_rules_generation",
      "Version of the active rule set: 1 at start, one more per rule set installed.",
      MetricType::Gauge, static_cast<double>(rules_.generation()));
  for (const direction d : {direction::client, direction::server}) {
    add(out, "nfqfilter_rules", "Rules of the active rule set, by direction.", MetricType::Gauge,
        static_cast<double>(active->rules(d).size()),
        {{"direction", d == direction::client ? "client" : "server"}});
  }
  add(out, "nfqfilter_rule_reloads_total", "Rule set lines installed.", MetricType::Counter,
      static_cast<double>(rules_.reloads_done()));
  add(out, "nfqfilter_rule_reloads_failed_total",
      "Rule set lines refused (the active rule set stayed).", MetricType::Counter,
      static_cast<double>(rules_.reloads_failed()));
  add(out, "nfqfilter_rules_compile_duration_seconds",
      "Seconds the last installed rule set took to decode and compile.", MetricType::Gauge,
      rules_.last_compile_seconds());
  return out;
}

}  // namespace nfq
