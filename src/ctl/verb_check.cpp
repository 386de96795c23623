// SPDX-License-Identifier: GPL-2.0-or-later
// `nfqctl check FILE...`: parses and compiles each rule file as the filter
// would; FILE:LINE: message for each problem on standard error, one summary
// line per file, exit 1 when any file has an error or no rule at all.
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ctl/rule_check.hpp"
#include "ctl/verbs.hpp"

namespace nfqctl {

namespace {

bool check_one(const std::string& path) {
  const rule_check checked = check_rule_file(path);
  for (const std::string& w : checked.warnings) std::fprintf(stderr, "%s\n", w.c_str());
  for (const std::string& e : checked.errors) std::fprintf(stderr, "%s\n", e.c_str());
  if (!checked.readable) return false;
  if (!checked.ok()) {
    std::fprintf(stderr, "%s: %zu error%s; the file would be refused\n", path.c_str(),
                 checked.errors.size(), checked.errors.size() == 1 ? "" : "s");
    return false;
  }
  if (checked.rules.empty()) {
    std::fprintf(stderr, "%s: no rules (nothing would be blocked)\n", path.c_str());
    return false;
  }
  const auto alerting = std::count_if(checked.rules.begin(), checked.rules.end(),
                                      [](const file_rule& r) { return r.alert_only; });
  const std::string alerts = alerting == 0 ? "" : "; " + std::to_string(alerting) + " only alert";
  std::printf("%s: %zu rules (%s%s), all compile in block and stream mode\n", path.c_str(),
              checked.rules.size(), counts_text(checked.rules).c_str(), alerts.c_str());
  return true;
}

}  // namespace

void add_check_verb(CLI::App& app, verb_action& action) {
  auto paths = std::make_shared<std::vector<std::string>>();
  auto* cmd =
      app.add_subcommand("check", "parse and compile rule files; FILE:LINE: message per error");
  cmd->add_option("FILE", *paths, "rule files")->required();
  cmd->callback([paths, &action] {
    action = [paths] {
      int status = 0;
      for (const std::string& path : *paths)
        if (!check_one(path)) status = 1;
      std::fflush(stdout);
      return status;
    };
  });
}

}  // namespace nfqctl
