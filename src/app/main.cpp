// SPDX-License-Identifier: GPL-2.0-or-later
// nfqfilter: an inline payload filter on a block of netfilter queues.
//
// Started by a controller: NTHREADS chooses the number of queues (one worker
// each) and MATCH_MODE=block selects block matching (MATCH_MODE=stream, or
// unset, stream matching). The
// filter announces "QUEUES <first> <last>" on standard output and then reads
// one rule set per line on standard input until the input ends. With
// METRICS_ADDR=HOST:PORT it also serves Prometheus metrics on /metrics.
// HANDOVER_CONTROL_FD and HANDOVER_FROM_FD take part in a handover between
// two filters (app/handover.hpp).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/handover.hpp"
#include "control/config_loop.hpp"
#include "control/contract.hpp"
#include "control/output.hpp"
#include "control/privileges.hpp"
#include "control/settings.hpp"
#include "matching/hyperscan_matcher.hpp"
#include "metrics/filter_metrics.hpp"
#include "metrics/metrics_server.hpp"
#include "packet/queue_context.hpp"
#include "protocol/contract_lines.hpp"
#include "queue/queue_block.hpp"
#include "rules/active_rules.hpp"

namespace {

using namespace nfq;

// NTHREADS, read as atoi reads it (" 3x" is 3, with a warning); 0 or less
// gives 1 after a warning; a count beyond what this process can hold ends
// the start-up, before any queue is taken, with what the bound is made of.
int thread_count() {
  const queue_block::capacity most = queue_block::most_queues();
  const std::optional<std::uint64_t> n = env_count("NTHREADS", most.queues, contract::where::main);
  if (!n) {
    fail_process(contract::where::main,
                 contract::error::too_many_threads(std::getenv("NTHREADS"), most.queues,
                                                   queue_block::QUEUE_NUMBERS, most.open_files));
  }
  return static_cast<int>(*n);
}

// MATCH_MODE: "block" or "stream" (the default); anything else gives stream
// mode after a warning.
bool stream_mode() {
  const char* value = std::getenv("MATCH_MODE");
  if (value == nullptr || std::strcmp(value, "stream") == 0) return true;
  if (std::strcmp(value, "block") == 0) return false;
  log_line("warning", contract::where::main, contract::text::bad_match_mode);
  return true;
}

// SEGMENT_QUEUES: how many queues at the end of a block of `n` are bound
// without GSO, 0 to n - 1 (at least one queue takes aggregates whole);
// read only when the queues take them whole at all (QUEUE_GSO=1).
std::uint16_t segmenting_queues(int n, const queue_settings& settings) {
  if (!settings.gso) return 0;
  return static_cast<std::uint16_t>(env_integer(
      "SEGMENT_QUEUES", 0, static_cast<std::uint64_t>(n - 1), 0, contract::where::main));
}

// The port METRICS_ADDR names; 0 for none, or for a value that does not
// parse (the start-up fails on it later, with its reason).
std::uint32_t metrics_port() {
  const char* value = std::getenv("METRICS_ADDR");
  if (value == nullptr) return 0;
  const char* colon = std::strrchr(value, ':');
  if (colon == nullptr) return 0;
  const leading_number port = read_leading_number(colon + 1);
  return port.plain && port.value <= 65535 ? static_cast<std::uint32_t>(port.value) : 0;
}

// METRICS_ADDR, when set and not empty.
std::optional<std::string> metrics_address() {
  const char* value = std::getenv("METRICS_ADDR");
  if (value == nullptr || *value == '\0') return std::nullopt;
  return parse_metrics_address(value);
}

// A file descriptor inherited for a handover, named by `name`; nullopt when unset.
std::optional<int> inherited_fd(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  char* end = nullptr;
  const long fd = std::strtol(value, &end, 10);
  if (*end != '\0' || fd < 3 || fd > INT_MAX || fcntl(static_cast<int>(fd), F_GETFD) < 0) {
    fail_process(contract::where::main, std::string(name) + " names no open file descriptor");
  }
  fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return static_cast<int>(fd);
}

constexpr const char* usage_text =
    "Usage: nfqfilter [--help | --version]\n"
    "An inline payload filter on a block of netfilter queues, run by a controller (nfqctl).\n"
    "It prints \"QUEUES <first> <last>\" on standard output once its queues are bound, then\n"
    "reads one rule set per line on standard input until the input ends (with QUEUE_GSO=1\n"
    "and SEGMENT_QUEUES, \"SEGMENT QUEUES <first> <last>\" follows QUEUES). Settings come\n"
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
  // Before any other thread exists: each takes the main thread's capabilities.
  const std::string capabilities_failed =
      keep_only_capabilities(filter_capabilities(metrics_port()));
  // From here on no thread waits for a controller that does not read.
  start_output_writers(output_buffer_from_env());
  if (!capabilities_failed.empty()) {
    log_line("warning", contract::where::main,
             contract::text::capabilities_kept(capabilities_failed));
  }
  const int n = thread_count();
  const bool stream = stream_mode();
  log_line("info", contract::where::main, contract::text::using_threads(n));
  log_line("info", contract::where::main, contract::text::match_mode(stream));
  // main never returns: the process ends through end_process, so neither of
  // these is destroyed while workers still use them.
  active_rules active(std::make_shared<const rule_set>(stream));
  std::optional<queue_block> block;
  std::optional<metrics_server> metrics;
  std::optional<std::string> address;
  std::vector<queue_metrics_source> sources;
  std::vector<queue_context*> contexts;
  const std::optional<int> from_fd = inherited_fd("HANDOVER_FROM_FD");
  const std::optional<int> control_fd = inherited_fd("HANDOVER_CONTROL_FD");
  const std::string build = handover_build(NFQ_VERSION);
  const matcher_settings matching = matcher_settings::from_env();
  // Each queue's worker state; made anew when a handover's state fails part way.
  const auto make_contexts = [&] {
    sources.clear();
    contexts.clear();
    block->make([&](queue_endpoint& endpoint) {
      auto matcher = std::make_unique<hyperscan_matcher>(active, matching);
      const rule_counters& blocks = matcher->blocks();
      const rule_counters& alerts = matcher->alerts();
      auto context = std::make_unique<queue_context>(endpoint, std::move(matcher));
      sources.push_back({endpoint.number(), &context->counters(), &blocks, &alerts});
      contexts.push_back(context.get());
      return context;
    });
  };
  const auto start_workers = [&] {
    block->start();
    if (metrics) {
      metrics->serve(std::make_shared<filter_metrics>(active, std::move(sources)));
      log_line("info", contract::where::main, contract::text::serving_metrics(*address));
    }
  };
  const auto starting = [&](const std::function<void()>& step) {
    try {
      step();
    } catch (const std::system_error& error) {
      // A socket the kernel refused (too many open files, no memory, ...): the
      // call's name alone does not say why.
      log_line("error", contract::where::main, contract::text::queues_failed(error.code().value()));
      fail_process(contract::where::main, error.what());
    } catch (const std::exception& error) {
      fail_process(contract::where::main, error.what());
    } catch (...) {
      fail_process(contract::where::main, contract::error::unknown_start);
    }
  };
  starting([&] {
    // The metrics address is bound first: a bad one fails before any queue is taken.
    address = metrics_address();
    if (address) metrics.emplace(*address);
    const queue_settings settings = queue_settings::from_env();
    block.emplace(static_cast<std::uint16_t>(n), settings, segmenting_queues(n, settings));
    make_contexts();
    // Taking over, the workers wait for the state: packets wait in the kernel.
    if (!from_fd) start_workers();
  });
  const queue_block& queues = *block;
  write_stdout_line(contract::queues_line(queues.first(), queues.last()));
  if (queues.segmenting() > 0) {
    const auto first = static_cast<std::uint16_t>(queues.first_segmenting());
    write_stdout_line(contract::segment_queues_line(first, queues.last()));
  }
  log_line("info", contract::where::main,
           contract::text::queues_assigned(queues.first(), queues.last(), n));
  if (queues.segmenting() > 0) {
    log_line("info", contract::where::main,
             contract::text::segment_queues_assigned(
                 static_cast<std::uint16_t>(queues.first_segmenting()), queues.last()));
  }
  const rule_installer install = [&active](const std::vector<std::string>& tokens) {
    active.replace(tokens);
  };
  if (from_fd) {
    // The rules first: the state's matcher streams hold only with their database.
    std::string line;
    if (!std::getline(std::cin, line)) run_config_updater(install);  // its end of input
    const bool rules_taken = apply_config_line(line, install);
    const auto begun = std::chrono::steady_clock::now();
    std::optional<tcp_tracker::handover_count> imported;
    try {
      if (!rules_taken) throw handover_error("the rules were not taken");
      const packet_handler::settings limits = packet_handler::settings::from_env();
      imported = receive_state(*from_fd, *active.get(), contexts,
                               {limits.tcp.max_connections, limits.tcp.max_buffer,
                                limits.cuts.capacity, limits.tcp.ended_memory},
                               build);
    } catch (const handover_error& error) {
      // Whatever was taken before the failure goes: the connections are
      // treated as ones this filter never saw.
      starting(make_contexts);
      log_line("warning", "handover",
               std::string("the state was not taken, running without it: ") + error.what());
      write_stdout_line(std::string(protocol::HANDOVER_FAILED_PREFIX) + error.what());
    }
    close(*from_fd);
    starting(start_workers);
    if (imported) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - begun)
                          .count();
      write_stdout_line(std::string(protocol::HANDOVER_TAKEN_PREFIX) +
                        std::to_string(imported->carried) + " " + std::to_string(imported->left) +
                        " " + std::to_string(ms));
    }
  }
  // Never destroyed: the process ends through end_process.
  if (control_fd) new handover_sender(*control_fd, *block, contexts, active, build);
  run_config_updater(install);
}
