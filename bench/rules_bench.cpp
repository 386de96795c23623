// SPDX-License-Identifier: GPL-2.0-or-later
// Reload cost: decoding and compiling a configuration line of N rules.
//
// Compilation runs on the main thread while the workers keep matching with the
// previous rule set, so this is the delay between a controller's line and the
// moment its rules take effect. Each compile case reports the database sizes
// and, in stream mode, the state every open stream carries.
//
//   rules_bench --benchmark_filter=Compile
#include <benchmark/benchmark.h>
#include <hs.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "rules/rule_set.hpp"
#include "rules/rule_token.hpp"
#include "support/rule_tokens.hpp"

namespace {

struct rule_template {
  const char* prefix;  // pattern text before the rule's number
  const char* suffix;  // and after it
  bool case_sensitive;
  bool client;  // C rule (client data) or S rule (server data)
};

// A mix of what filter rule sets hold: plain literals, bounded classes,
// unanchored .* gaps, byte runs and caseless keywords, in both directions.
// Each rule gets its number inside the pattern so that no two rules are equal.
constexpr rule_template TEMPLATES[] = {
    {"GET /admin[0-9]+/", "", true, true},
    {"User-Agent: .*sqlmap/", "", false, true},
    {"\\x90{16}\\xeb", "", true, true},
    {"POST /cgi-bin/", ".cgi", true, true},
    {"union\\s+select.*from\\s+t", "", false, true},
    {"\\.\\./\\.\\./etc/passwd", "", true, true},
    {"Server: Apache/2\\.4\\.", "", true, false},
    {"Set-Cookie: sid[0-9a-f]{32}", ";", true, false},
    {"HTTP/1\\.[01] 500 .*error ", "", false, false},
    {"<script>alert\\(", "\\)", false, false},
};

std::vector<std::string> make_tokens(std::size_t n) {
  std::vector<std::string> tokens;
  tokens.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const rule_template& t = TEMPLATES[i % std::size(TEMPLATES)];
    const std::string pattern = t.prefix + std::to_string(i) + t.suffix;
    tokens.push_back(nfq::test::rule_token(t.client ? 'C' : 'S', pattern, t.case_sensitive));
  }
  return tokens;
}

std::size_t db_size(const hs_database_t* db) {
  std::size_t size = 0;
  if (db != nullptr && hs_database_size(db, &size) != HS_SUCCESS) {
    throw std::runtime_error("hs_database_size");
  }
  return size;
}

void BM_Decode(benchmark::State& state) {
  const std::vector<std::string> tokens = make_tokens(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const std::string& token : tokens) benchmark::DoNotOptimize(nfq::decode_rule_token(token));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * tokens.size()));
}

void BM_Compile(benchmark::State& state) {
  const std::vector<std::string> tokens = make_tokens(static_cast<std::size_t>(state.range(0)));
  const bool stream = state.range(1) != 0;
  std::unique_ptr<const nfq::rule_set> last;
  double compile_ms = 0;
  for (auto _ : state) {
    last.reset();
    const auto start = std::chrono::steady_clock::now();
    last = std::make_unique<const nfq::rule_set>(tokens, stream);
    compile_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }
  const std::size_t in = db_size(last->database(nfq::direction::client));
  const std::size_t out = db_size(last->database(nfq::direction::server));
  state.counters["compile_ms"] = benchmark::Counter(compile_ms, benchmark::Counter::kAvgIterations);
  state.counters["in_db_KiB"] = static_cast<double>(in) / 1024;
  state.counters["out_db_KiB"] = static_cast<double>(out) / 1024;
  state.counters["db_KiB"] = static_cast<double>(in + out) / 1024;
  if (stream) {
    std::size_t in_state = 0;
    std::size_t out_state = 0;
    if (in != 0) hs_stream_size(last->database(nfq::direction::client), &in_state);
    if (out != 0) hs_stream_size(last->database(nfq::direction::server), &out_state);
    state.counters["stream_state_B"] = static_cast<double>(in_state + out_state);
  }
  state.SetLabel(stream ? "stream" : "block");
}

void compile_args(benchmark::internal::Benchmark* b) { b->ArgNames({"rules", "stream"}); }

}  // namespace

BENCHMARK(BM_Decode)->Arg(1)->Arg(100)->Arg(1000)->Arg(10000);
BENCHMARK(BM_Compile)
    ->Apply(compile_args)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({100, 0})
    ->Args({100, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Compile)
    ->Apply(compile_args)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Compile)
    ->Apply(compile_args)
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK_MAIN();
