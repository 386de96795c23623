// SPDX-License-Identifier: GPL-2.0-or-later
// Compiles rules with Hyperscan as the filter does (the flags and expression
// text of protocol/rule_pattern.hpp), in block and in stream mode, so that a
// bad pattern is named by its line before the filter sees it.
//
//   for (const compile_error& e : compile_rules(file.rules)) report(e.line, e.message);
#pragma once

#include <string>
#include <vector>

#include "ctl/rule_file.hpp"

namespace nfqctl {

struct compile_error {
  int line = 0;         // 0: the rule set as a whole
  std::string message;  // Hyperscan's message, with the mode when only one mode fails
};

// Every rule alone in both modes, and refused when it can match the empty
// string (min_width 0) unless it has the `e` flag; when all of them compile, each direction's
// set as one database in both modes, as the filter builds it.
std::vector<compile_error> compile_rules(const std::vector<file_rule>& rules);

}  // namespace nfqctl
