// SPDX-License-Identifier: GPL-2.0-or-later
// A rule file read, parsed and compiled as the filter would compile it, with
// every problem as a "FILE:LINE: message" text: what `check`, `encode` and
// `run` (at start and on every reload) all do first.
//
//   const rule_check checked = check_rule_file("rules.conf");
//   if (!checked.ok()) for (const auto& e : checked.errors) std::fputs(e.c_str(), stderr);
#pragma once

#include <string>
#include <vector>

#include "ctl/rule_file.hpp"

namespace nfqctl {

struct rule_check {
  std::vector<file_rule> rules;       // the lines that parsed
  std::string line;                   // the encoded rule set, only when there are no errors
  std::vector<std::string> errors;    // "FILE:LINE: message", in line order, control bytes escaped
  std::vector<std::string> warnings;  // "FILE:LINE: warning: message"
  bool readable = true;               // false: the file itself could not be read

  bool ok() const { return errors.empty(); }
};

rule_check check_rule_file(const std::string& path);

// `run --monitor`: every rule of `checked` only alerts, its line encoded so.
void alert_only(rule_check& checked);

std::size_t count_rules(const std::vector<file_rule>& rules, protocol::direction d);

// "2 client, 1 server"
std::string counts_text(const std::vector<file_rule>& rules);

}  // namespace nfqctl
