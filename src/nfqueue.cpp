// nfqfilter: an inline payload filter on a block of netfilter queues.
//
// Started by a controller: NTHREADS chooses the number of queues (one worker
// each) and MATCH_MODE=block selects block matching (stream otherwise). The
// filter announces "QUEUES <first> <last>" on standard output and then reads
// one rule set per line on standard input until the input ends.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "config_updater.hpp"
#include "log_lines.hpp"
#include "matching/filter_callback.hpp"
#include "queue_sequence.hpp"
#include "rules/regex_rules.hpp"

namespace {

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

[[noreturn]] void fatal(const std::string& reason) {
  log_line("fatal", "main", reason);
  end_process(1);
}

}  // namespace

int main() {
  const int n = thread_count();
  const bool stream = stream_mode();
  log_line("info", "main", "Using " + std::to_string(n) + " threads");
  regex_config.store(std::make_shared<RegexRules>(stream));

  std::unique_ptr<NFQueueSequence<filter_callback>> block;
  try {
    block = std::make_unique<NFQueueSequence<filter_callback>>(static_cast<std::uint16_t>(n));
    block->start();
  } catch (const std::exception& error) {
    fatal(error.what());
  } catch (...) {
    fatal("unknown failure while starting the queues");
  }
  write_stdout_line("QUEUES " + std::to_string(block->init()) + " " +
                    std::to_string(block->end()));
  log_line("info", "main",
           "Queues: " + std::to_string(block->init()) + ":" + std::to_string(block->end()) +
               " threads assigned: " + std::to_string(n));
  config_updater();
}
