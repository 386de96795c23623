// SPDX-License-Identifier: GPL-2.0-or-later
// Cost of the payload matcher against a bare Hyperscan scan.
//
// Every case runs the matcher (hyperscan_matcher) on one payload, then the
// bare scan of the same bytes with the same database and a preallocated scratch space
// (hs_scan in block mode, one long-lived hs_scan_stream matcher in stream
// mode). The traffic is HTTP-like text that no rule matches, so both scan the
// whole payload. After the runs a table gives matcher / bare per case (the
// column keeps its old name, filter_callback, so runs compare across versions).
//
// The bare scan reads the very buffer of the record: Hyperscan's speed
// depends on the payload's alignment by tens of percent, which would drown
// the matcher's own cost if the two halves scanned different buffers.
//
//   matcher_bench --benchmark_repetitions=5      # ratios from the medians
//   matcher_bench --benchmark_filter='/100 rules/1400 B'
//
// Modes: "block" and "stream" (one TCP stream identifier, so its matcher is
// reused), and "datagram", UDP in stream mode, which the matcher scans through
// its one UDP matcher and resets after each datagram (bare: scan and reset).
// Two more show what a reload costs a packet in stream mode, after a rule set
// with one rule more: "reloaded", a connection open across the reload (its
// matcher of the rule set replaced scans beside the new one), and "opened
// after", a connection opened after it while the older rule set is kept for
// another one. Their bare reference is the one stream scan, and a second table
// gives each beside "stream". The matchers take their settings from the
// environment as the filter's do: RELOAD_TAIL_BYTES=0 runs the stream cases
// without the tail kept of each connection.
#include <benchmark/benchmark.h>
#include <hs.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "matching/hyperscan_matcher.hpp"
#include "rules/active_rules.hpp"
#include "support/rule_tokens.hpp"

namespace {

enum class scan_mode { block, stream, datagram, reloaded, opened_after };

const char* mode_name(scan_mode m) {
  switch (m) {
    case scan_mode::block:
      return "block";
    case scan_mode::stream:
      return "stream";
    case scan_mode::datagram:
      return "datagram";
    case scan_mode::reloaded:
      return "reloaded";
    case scan_mode::opened_after:
      return "opened after";
  }
  return "?";
}

// Signature-like rules of a few shapes. Some share a literal prefix with the
// traffic ("Host: ", "GET /"), so the scan has partial hits to confirm, as it
// would in practice; none matches the traffic.
std::vector<std::string> rule_tokens(int count, bool one_more = false) {
  std::vector<std::string> tokens;
  tokens.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    std::string pattern;
    switch (i % 4) {
      case 0:
        pattern = "evil-" + n + "-payload";
        break;
      case 1:
        pattern = "GET /cgi-bin/x" + n + "x\\.cgi\\?cmd=";
        break;
      case 2:
        pattern = "sid=" + n + "[a-z]{4}[0-9]";
        break;
      default:
        pattern = "Host: bad" + n + "\\.example\\.net";
        break;
    }
    tokens.push_back(nfq::test::rule_token('C', pattern, i % 2 == 0));
  }
  if (one_more) tokens.push_back(nfq::test::rule_token('C', "added-by-a-reload"));
  return tokens;
}

// Compiled once per (rule count, mode): 10,000 rules in stream mode take a while.
std::shared_ptr<const nfq::rule_set> rules_for(int count, bool stream, bool one_more = false) {
  static std::map<std::tuple<int, bool, bool>, std::shared_ptr<const nfq::rule_set>> cache;
  auto& slot = cache[{count, stream, one_more}];
  if (!slot) slot = std::make_shared<const nfq::rule_set>(rule_tokens(count, one_more), stream);
  return slot;
}

std::string traffic(std::size_t bytes) {
  static const std::string request =
      "GET /index.html?page=2&sort=date HTTP/1.1\r\n"
      "Host: www.example.com\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
      "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Language: en-US,en;q=0.5\r\n"
      "Accept-Encoding: gzip, deflate, br\r\n"
      "Cookie: session=3f2a9c0d81b7e6a45c; theme=dark\r\n"
      "Connection: keep-alive\r\n\r\n";
  std::string out;
  while (out.size() < bytes) out += request;
  out.resize(bytes);
  return out;
}

struct first_match {
  std::uint32_t matched = 0;
  bool has_matched = false;
};

int stop_at_first(unsigned int id, unsigned long long, unsigned long long, unsigned int,
                  void* context) {
  auto* match = static_cast<first_match*>(context);
  match->has_matched = true;
  match->matched = id;
  return 1;
}

void check(hs_error_t rc, const char* what) {
  if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED) throw std::runtime_error(what);
}

// One matcher and one record per case, shared by both halves; the bare scan
// has a scratch space and (stream modes) a matcher of its own on the same database.
struct bench_case {
  explicit bench_case(std::shared_ptr<const nfq::rule_set> r)
      : rules(std::move(r)), active(rules), matcher(active, nfq::matcher_settings::from_env()) {}
  std::shared_ptr<const nfq::rule_set> rules;
  nfq::active_rules active;
  nfq::hyperscan_matcher matcher;
  std::string payload;  // what rec views
  nfq::payload_record rec;
  nfq::scratch_ptr scratch;
  nfq::stream_ptr stream;
};

std::map<std::tuple<int, std::size_t, scan_mode>, std::unique_ptr<bench_case>>& all_cases() {
  static std::map<std::tuple<int, std::size_t, scan_mode>, std::unique_ptr<bench_case>> cases;
  return cases;
}

bench_case& case_for(int rules, std::size_t bytes, scan_mode mode) {
  std::unique_ptr<bench_case>& slot = all_cases()[{rules, bytes, mode}];
  if (!slot) {
    slot = std::make_unique<bench_case>(rules_for(rules, mode != scan_mode::block));
    const bool is_tcp = mode != scan_mode::datagram;
    slot->payload = traffic(bytes);
    const std::string& payload = slot->payload;
    nfq::flow_key key;
    if (is_tcp) key = nfq::flow_key::between({192, 0, 2, 1}, 40000, {192, 0, 2, 2}, 80, false);
    slot->rec = nfq::payload_record{payload, key, nfq::direction::client, is_tcp};
    // Allocates the scratch spaces and opens the matchers outside the timed loops.
    if (!slot->matcher.match(slot->rec)) throw std::runtime_error("a rule matched the traffic");
    if (mode == scan_mode::reloaded || mode == scan_mode::opened_after) {
      slot->active.publish(rules_for(rules, true, true));
      if (mode == scan_mode::opened_after) slot->rec.stream.low_port = 40001;  // another connection
      if (!slot->matcher.match(slot->rec)) throw std::runtime_error("a rule matched the traffic");
      if (slot->matcher.kept_rule_sets(nfq::direction::client) != 1) {
        throw std::runtime_error("the rule set replaced was not kept");
      }
    }
    const hs_database_t* db = slot->rules->database(nfq::direction::client);
    nfq::allocate_scratch(db, slot->scratch);
    if (mode != scan_mode::block) {
      hs_stream_t* raw = nullptr;
      check(hs_open_stream(db, 0, &raw), "hs_open_stream");
      slot->stream.reset(raw);
    }
  }
  return *slot;
}

std::string alignment_label(const nfq::payload_record& rec) {
  const auto address = reinterpret_cast<std::uintptr_t>(rec.payload.data());
  return "payload at 64n+" + std::to_string(address % 64);
}

void bench_filter_callback(benchmark::State& state, int rules, std::size_t bytes, scan_mode mode) {
  bench_case& c = case_for(rules, bytes, mode);
  bool all_accepted = true;
  for (auto _ : state) {
    const bool accepted = c.matcher.match(c.rec);
    benchmark::DoNotOptimize(accepted);
    all_accepted &= accepted;
  }
  if (!all_accepted) state.SkipWithError("a rule matched the traffic");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel(alignment_label(c.rec));
}

void bench_bare(benchmark::State& state, int rules, std::size_t bytes, scan_mode mode) {
  bench_case& c = case_for(rules, bytes, mode);
  const hs_database_t* db = c.rules->database(nfq::direction::client);
  hs_scratch_t* scratch = c.scratch.get();
  hs_stream_t* stream = c.stream.get();
  const char* data = c.rec.payload.data();
  const auto length = static_cast<unsigned int>(c.rec.payload.size());
  first_match match;
  for (auto _ : state) {
    match = first_match{};
    switch (mode) {
      case scan_mode::block:
        check(hs_scan(db, data, length, 0, scratch, stop_at_first, &match), "hs_scan");
        break;
      case scan_mode::stream:
      case scan_mode::reloaded:
      case scan_mode::opened_after:
        check(hs_scan_stream(stream, data, length, 0, scratch, stop_at_first, &match),
              "hs_scan_stream");
        break;
      case scan_mode::datagram:
        check(hs_scan_stream(stream, data, length, 0, scratch, stop_at_first, &match),
              "hs_scan_stream");
        check(hs_reset_stream(stream, 0, scratch, stop_at_first, &match), "hs_reset_stream");
        break;
    }
    benchmark::DoNotOptimize(match);
    if (match.has_matched) break;
  }
  if (match.has_matched) state.SkipWithError("a rule matched the traffic");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.SetLabel(alignment_label(c.rec));
}

std::string case_name(scan_mode mode, int rules, std::size_t bytes) {
  return std::string(mode_name(mode)) + "/" + std::to_string(rules) + " rules/" +
         std::to_string(bytes) + " B";
}

std::vector<std::string> register_cases() {
  std::vector<std::string> cases;
  for (scan_mode mode : {scan_mode::block, scan_mode::stream, scan_mode::datagram,
                         scan_mode::reloaded, scan_mode::opened_after}) {
    for (int rules : {1, 100, 10000}) {
      for (std::size_t bytes : {std::size_t{64}, std::size_t{1400}}) {
        const std::string name = case_name(mode, rules, bytes);
        cases.push_back(name);
        // Side by side, so that both halves of a ratio run under the same conditions.
        benchmark::RegisterBenchmark(("filter_callback/" + name).c_str(), bench_filter_callback,
                                     rules, bytes, mode);
        benchmark::RegisterBenchmark(("bare/" + name).c_str(), bench_bare, rules, bytes, mode);
      }
    }
  }
  return cases;
}

// The console output as usual, plus the CPU time per run kept by name: the
// median when repetitions were asked for, the single run otherwise.
class ratio_reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        median_[name] = r.GetAdjustedCPUTime();
      } else if (r.run_type == Run::RT_Iteration && !median_.count(name)) {
        single_[name] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void print_ratios(const std::vector<std::string>& cases) const {
    std::printf("\n%-30s %16s %12s %8s\n", "case", "filter_callback", "bare", "ratio");
    for (const std::string& c : cases) {
      const double fc = time_of("filter_callback/" + c);
      const double bare = time_of("bare/" + c);
      if (fc <= 0 || bare <= 0) continue;
      std::printf("%-30s %13.1f ns %9.1f ns %8.3f\n", c.c_str(), fc, bare, fc / bare);
    }
    // What a reload costs: the same payload beside the stream case without one.
    std::printf("\n%-34s %12s %12s %8s\n", "after a reload", "matcher", "stream", "ratio");
    for (const std::string& c : cases) {
      for (const char* mode : {"reloaded/", "opened after/"}) {
        if (c.rfind(mode, 0) != 0) continue;
        const double after = time_of("filter_callback/" + c);
        const double stream = time_of("filter_callback/stream/" + c.substr(c.find('/') + 1));
        if (after <= 0 || stream <= 0) continue;
        std::printf("%-34s %9.1f ns %9.1f ns %8.3f\n", c.c_str(), after, stream, after / stream);
      }
    }
  }

 private:
  double time_of(const std::string& name) const {
    if (auto it = median_.find(name); it != median_.end()) return it->second;
    if (auto it = single_.find(name); it != single_.end()) return it->second;
    return 0;
  }

  std::map<std::string, double> median_;
  std::map<std::string, double> single_;
};

}  // namespace

int main(int argc, char** argv) {
  // With a second thread in the process, shared_ptr counts use atomic
  // instructions, as they do in the filter with its worker threads.
  std::thread([] {}).join();
  const std::vector<std::string> cases = register_cases();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ratio_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios(cases);
  all_cases().clear();
  benchmark::Shutdown();
  return 0;
}
