// SPDX-License-Identifier: GPL-2.0-or-later
// `nfqctl run`: starts the filter, routes the chosen ports into its queues,
// keeps its rules in step with the rule file and reports what it does.
//
// Everything runs on the main thread around one poll loop: the filter's two
// output pipes, a pidfd for its exit, a signalfd (SIGINT, SIGTERM, SIGHUP) and
// an inotify watch on the rule file's directory.
//
//   run_options o; o.rules = "rules.conf"; o.tcp = "8080";
//   return run_controller(o);   // exit status for main()
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ctl/chains.hpp"

namespace nfqctl {

// BUSY_POLL_US the filter gets when it filters the forward hook: through a
// router, threads that sleep between batches held one TCP stream to 0.88 of
// an accept-all queue taking aggregates whole, threads that poll for 50 us
// to 1.08 of it (one run, medians of three rounds).
inline constexpr unsigned ROUTER_BUSY_POLL_US = 50;

struct run_options {
  std::string rules;
  std::string tcp, udp;
  std::vector<netfilter_hook> hooks{netfilter_hook::input, netfilter_hook::output};
  unsigned threads = 1;
  spread_by spread = spread_by::connections;  // how a block of several queues is shared out
  // Aggregates queued whole (QUEUE_GSO=1) where TCP is filtered; UDP then
  // gets `udp_threads` queues of its own, bound segmenting (SEGMENT_QUEUES).
  bool gso = true;
  unsigned udp_threads = 1;
  std::string mode = "stream";
  bool fail_open = false;
  bool monitor = false;  // every rule only alerts: nothing is cut or dropped
  bool json = false;
  bool no_connections = false;  // print no connection opened/closed events
  bool allow_one_way = false;   // run even when the hooks miss a direction the rules match
  std::string metrics;
  std::string filter;             // empty: next to nfqctl, then PATH
  int max_restarts = 5;           // restarts in a row before giving up
  int start_timeout_ms = 10000;   // from start to the QUEUES (and SEGMENT QUEUES) line
  int rules_timeout_ms = 120000;  // from sending a rule set to the filter's answer
};

// True when the process holds CAP_NET_ADMIN in its effective set.
bool have_net_admin();

// A problem found before anything runs: the text alone on standard error, or
// with --json an event of `type` ("error", "warning") on standard output, as
// every later event.
void startup_message(const run_options& options, std::string_view type, const std::string& text);

int run_controller(const run_options& options);

}  // namespace nfqctl
