// SPDX-License-Identifier: GPL-2.0-or-later
// The filter's metrics as Prometheus metric families, built at scrape time.
//
// Nothing here runs per packet: the workers count into their queue's
// counters (control/counters.hpp) and their matcher's blocks per rule, and
// a scrape reads those, the active rule set's statistics and the kernel's
// own counters of each queue (/proc/net/netfilter/nfnetlink_queue, read in
// the filter's network namespace). Made on the main thread once the queues
// run; `Collect` runs on the metrics server's threads.
//
//   auto metrics = std::make_shared<filter_metrics>(active, queues);
//   server.serve(metrics);
//   std::string text = prometheus::TextSerializer().Serialize(metrics->Collect());
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "control/counters.hpp"
#include "rules/active_rules.hpp"

namespace nfq {

// One queue as the metrics see it; the counters belong to its worker and
// must outlive the filter_metrics.
struct queue_metrics_source {
  std::uint16_t number = 0;
  const queue_counters* counters = nullptr;
  const rule_counters* blocks = nullptr;  // null: no blocks per rule for this queue
  const rule_counters* alerts = nullptr;  // null: no alerts per rule for this queue
};

// One line of /proc/net/netfilter/nfnetlink_queue.
struct kernel_queue_stats {
  std::uint64_t waiting = 0;        // queue_total: packets waiting for a verdict now
  std::uint64_t queue_dropped = 0;  // dropped by the kernel: the queue was full
  std::uint64_t user_dropped = 0;   // dropped by the kernel: the netlink socket's buffer was full
};

// The kernel's counters per queue number, from a file in that format;
// empty when it cannot be read. Lines that do not parse are skipped.
std::map<std::uint16_t, kernel_queue_stats> read_kernel_queue_stats(const std::string& path);

// The `rule` label of a rule's series: 16 hex digits of the 64-bit FNV-1a
// hash of its token. Stable across restarts and reloads, and it shows nothing
// of the pattern to whoever can scrape (a pattern guessed can be confirmed
// by hashing it, so the endpoint still belongs on loopback).
std::string rule_metric_id(std::string_view token);
// The `rule` label of a rule's series: its id in decimal when its token
// carries one (`1001`, which says what the rule is to whoever wrote it and
// stays when the rule file is edited), else rule_metric_id of its token.
std::string rule_metric_label(std::string_view token, std::uint32_t id);

inline constexpr const char* KERNEL_QUEUE_STATS = "/proc/net/netfilter/nfnetlink_queue";

class filter_metrics final : public prometheus::Collectable {
 public:
  filter_metrics(const active_rules& rules, std::vector<queue_metrics_source> queues,
                 std::string kernel_stats_path = KERNEL_QUEUE_STATS);

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const active_rules& rules_;
  std::vector<queue_metrics_source> queues_;
  std::string kernel_stats_path_;
};

}  // namespace nfq
