// SPDX-License-Identifier: GPL-2.0-or-later
// `nfqctl run`: filters ports of this host (or of routed traffic) with a rule
// file until SIGINT or SIGTERM; the work itself is in controller.cpp.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ctl/chains.hpp"
#include "ctl/controller.hpp"
#include "ctl/coverage.hpp"
#include "ctl/verbs.hpp"
#include "protocol/metrics_address.hpp"

namespace nfqctl {

namespace {

// What the command line yields: the controller's own options, plus values that run_verb must first
// convert or combine. Timeouts are in seconds here and in milliseconds in `run`.
struct run_command {
  run_options run;
  std::vector<std::string> hooks;  // empty: a service on this host (input and output)
  bool router = false;
  double start_timeout = 10, rules_timeout = 120;
  bool no_gso = false;
  std::string spread = "connections";
};

// Completes the controller's options from the raw ones, then checks them from cheap to costly.
// Unusable options return the usage status before privileges are looked at, so a wrong command
// line gets the same answer with or without root.
int run_verb(run_command& c) {
  run_options& run = c.run;
  run.gso = !c.no_gso;
  // The option's range of 0.1 to 3600 seconds gives 100 to 3600000 ms, well within an int.
  run.start_timeout_ms = static_cast<int>(c.start_timeout * 1000);
  run.rules_timeout_ms = static_cast<int>(c.rules_timeout * 1000);
  // The list is rebuilt from nothing, so hooks already present in the options do not add to the
  // chosen ones.
  run.hooks.clear();
  if (c.router) {
    run.hooks = {netfilter_hook::forward};
  } else if (c.hooks.empty()) {
    run.hooks = local_service_hooks();
  } else {
    const std::map<std::string, netfilter_hook> names{{"input", netfilter_hook::input},
                                                      {"forward", netfilter_hook::forward},
                                                      {"output", netfilter_hook::output}};
    for (const std::string& name : c.hooks) {
      // at() cannot throw here as long as this map has every name the --hook option accepts; a new
      // hook has to be added in both places.
      const netfilter_hook h = names.at(name);
      // A repeated hook is taken once, in the order first given: input, output, input becomes
      // input, output.
      if (std::find(run.hooks.begin(), run.hooks.end(), h) == run.hooks.end())
        run.hooks.push_back(h);
    }
  }
  if (run.tcp.empty() && run.udp.empty()) {
    startup_message(run, "error", "nfqctl run: give the ports to filter with --tcp and/or --udp");
    return usage_error;
  }
  try {
    // The parsed ports are discarded; the call is made for its exception on a malformed list, and
    // the text itself goes on to the controller.
    if (!run.tcp.empty()) parse_ports(run.tcp);
    if (!run.udp.empty()) parse_ports(run.udp);
  } catch (const std::invalid_argument& e) {
    startup_message(run, "error", std::string("nfqctl run: ") + e.what());
    return usage_error;
  }
  run.spread = c.spread == "addresses" ? spread_by::addresses : spread_by::connections;
  // Queues of one block: TCP's (or all of them), and UDP's own with aggregates taken whole.
  const bool own_udp = run.gso && !run.tcp.empty() && !run.udp.empty();
  // The limit applies to each block, not to the sum. With 4 threads and 8 UDP threads the widest
  // block is 8, but with --no-gso, or with only one protocol, the UDP threads do not count and it
  // is 4.
  const unsigned widest = std::max(run.threads, own_udp ? run.udp_threads : 0U);
  // This depends on two options together, so it cannot be left to the range check of --threads,
  // which admits up to 1024.
  if (run.spread == spread_by::connections && widest > SPREAD_MAX_QUEUES) {
    std::fprintf(stderr,
                 "nfqctl run: --spread connections takes at most %u queues in a block; "
                 "use fewer threads or --spread addresses\n",
                 SPREAD_MAX_QUEUES);
    return usage_error;
  }
  if (!have_net_admin()) {
    startup_message(run, "error",
                    "nfqctl run: needs root (CAP_NET_ADMIN) to bind netfilter queues and install "
                    "iptables rules; run it as root or with sudo");
    return 1;
  }
  // With a single queue per block there is nothing to spread, so nothing is said about it.
  if (widest > 1)
    std::fprintf(stderr, "nfqctl run: %s\n", std::string(spread_summary(run.spread)).c_str());
  return run_controller(run);
}

}  // namespace

// Declares the options and their limits. Rules on single values are enforced during parsing; those
// that combine several options are left to run_verb.
void add_run_verb(CLI::App& app, verb_action& action) {
  auto c = std::make_shared<run_command>();
  // These references point into the shared object, which the callback below keeps alive after this
  // function ends.
  run_options& run = c->run;
  bool& no_gso = c->no_gso;
  auto* cmd = app.add_subcommand("run", "filter ports of this host until SIGINT or SIGTERM");
  cmd->add_option("--rules", run.rules, "rule file (reloaded on SIGHUP and when it changes)")
      ->required()
      ->check(CLI::ExistingFile);
  cmd->add_option("--tcp", run.tcp, "TCP ports to filter, both directions: 80,443,8000-8100");
  cmd->add_option("--udp", run.udp, "UDP ports to filter, both directions");
  // The option is kept in a variable so that --router can exclude it.
  auto* hook =
      cmd->add_option("--hook", c->hooks,
                      "netfilter hook(s) to filter on (default: input and output, which protects "
                      "a service on this host from every client)")
          ->check(CLI::IsMember({"input", "forward", "output"}));
  // As the two exclude each other, the router branch in run_verb never overrides hooks the user
  // named.
  cmd->add_flag("--router", c->router,
                "protect traffic routed through this host (the forward hook)")
      ->excludes(hook);
  cmd->add_flag("--allow-one-way", run.allow_one_way,
                "run even when no hook sees one direction the rules match (server patterns without "
                "output or forward, client patterns without input or forward)");
  // The upper bound is that of spreading by addresses; run_verb applies the lower one for
  // connections.
  cmd->add_option("--threads", run.threads, "queues and worker threads of the filter")
      ->check(CLI::Range(1U, 1024U))
      ->capture_default_str();
  cmd->add_option("--spread", c->spread,
                  "how several queues share the connections: connections (each connection's first "
                  "packet takes the next queue, its other packets follow it; uses connection "
                  "tracking) or addresses (the kernel's hash of the two addresses)")
      ->check(CLI::IsMember({"connections", "addresses"}))
      ->capture_default_str();
  cmd->add_option(
         "--udp-threads", run.udp_threads,
         "with --tcp and --udp: queues (and workers) of their own for UDP, added to --threads; "
         "the kernel segments UDP aggregates before it queues them there")
      ->check(CLI::Range(1U, 1024U))
      ->capture_default_str();
  // Stored as a negative and inverted in run_verb. The environment variable can set it when the
  // flag is absent.
  cmd->add_flag("--no-gso", no_gso,
                "queue every aggregate segmented, one queue block for TCP and UDP (default: TCP "
                "aggregates are queued whole, QUEUE_GSO=1)")
      ->envname("NFQCTL_NO_GSO");
  cmd->add_option("--mode", run.mode,
                  "stream: patterns may span segments; block: each packet alone")
      ->check(CLI::IsMember({"stream", "block"}))
      ->capture_default_str();
  cmd->add_flag("--fail-open", run.fail_open,
                "let traffic pass while the filter is down (--queue-bypass); default: drop it");
  cmd->add_flag("--monitor", run.monitor,
                "every rule only alerts, whatever its action in the file: matches are reported "
                "(alert events), nothing is cut or dropped");
  cmd->add_flag("--json", run.json,
                "print events as one JSON object per line (blocks and alerts also as EVE alert "
                "records)");
  cmd->add_flag(
      "--no-connections", run.no_connections,
      "print no connection opened/closed events (blocks and the controller's own events only)");
  // A CLI11 validator accepts a value by returning an empty string; any other text is the error
  // shown, and parsing fails before the filter is started.
  cmd->add_option("--metrics", run.metrics, "HOST:PORT for the filter's metrics (METRICS_ADDR)")
      ->check(CLI::Validator(
          [](const std::string& value) -> std::string {
            return nfq::protocol::is_metrics_address(value)
                       ? ""
                       : "not HOST:PORT (an IPv4 address and a port from 1 to 65535): " + value;
          },
          "HOST:PORT"));
  cmd->add_option("--filter", run.filter, "nfqfilter to run (default: beside nfqctl, then PATH)");
  cmd->add_option("--max-restarts", run.max_restarts,
                  "restarts in a row of a failing filter before giving up")
      ->envname("NFQCTL_MAX_RESTARTS")
      ->check(CLI::Range(0, 1000))
      ->capture_default_str();
  // Fractions are allowed: 0.5 becomes 500 ms in run_verb.
  cmd->add_option("--start-timeout", c->start_timeout,
                  "seconds the filter may take to bind its queues")
      ->envname("NFQCTL_START_TIMEOUT")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  cmd->add_option("--rules-timeout", c->rules_timeout,
                  "seconds the filter may take to compile a rule set")
      ->envname("NFQCTL_RULES_TIMEOUT")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  cmd->footer(
      "The filter inherits nfqctl's environment: its settings (TCP_MAX_CONNECTIONS, CUT_TIMEOUT, "
      "...) "
      "can be given there; NTHREADS, MATCH_MODE, METRICS_ADDR, FAIL_OPEN, QUEUE_GSO and "
      "SEGMENT_QUEUES "
      "come from the options.");
  // Nothing is started during parsing; run_verb alters the shared options in place when main calls
  // the action.
  cmd->callback([c, &action] { action = [c] { return run_verb(*c); }; });
}

}  // namespace nfqctl
