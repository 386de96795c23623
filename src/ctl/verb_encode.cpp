// SPDX-License-Identifier: GPL-2.0-or-later
// `nfqctl encode FILE`: prints the line nfqfilter reads on its standard input
// for the rules of FILE (after checking them as `check` does).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "ctl/rule_check.hpp"
#include "ctl/verbs.hpp"

namespace nfqctl {

void add_encode_verb(CLI::App& app, verb_action& action) {
  auto path = std::make_shared<std::string>();
  auto* cmd =
      app.add_subcommand("encode", "print the filter's standard-input line for a rule file");
  cmd->add_option("FILE", *path, "rule file")->required();
  cmd->callback([path, &action] {
    action = [path] {
      const rule_check checked = check_rule_file(*path);
      for (const std::string& w : checked.warnings) std::fprintf(stderr, "%s\n", w.c_str());
      for (const std::string& e : checked.errors) std::fprintf(stderr, "%s\n", e.c_str());
      if (!checked.ok()) return 1;
      std::printf("%s\n", checked.line.c_str());
      return 0;
    };
  });
}

}  // namespace nfqctl
