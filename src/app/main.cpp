// nfqfilter: an inline payload filter on a block of netfilter queues.
//
// Started by a controller: NTHREADS chooses the number of queues (one worker
// each) and MATCH_MODE=block selects block matching (stream otherwise). The
// filter announces "QUEUES <first> <last>" on standard output and then reads
// one rule set per line on standard input until the input ends.
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "control/config_loop.hpp"
#include "control/contract.hpp"
#include "control/output.hpp"
#include "matching/hyperscan_matcher.hpp"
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

}  // namespace

int main() {
  // From here on no thread waits for a controller that does not read.
  start_output_writers(output_buffer_from_env());
  const int n = thread_count();
  log_line("info", contract::where::main, contract::text::using_threads(n));
  // main never returns: the process ends through end_process, so neither of
  // these is destroyed while workers still use them.
  active_rules active(std::make_shared<const rule_set>(stream_mode()));
  std::optional<queue_block> block;
  try {
    block.emplace(static_cast<std::uint16_t>(n), queue_settings::from_env());
    block->start([&active](queue_endpoint& endpoint) {
      return std::make_unique<queue_context>(endpoint, std::make_unique<hyperscan_matcher>(active));
    });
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
