// SPDX-License-Identifier: GPL-2.0-or-later
#include "metrics/filter_metrics.hpp"

#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>

#include "control/output.hpp"

namespace nfq {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// The series of each queue, one per line of the list that declares
// queue_counters; a family's series share its name, help and label.
struct queue_series {
  const char* name;
  const char* help;
  MetricType type;
  const char* label_name;  // null, or the label that tells apart the series of one family
  const char* label_value;
  // Reads one counter as a double. A plain function pointer is enough because the lambdas of the
  // table capture nothing, and it lets the table be constexpr.
  double (*read)(const queue_counters&);
};

// What the series of a labelled family have in common, kept once so that each SERIES row takes the
// same name, label and help from it.
struct series_family {
  const char* name;
  const char* label_name;
  const char* help;
};

namespace families {
// First pass over the list: FAMILY lines become constants and the other kinds expand to nothing.
// The same macros are defined again below with other bodies and are not undefined here, so this
// relies on the list undefining them at its end.
#define COUNTER(field, name, help)
#define GAUGE(field, name, help)
#define FAMILY(family, name, label, help) constexpr series_family family{name, label, help};
#define SERIES(family, field, value)
#include "control/queue_counters.inc"
}  // namespace families

// The conversion to double is exact up to 2^53; a larger count is rounded.
#define NFQ_READ(field) [](const queue_counters& c) { return static_cast<double>(c.field.get()); }
// Second pass: COUNTER, GAUGE and SERIES lines each become a row, while FAMILY lines add nothing.
// SERIES rows refer to the constants of the first pass, so that pass has to come first.
constexpr queue_series QUEUE_SERIES[] = {
#define COUNTER(field, name, help) \
  {name, help, MetricType::Counter, nullptr, nullptr, NFQ_READ(field)},
#define GAUGE(field, name, help) {name, help, MetricType::Gauge, nullptr, nullptr, NFQ_READ(field)},
#define FAMILY(family, name, label, help)
#define SERIES(family, field, value) \
  {families::family.name,            \
   families::family.help,            \
   MetricType::Counter,              \
   families::family.label_name,      \
   value,                            \
   NFQ_READ(field)},
#include "control/queue_counters.inc"
};
#undef NFQ_READ

// The kernel's counters of each queue.
struct kernel_series {
  const char* name;
  const char* help;
  MetricType type;
  // Which field the series shows, as a pointer to member: one loop can then read each row from the
  // stats of a queue.
  std::uint64_t kernel_queue_stats::*member;
};

constexpr kernel_series KERNEL_SERIES[] = {
    {"nfqfilter_kernel_queue_waiting_packets",
     "Packets waiting in the kernel's queue for a verdict (queue_total).", MetricType::Gauge,
     &kernel_queue_stats::waiting},
    {"nfqfilter_kernel_queue_dropped_total",
     "Packets the kernel dropped because the queue was full (queue_dropped).", MetricType::Counter,
     &kernel_queue_stats::queue_dropped},
    {"nfqfilter_kernel_user_dropped_total",
     "Packets the kernel dropped because the filter's socket buffer was full (user_dropped).",
     MetricType::Counter, &kernel_queue_stats::user_dropped},
};

// Finds the family by name or appends it; the help and type of the first call stay, those of later
// calls are ignored. The reference points into `out`, so it is good only until another family is
// appended, which may move the elements.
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

// The value goes into the member that fits `type`, so `type` has to be the one the family was made
// with.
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

// Samples added under one name gather in one family, even when other families were added in
// between, as happens when the queues are walked one after another.
void add(std::vector<MetricFamily>& out, const char* name, const char* help, MetricType type,
         double value, std::vector<ClientMetric::Label> labels = {}) {
  family(out, name, help, type).metric.push_back(sample(value, type, std::move(labels)));
}

void add_queue_series(std::vector<MetricFamily>& out,
                      const std::vector<queue_metrics_source>& queues) {
  for (const queue_metrics_source& q : queues) {
    const std::string queue = std::to_string(q.number);
    for (const queue_series& row : QUEUE_SERIES) {
      std::vector<ClientMetric::Label> labels{{"queue", queue}};
      if (row.label_name != nullptr) labels.push_back({row.label_name, row.label_value});
      // The counters are read one by one while the workers may go on counting, so the samples of
      // one scrape need not belong to the same instant. `q.counters` is dereferenced unchecked and
      // must not be null.
      add(out, row.name, row.help, row.type, row.read(*q.counters), std::move(labels));
    }
  }
}

// Blocks (or alerts) per rule: one series per queue and rule of the active
// rule set that blocks (or only alerts), so the labels are bounded by it. A
// worker that has not yet taken up the active set still reports what it
// counted for the rules the sets share.
void add_per_rule(MetricFamily& family, const std::vector<queue_metrics_source>& queues,
                  const rule_counters* queue_metrics_source::*counts, const rule_set& active,
                  bool alert_only) {
  for (const queue_metrics_source& q : queues) {
    std::map<std::string, std::uint64_t, std::less<>> counted;
    // A queue without rule counters still gets its series below, all at 0.
    if (q.*counts != nullptr) {
      (q.*counts)->visit([&counted](std::string_view token, std::uint64_t n) {
        counted[std::string(token)] += n;
      });
    }
    std::map<std::string, std::uint64_t, std::less<>> shown;  // by label
    // The views point into the tokens of `active`, which the caller keeps alive for the whole
    // call.
    std::set<std::string_view> tokens;                        // a token named twice is counted once
    for (const direction d : {direction::client, direction::server}) {
      for (const rule& r : active.rules(d)) {
        // The kind is tested first, so a token of the other kind is not marked as seen. The set
        // spans both directions because counts are looked up by token alone: a token in the client
        // and the server rules with a count of 5 shows 5, not 10.
        if (r.decoded.alert_only != alert_only || !tokens.insert(r.token).second) continue;
        const auto found = counted.find(r.token);
        // Different tokens can share a label when their rules have the same id: counts of 3 and 4
        // under id 7 give one series of 7. A rule that has not matched yet is entered with 0, so
        // its series exists before its first match.
        shown[rule_metric_label(r.token, r.decoded.id)] +=
            found == counted.end() ? 0 : found->second;
      }
    }
    // Samples are written after the sums are complete, so a queue has one sample per label;
    // Prometheus does not accept the same series twice in a scrape.
    for (const auto& [label, n] : shown) {
      family.metric.push_back(sample(static_cast<double>(n), MetricType::Counter,
                                     {{"queue", std::to_string(q.number)}, {"rule", label}}));
    }
  }
}

void add_rule_counts(std::vector<MetricFamily>& out,
                     const std::vector<queue_metrics_source>& queues, const rule_set& active) {
  // The family reference stays good throughout the call, since add_per_rule appends to the
  // family's samples and not to `out`. The next family is made after this one is filled.
  add_per_rule(
      family(out, "nfqfilter_rule_blocks_total",
             "Payloads blocked, by the rule that matched (its id, or a hash of its token).",
             MetricType::Counter),
      queues, &queue_metrics_source::blocks, active, false);
  add_per_rule(
      family(out, "nfqfilter_rule_alerts_total",
             "Matches of alert-only rules reported, the data passed, by rule (its id, or a "
             "hash of its token).",
             MetricType::Counter),
      queues, &queue_metrics_source::alerts, active, true);
}

// The kernel's side of each queue; a queue it does not list (not bound any
// more) has no samples, its families stay.
void add_kernel_queue_stats(std::vector<MetricFamily>& out,
                            const std::vector<queue_metrics_source>& queues,
                            const std::string& path) {
  // The families are made before the file is read, so they are present even when it cannot be
  // opened.
  for (const kernel_series& row : KERNEL_SERIES) family(out, row.name, row.help, row.type);
  const auto kernel = read_kernel_queue_stats(path);
  for (const queue_metrics_source& q : queues) {
    const auto found = kernel.find(q.number);
    if (found == kernel.end()) continue;
    for (const kernel_series& row : KERNEL_SERIES) {
      add(out, row.name, row.help, row.type, static_cast<double>(found->second.*row.member),
          {{"queue", std::to_string(q.number)}});
    }
  }
}

// Output lines lost to a reader that fell behind (OUTPUT_BUFFER).
void add_output_drops(std::vector<MetricFamily>& out) {
  const char* help = "Output lines lost because their reader fell behind, by stream and kind.";
  // Two streams with two kinds each give four series of one family, present even at 0.
  for (const bool standard_output : {true, false}) {
    const output_drops lost = output_lines_dropped(standard_output);
    const char* stream = standard_output ? "stdout" : "stderr";
    add(out, "nfqfilter_output_lines_dropped_total", help, MetricType::Counter,
        static_cast<double>(lost.droppable), {{"stream", stream}, {"kind", "droppable"}});
    add(out, "nfqfilter_output_lines_dropped_total", help, MetricType::Counter,
        static_cast<double>(lost.other), {{"stream", stream}, {"kind", "other"}});
  }
}

// The active rule set and its reloads.
void add_rule_set(std::vector<MetricFamily>& out, const active_rules& rules,
                  const rule_set& active) {
  add(out, "nfqfilter_rules_generation",
      "Version of the active rule set: 1 at start, one more per rule set installed.",
      MetricType::Gauge, static_cast<double>(rules.generation()));
  for (const direction d : {direction::client, direction::server}) {
    add(out, "nfqfilter_rules", "Rules of the active rule set, by direction.", MetricType::Gauge,
        static_cast<double>(active.rules(d).size()),
        {{"direction", d == direction::client ? "client" : "server"}});
  }
  add(out, "nfqfilter_rule_reloads_total", "Rule set lines installed.", MetricType::Counter,
      static_cast<double>(rules.reloads_done()));
  add(out, "nfqfilter_rule_reloads_failed_total",
      "Rule set lines refused (the active rule set stayed).", MetricType::Counter,
      static_cast<double>(rules.reloads_failed()));
  add(out, "nfqfilter_rules_compile_duration_seconds",
      "Seconds the last installed rule set took to decode and compile.", MetricType::Gauge,
      rules.last_compile_seconds());
}

}  // namespace

// An id of 0 means the rule has none, and the hash stands in. The two forms cannot collide: a
// 32-bit id has at most 10 digits, a hash has 16.
std::string rule_metric_label(std::string_view token, std::uint32_t id) {
  return id != 0 ? std::to_string(id) : rule_metric_id(token);
}

// The 64-bit FNV-1a hash of the token as 16 hex digits: the same token gives the same label in
// each process. The multiplication wraps modulo 2^64, as the algorithm intends.
std::string rule_metric_id(std::string_view token) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : token) {
    // Without the cast, a byte of 0x80 or more would be sign-extended where char is signed and
    // change the upper bits too, giving another label.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string id(16, '0');
  // Filled from the last digit backwards, four bits at a time, so leading zeros stay: a hash of
  // 0x1f would read 000000000000001f.
  for (int i = 15; i >= 0; --i, hash >>= 4) id[static_cast<std::size_t>(i)] = digits[hash & 0xf];
  return id;
}

// A file that cannot be opened gives an empty map, not an error.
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
    // A line with fewer than seven numbers is skipped; what follows the seventh is not read. The
    // range is checked before the cast below, which would otherwise turn queue 65537 into queue 1.
    if (!(fields >> queue >> portid >> s.waiting >> copy_mode >> copy_range >> s.queue_dropped >>
          s.user_dropped) ||
        queue > 0xffff) {
      continue;
    }
    stats[static_cast<std::uint16_t>(queue)] = s;
  }
  return stats;
}

// The sources are kept and read again at each Collect(), so the counters they point to have to
// outlive this object.
filter_metrics::filter_metrics(const active_rules& rules, std::vector<queue_metrics_source> queues,
                               std::string kernel_stats_path)
    : rules_(rules), queues_(std::move(queues)), kernel_stats_path_(std::move(kernel_stats_path)) {}

std::vector<MetricFamily> filter_metrics::Collect() const {
  std::vector<MetricFamily> out;
  // Taken once for the whole scrape: the per-rule series and the rule totals then describe the
  // same set, and the reference keeps it alive if a reload replaces it meanwhile.
  const std::shared_ptr<const rule_set> active = rules_.get();
  add_queue_series(out, queues_);
  add_rule_counts(out, queues_, *active);
  add_kernel_queue_stats(out, queues_, kernel_stats_path_);
  add_output_drops(out);
  add_rule_set(out, rules_, *active);
  return out;
}

}  // namespace nfq
