// SPDX-License-Identifier: GPL-2.0-or-later
// The exposition of the filter's metrics for counters set by hand: names,
// labels and values; every counter of the list that declares them exported
// once, as its own series; one HELP and TYPE per family, no series twice;
// blocks per rule as the matcher counts them, across reloads and with a rule
// named twice; the kernel's queue counters read from a file in /proc's
// format; and which METRICS_ADDR values are taken.
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "matching/hyperscan_matcher.hpp"
#include "metrics/filter_metrics.hpp"
#include "metrics/metrics_server.hpp"
#include "support/rule_tokens.hpp"

namespace {

using nfq::active_rules;
using nfq::direction;
using nfq::filter_metrics;
using nfq::queue_counters;
using nfq::rule_set;
using nfq::test::rule_token;

std::set<std::string> sample_lines(const filter_metrics& metrics) {
  std::istringstream text(prometheus::TextSerializer().Serialize(metrics.Collect()));
  std::set<std::string> lines;
  for (std::string line; std::getline(text, line);) {
    if (!line.empty() && line[0] != '#') lines.insert(line);
  }
  return lines;
}

std::vector<std::string> lines_of(const std::set<std::string>& lines, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    const bool named = l.compare(0, name.size(), name) == 0 && l.size() > name.size() &&
                       (l[name.size()] == '{' || l[name.size()] == ' ');
    if (named) {
      out.push_back(l);
    }
  }
  return out;
}

// A file in the format of /proc/net/netfilter/nfnetlink_queue, removed with the fixture.
class KernelStatsFile {
 public:
  explicit KernelStatsFile(const std::string& text) {
    char name[] = "/tmp/nfq-kernel-stats-XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp");
    close(fd);
    path_ = name;
    std::ofstream(path_) << text;
  }
  ~KernelStatsFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

nfq::payload_record datagram(std::string_view payload) {  // a view: the caller keeps the bytes
  return nfq::payload_record{payload, nfq::flow_key{}, direction::client, false};
}

TEST(FilterMetrics, ExportsEachQueuesCountersWithItsLabel) {
  active_rules active(std::make_shared<const rule_set>(true));
  queue_counters first, second;
  first.packets_received.add(3);
  first.bytes_received.add(300);
  first.verdicts_accepted.add(2);
  first.verdicts_dropped.add();
  second.verdicts_rewritten.add(5);
  second.malformed_packets.add(7);
  second.connections_opened.add(4);
  second.connections_closed.add(1);
  second.connections_open.add(3);
  second.half_open.set(6);
  second.fragment_datagrams_timed_out.add(2);
  second.bad_checksum_dropped.add(8);
  const KernelStatsFile kernel(
      // queue portid waiting mode range queue_dropped user_dropped id 1
      "  1000  12345     2 2 65531    10    20   99 1\n"
      "  1001  12346     0 2 65531     0     5  100 1\n"
      "  2000  1         9 2 65531     9     9    9 1\n"  // another process's queue
      "garbage\n");
  const filter_metrics metrics(active, {{1000, &first, nullptr}, {1001, &second, nullptr}},
                               kernel.path());
  const auto lines = sample_lines(metrics);
  for (const char* want : {
           R"(nfqfilter_received_packets_total{queue="1000"} 3)",
           R"(nfqfilter_received_bytes_total{queue="1000"} 300)",
           R"(nfqfilter_verdicts_total{queue="1000",verdict="accepted"} 2)",
           R"(nfqfilter_verdicts_total{queue="1000",verdict="dropped"} 1)",
           R"(nfqfilter_verdicts_total{queue="1000",verdict="rewritten"} 0)",
           R"(nfqfilter_verdicts_total{queue="1001",verdict="rewritten"} 5)",
           R"(nfqfilter_malformed_packets_total{queue="1001"} 7)",
           R"(nfqfilter_tcp_connections_opened_total{queue="1001"} 4)",
           R"(nfqfilter_tcp_connections_closed_total{queue="1001"} 1)",
           R"(nfqfilter_tcp_connections{queue="1001"} 3)",
           R"(nfqfilter_tcp_half_open_connections{queue="1001"} 6)",
           R"(nfqfilter_fragment_datagrams_total{queue="1001",outcome="timed_out"} 2)",
           R"(nfqfilter_fragment_datagrams_total{queue="1001",outcome="evicted"} 0)",
           R"(nfqfilter_tcp_segments_discarded_total{queue="1001",reason="bad_checksum"} 8)",
           R"(nfqfilter_kernel_queue_waiting_packets{queue="1000"} 2)",
           R"(nfqfilter_kernel_queue_dropped_total{queue="1000"} 10)",
           R"(nfqfilter_kernel_user_dropped_total{queue="1000"} 20)",
           R"(nfqfilter_kernel_user_dropped_total{queue="1001"} 5)",
           R"(nfqfilter_rules_generation 1)",
           R"(nfqfilter_rules{direction="client"} 0)",
           R"(nfqfilter_rule_reloads_total 0)",
       }) {
    EXPECT_EQ(lines.count(want), 1u) << want;
  }
  // Only our queues' kernel lines.
  EXPECT_EQ(lines_of(lines, "nfqfilter_kernel_queue_dropped_total").size(), 2u);
  // No rules, no series of blocks per rule.
  EXPECT_TRUE(lines_of(lines, "nfqfilter_rule_blocks_total").empty());
}

TEST(FilterMetrics, ExportsEveryDeclaredCounterOnceAsItsOwnSeries) {
  // Each field of the list gets a value of its own, so a series that reads
  // another field, a field exported twice or not at all, or two lines that
  // name one series show.
  queue_counters counters;
  std::map<std::string, std::string> want;  // series, value
  int next = 0;
  const auto expect = [&](const std::string& series) {
    EXPECT_TRUE(want.emplace(series, std::to_string(next)).second)
        << "two lines of the list name " << series;
  };
#define COUNTER(field, name, help) \
  counters.field.add(++next);      \
  expect(std::string(name) + R"({queue="7"})");
#define GAUGE(field, name, help) \
  counters.field.set(++next);    \
  expect(std::string(name) + R"({queue="7"})");
#define FAMILY(family, name, label, help) \
  const std::string family = std::string(name) + R"({queue="7",)" + label + "=\"";
#define SERIES(family, field, value) \
  counters.field.add(++next);        \
  expect(family + value + "\"}");
#include "control/queue_counters.inc"

  active_rules active(std::make_shared<const rule_set>(true));
  const filter_metrics metrics(active, {{7, &counters, nullptr}}, "/nonexistent");
  std::map<std::string, std::string> exported;
  for (const std::string& line : sample_lines(metrics)) {
    if (line.find(R"(queue="7")") == std::string::npos) continue;
    const std::size_t space = line.rfind(' ');
    EXPECT_TRUE(exported.emplace(line.substr(0, space), line.substr(space + 1)).second)
        << "exported twice: " << line;
  }
  EXPECT_EQ(exported, want);
}

TEST(FilterMetrics, EachFamilyHasOneHelpOneTypeAndOneLabelSetAndNoSeriesTwice) {
  const std::string evil = rule_token('C', "evil"), server = rule_token('S', "srv");
  active_rules active(std::make_shared<const rule_set>(false));
  active.replace({evil, server, nfq::test::alert_token('C', "odd")});
  nfq::hyperscan_matcher matcher(active);
  queue_counters first, second;
  const KernelStatsFile kernel(
      "  1000  12345     2 2 65531    10    20   99 1\n"
      "  1001  12346     0 2 65531     0     5  100 1\n");
  const filter_metrics metrics(
      active, {{1000, &first, &matcher.blocks(), &matcher.alerts()}, {1001, &second, nullptr}},
      kernel.path());
  std::istringstream text(prometheus::TextSerializer().Serialize(metrics.Collect()));

  const std::regex help_line(R"(# HELP (nfqfilter_\w+) (.+))"), type_line(R"(# TYPE (\w+) (\w+))"),
      sample_line(R"((\w+)(\{.*\})? \S+)"), label_name(R"((\w+)=")");
  std::map<std::string, int> helps;
  std::map<std::string, std::string> types;
  std::map<std::string, std::string> label_names;  // of a family's first series
  std::set<std::string> series;
  for (std::string line; std::getline(text, line);) {
    std::smatch m;
    if (std::regex_match(line, m, help_line)) {
      ++helps[m[1]];
    } else if (std::regex_match(line, m, type_line)) {
      EXPECT_TRUE(types.emplace(m[1], m[2]).second) << "TYPE twice: " << line;
    } else if (std::regex_match(line, m, sample_line)) {
      const std::string name = m[1], labels = m[2];
      EXPECT_EQ(types.count(name), 1u) << "a series before its family's TYPE: " << line;
      EXPECT_TRUE(series.insert(name + labels).second) << "a series twice: " << line;
      std::string names;
      for (std::sregex_iterator l(labels.begin(), labels.end(), label_name), end; l != end; ++l) {
        names += (*l)[1].str() + ",";
      }
      const auto kept = label_names.emplace(name, names).first;
      EXPECT_EQ(kept->second, names) << "a family with series of other labels: " << line;
    } else {
      ADD_FAILURE() << "not an exposition line (or a HELP without text): " << line;
    }
  }
  EXPECT_EQ(helps.size(), types.size()) << "a HELP without TYPE";
  for (const auto& [name, type] : types) {
    EXPECT_EQ(helps[name], 1) << name;
    // With rules and the kernel's file given every family has series, so each was checked.
    EXPECT_EQ(label_names.count(name), 1u) << "no series: " << name;
    // Prometheus' naming: counters end in _total, and nothing else does.
    const bool total = name.size() > 6 && name.compare(name.size() - 6, 6, "_total") == 0;
    EXPECT_EQ(total, type == "counter") << name << " is a " << type;
  }
}

TEST(FilterMetrics, KernelCountersAreLeftOutWhenTheFileCannotBeRead) {
  active_rules active(std::make_shared<const rule_set>(true));
  queue_counters counters;
  const filter_metrics metrics(active, {{1000, &counters, nullptr}},
                               "/nonexistent/nfnetlink_queue");
  const auto lines = sample_lines(metrics);
  EXPECT_TRUE(lines_of(lines, "nfqfilter_kernel_queue_waiting_packets").empty());
  EXPECT_EQ(lines.count(R"(nfqfilter_received_packets_total{queue="1000"} 0)"), 1u);
}

TEST(FilterMetrics, BlocksPerRuleFollowTheActiveRuleSetAcrossReloads) {
  const std::string evil = rule_token('C', "evil"), bad = rule_token('C', "bad"),
                    gone = rule_token('C', "gone"), server = rule_token('S', "srv");
  active_rules active(std::make_shared<const rule_set>(false));
  // `evil` is named twice: two match ids, one series.
  active.replace({evil, gone, evil, server});
  nfq::hyperscan_matcher matcher(active);
  queue_counters counters;
  const filter_metrics metrics(active, {{1000, &counters, &matcher.blocks()}}, "/nonexistent");

  for (const char* payload : {"xx evil", "gone", "gone", "fine"}) {
    auto record = datagram(payload);
    matcher.match(record);
  }
  const auto series = [](const std::string& rule, const char* count) {
    return R"(nfqfilter_rule_blocks_total{queue="1000",rule=")" + nfq::rule_metric_id(rule) +
           R"("} )" + count;
  };
  const auto blocks = [&metrics] {
    const auto found = lines_of(sample_lines(metrics), "nfqfilter_rule_blocks_total");
    return std::set<std::string>(found.begin(), found.end());
  };
  EXPECT_EQ(blocks(),
            (std::set<std::string>{series(evil, "1"), series(gone, "2"), series(server, "0")}));

  // After a reload the series are the new set's rules; `evil` keeps its
  // count, even before the worker has taken up the new set, and after.
  active.replace({bad, evil});
  EXPECT_THROW(active.replace({"1C28"}), std::exception);
  const auto expect_after_reload = [&](const char* bad_count, const char* evil_count) {
    EXPECT_EQ(blocks(), (std::set<std::string>{series(bad, bad_count), series(evil, evil_count)}));
  };
  expect_after_reload("0", "1");
  for (const char* payload : {"bad", "evil", "gone"}) {
    auto record = datagram(payload);
    matcher.match(record);
  }
  expect_after_reload("1", "2");

  const auto lines = sample_lines(metrics);
  for (const char* want : {
           R"(nfqfilter_rules_generation 3)",
           R"(nfqfilter_rules{direction="client"} 2)",
           R"(nfqfilter_rules{direction="server"} 0)",
           R"(nfqfilter_rule_reloads_total 2)",
           R"(nfqfilter_rule_reloads_failed_total 1)",
       }) {
    EXPECT_EQ(lines.count(want), 1u) << want;
  }
  EXPECT_GT(active.last_compile_seconds(), 0.0);
}

// A rule that only alerts is counted in its own family, never among the
// blocks, and a rule with an id is named by it, whatever its pattern.
TEST(FilterMetrics, AlertsAreCountedApartAndRulesWithAnIdAreNamedByIt) {
  const std::string evil = nfq::test::alert_token('C', "evil", 0, true);
  const std::string watched = nfq::test::alert_token('C', "watched", 1001);
  std::string blocking = rule_token('C', "bad");
  blocking.insert(0, "2002:");  // a blocking rule with an id
  active_rules active(std::make_shared<const rule_set>(false));
  active.replace({evil, watched, blocking});
  nfq::hyperscan_matcher matcher(active);
  queue_counters counters;
  const filter_metrics metrics(active, {{1000, &counters, &matcher.blocks(), &matcher.alerts()}},
                               "/nonexistent");
  for (const char* payload : {"evil watched", "watched", "evil bad"}) {
    auto record = datagram(payload);
    matcher.match(record);
  }
  const auto lines = sample_lines(metrics);
  const auto family = [&lines](const std::string& name) {
    const auto found = lines_of(lines, name);
    return std::set<std::string>(found.begin(), found.end());
  };
  EXPECT_EQ(family("nfqfilter_rule_alerts_total"),
            (std::set<std::string>{R"(nfqfilter_rule_alerts_total{queue="1000",rule="1001"} 2)",
                                   R"(nfqfilter_rule_alerts_total{queue="1000",rule=")" +
                                       nfq::rule_metric_id(evil) + R"("} 2)"}));
  EXPECT_EQ(family("nfqfilter_rule_blocks_total"),
            (std::set<std::string>{R"(nfqfilter_rule_blocks_total{queue="1000",rule="2002"} 1)"}));
  const std::string text = prometheus::TextSerializer().Serialize(metrics.Collect());
  EXPECT_EQ(text.find("watched"), std::string::npos);
}

// A rule is named by the 64-bit FNV-1a hash of its token, never the token:
// the published reference values, and a label that holds neither the token
// nor the pattern's bytes.
TEST(FilterMetrics, RulesAreNamedByAHashOfTheirToken) {
  EXPECT_EQ(nfq::rule_metric_id(""), "cbf29ce484222325");
  EXPECT_EQ(nfq::rule_metric_id("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(nfq::rule_metric_id("foobar"), "85944171f73967e8");
  const std::string secret = rule_token('C', "secret-admin-path");
  const std::string id = nfq::rule_metric_id(secret);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_NE(id, nfq::rule_metric_id(rule_token('S', "secret-admin-path")));  // the direction counts
  active_rules active(std::make_shared<const rule_set>(false));
  active.replace({secret});
  queue_counters counters;
  nfq::hyperscan_matcher matcher(active);
  const filter_metrics metrics(active, {{1000, &counters, &matcher.blocks()}}, "/nonexistent");
  const std::string text = prometheus::TextSerializer().Serialize(metrics.Collect());
  EXPECT_NE(text.find(R"(rule=")" + id + R"(")"), std::string::npos);
  for (const std::string& leak : {secret, secret.substr(2), std::string("secret-admin-path")}) {
    EXPECT_EQ(text.find(leak), std::string::npos) << leak;
  }
}

TEST(MetricsAddress, TakesAnIpv4AddressAndAPort) {
  for (const char* good : {"127.0.0.1:9100", "0.0.0.0:1", "198.18.0.1:65535"}) {
    EXPECT_EQ(nfq::parse_metrics_address(good), good);
  }
  const char* bad[] = {
      "127.0.0.1",        // no port
      "127.0.0.1:",       // empty port
      "127.0.0.1:0",      // port 0 would be chosen by the kernel: nobody could scrape it
      "127.0.0.1:65536",  // beyond the port range
      "127.0.0.1:91x",    // trailing garbage (civetweb would read it as an option)
      ":9100",            // no host
      "localhost:9100",   // names are not resolved
      "[::1]:9100",       // IPv6: not in Debian's civetweb
  };
  for (const char* value : bad) {
    try {
      nfq::parse_metrics_address(value);
      ADD_FAILURE() << value;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(error.what(),
                "METRICS_ADDR is not HOST:PORT (an IPv4 address and a port from 1 to "
                "65535): \"" +
                    std::string(value) + "\"");
    }
  }
}

}  // namespace
