// nfqctl: runs nfqfilter for people. `run` filters ports on this host with a
// rule file, `check` compiles a rule file, `encode` prints the filter's input.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <system_error>

#include "chains.hpp"
#include "controller.hpp"
#include "rule_compile.hpp"
#include "rule_file.hpp"
#include "rule_token.hpp"

using namespace nfqctl;

namespace {

// Prints FILE:LINE: message for every error; false when there was one.
bool report_errors(const std::string& path, const RuleFile& file, bool compile) {
  std::vector<std::pair<int, std::string>> errors;
  for (const RuleError& e : file.errors) errors.emplace_back(e.line, e.message);
  // Rules that parsed are compiled even when other lines did not parse, so one
  // pass reports every bad line, in file order.
  if (compile)
    for (const CompileError& e : compile_rules(file.rules)) errors.emplace_back(e.line, e.message);
  std::stable_sort(errors.begin(), errors.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [line, message] : errors) {
    if (line > 0)
      std::fprintf(stderr, "%s:%d: %s\n", path.c_str(), line, message.c_str());
    else
      std::fprintf(stderr, "%s: %s\n", path.c_str(), message.c_str());
  }
  return errors.empty();
}

int load(const std::string& path, RuleFile& file) {
  try {
    file = load_rule_file(path);
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "%s: %s\n", path.c_str(), e.code().message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"nfqctl: run nfqfilter on this host with a rule file"};
  app.require_subcommand(1);

  RunOptions run;
  std::vector<std::string> hooks{"input"};
  auto* run_cmd = app.add_subcommand("run", "filter ports of this host until SIGINT or SIGTERM");
  run_cmd->add_option("--rules", run.rules, "rule file (reloaded on SIGHUP and when it changes)")
      ->required()
      ->check(CLI::ExistingFile);
  run_cmd->add_option("--tcp", run.tcp, "TCP ports to filter, both directions: 80,443,8000-8100");
  run_cmd->add_option("--udp", run.udp, "UDP ports to filter, both directions");
  run_cmd->add_option("--hook", hooks, "netfilter hook(s) to filter on")
      ->check(CLI::IsMember({"input", "forward", "output"}))
      ->capture_default_str();
  run_cmd->add_option("--threads", run.threads, "queues and worker threads of the filter")
      ->check(CLI::Range(1U, 1024U))
      ->capture_default_str();
  run_cmd->add_option("--mode", run.mode, "stream: patterns may span segments; block: each packet alone")
      ->check(CLI::IsMember({"stream", "block"}))
      ->capture_default_str();
  run_cmd->add_flag("--fail-open", run.fail_open,
                    "let traffic pass while the filter is down (--queue-bypass); default: drop it");
  run_cmd->add_flag("--json", run.json, "print events as one JSON object per line");
  run_cmd->add_option("--metrics", run.metrics, "HOST:PORT for the filter's metrics (METRICS_ADDR)");
  run_cmd->add_option("--filter", run.filter, "nfqfilter to run (default: beside nfqctl, then PATH)");
  run_cmd->add_option("--max-restarts", run.max_restarts,
                      "restarts in a row of a failing filter before giving up")
      ->envname("NFQCTL_MAX_RESTARTS")
      ->check(CLI::Range(0, 1000))
      ->capture_default_str();

  double start_timeout = 10, rules_timeout = 120;
  run_cmd->add_option("--start-timeout", start_timeout, "seconds the filter may take to bind its queues")
      ->envname("NFQCTL_START_TIMEOUT")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  run_cmd->add_option("--rules-timeout", rules_timeout, "seconds the filter may take to compile a rule set")
      ->envname("NFQCTL_RULES_TIMEOUT")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();

  std::vector<std::string> check_paths;
  std::string encode_path;
  auto* check_cmd = app.add_subcommand("check", "parse and compile rule files; FILE:LINE: message per error");
  check_cmd->add_option("FILE", check_paths, "rule files")->required();
  auto* encode_cmd = app.add_subcommand("encode", "print the filter's standard-input line for a rule file");
  encode_cmd->add_option("FILE", encode_path, "rule file")->required();

  CLI11_PARSE(app, argc, argv);

  if (*encode_cmd) {
    RuleFile file;
    if (load(encode_path, file) != 0 || !report_errors(encode_path, file, true)) return 1;
    std::printf("%s\n", encode_rule_set(file.rules).c_str());
    return 0;
  }
  if (*check_cmd) {
    int status = 0;
    for (const std::string& path : check_paths) {
      RuleFile file;
      if (load(path, file) != 0 || !report_errors(path, file, true)) {
        status = 1;
        continue;
      }
      std::printf("%s: %zu rules (%zu client, %zu server), all compile in block and stream mode\n",
                  path.c_str(), file.rules.size(), file.count(Direction::client),
                  file.count(Direction::server));
    }
    return status;
  }

  run.start_timeout_ms = static_cast<int>(start_timeout * 1000);
  run.rules_timeout_ms = static_cast<int>(rules_timeout * 1000);
  run.hooks.clear();
  const std::map<std::string, Hook> names{{"input", Hook::input}, {"forward", Hook::forward}, {"output", Hook::output}};
  for (const std::string& h : hooks) {
    const Hook hook = names.at(h);
    if (std::find(run.hooks.begin(), run.hooks.end(), hook) == run.hooks.end()) run.hooks.push_back(hook);
  }
  if (run.tcp.empty() && run.udp.empty()) {
    std::fprintf(stderr, "nfqctl run: give the ports to filter with --tcp and/or --udp\n");
    return 2;
  }
  try {
    if (!run.tcp.empty()) parse_ports(run.tcp);
    if (!run.udp.empty()) parse_ports(run.udp);
  } catch (const std::invalid_argument& e) {
    std::fprintf(stderr, "nfqctl run: %s\n", e.what());
    return 2;
  }
  if (!have_net_admin()) {
    std::fprintf(stderr,
                 "nfqctl run: needs root (CAP_NET_ADMIN) to bind netfilter queues and install "
                 "iptables rules; run it as root or with sudo\n");
    return 1;
  }
  return run_controller(run);
}
