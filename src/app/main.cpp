// SPDX-License-Identifier: GPL-2.0-or-later
// nfqfilter: an inline payload filter on a block of netfilter queues.
//
// Started by a controller: NTHREADS chooses the number of queues (one worker
// each) and MATCH_MODE=block selects block matching (stream otherwise). The
// filter announces "QUEUES <first> <last>" on standard output and then reads
// one rule set per line on standard input until the input ends. With
// METRICS_ADDR=HOST:PORT it also serves Prometheus metrics on /metrics.
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/config_loop.hpp"
#include "control/contract.hpp"
#include "control/output.hpp"
#include "matching/hyperscan_matcher.hpp"
#include "metrics/filter_metrics.hpp"
#include "metrics/metrics_server.hpp"
#include "packet/queue_context.hpp"
#include "queue/queue_block.hpp"
#include "rules/active_rules.hpp"

namespace {

using namespace nfq;

// Reads NTHREADS the way atoi does (leading blanks, a sign, digits), but
// saturating at the int range instead of overflowing.
int thread_count() {
  const char* value = std::getenv("NTHREADS");
  if (value == nullptr) return 1;
  const long long parsed = std::strtoll(value, nullptr, 10);
  const int n = parsed > INT_MAX ? INT_MAX : parsed < INT_MIN ? INT_MIN : static_cast<int>(parsed);
  return n <= 0 ? 1 : n;
}

bool stream_mode() {
  const char* value = std::getenv("MATCH_MODE");
  return value == nullptr || std::strcmp(value, "block") != 0;
}

// METRICS_ADDR, when set and not empty.
std::optional<std::string> metrics_address() {
  const char* value = std::getenv("METRICS_ADDR");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return parse_metrics_address(value);
}

constexpr const char* usage_text =
    "Usage: nfqfilter [--help | --version]\n"
    "An inline payload filter on a block of netfilter queues, run by a controller (nfqctl).\n"
    "It prints \"QUEUES <first> <last>\" on standard output once its queues are bound, then\n"
    "reads one rule set per line on standard input until the input ends. Settings come\n"
    "from the environment (NTHREADS, MATCH_MODE, METRICS_ADDR, ...; see nfqfilter(8)).\n";

// The filter takes no arguments; these two answer without binding any queue.
// Any other argument is refused, so that a mistyped flag never starts a filter.
int answer_arguments(int argc, char** argv) {
  const std::string arg = argv[1];
  if (argc == 2 && (arg == "--help" || arg == "-h")) {
    std::fputs(usage_text, stdout);
    return 0;
  }
  if (argc == 2 && arg == "--version") {
    std::puts("nfqfilter " NFQ_VERSION);
    return 0;
  }
  std::fprintf(stderr, "nfqfilter: unexpected argument '%s'\n%s", arg.c_str(), usage_text);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) return answer_arguments(argc, argv);
  // From here on no thread waits for a controller that does not read.
  start_output_writers(output_buffer_from_env());
  const int n = thread_count();
  log_line("info", contract::where::main, contract::text::using_threads(n));
  // main never returns: the process ends through end_process, so neither of
  // these is destroyed while workers still use them.
  active_rules active(std::make_shared<const rule_set>(stream_mode()));
  std::optional<queue_block> block;
  std::optional<metrics_server> metrics;
  try {
    // The metrics address is bound first: a bad one fails before any queue is taken.
    const std::optional<std::string> address = metrics_address();
    if (address) metrics.emplace(*address);
    block.emplace(static_cast<std::uint16_t>(n), queue_settings::from_env());
    std::vector<queue_metrics_source> sources;
    const matcher_settings matching = matcher_settings::from_env();
    block->start([&active, &sources, &matching](queue_endpoint& endpoint) {
      auto matcher = std::make_unique<hyperscan_matcher>(active, matching);
      const rule_counters& blocks = matcher->blocks();
      auto context = std::make_unique<queue_context>(endpoint, std::move(matcher));
      sources.push_back({endpoint.number(), &context->counters(), &blocks});
      return context;
    });
    if (metrics) {
      metrics->serve(std::make_shared<filter_metrics>(active, std::move(sources)));
      log_line("info", contract::where::main, contract::text::serving_metrics(*address));
    }
  } catch (const std::exception& error) {
    fail_process(contract::where::main, error.what());
  } catch (...) {
    fail_process(contract::where::main, contract::error::unknown_start);
  }
  const queue_block& queues = *block;
  write_stdout_line(contract::queues_line(queues.first(), queues.last()));
  log_line("info", contract::where::main,
           contract::text::queues_assigned(queues.first(), queues.last(), n));
  run_config_updater([&active](const std::vector<std::string>& tokens) { active.replace(tokens); });
}
