// SPDX-License-Identifier: GPL-2.0-or-later
// Compiles rules with Hyperscan exactly as the filter does (HS_FLAG_SINGLEMATCH
// | HS_FLAG_ALLOWEMPTY, plus HS_FLAG_CASELESS for `i`), in block and in stream
// mode, so that a bad pattern is named by its line before the filter sees it.
//
//   for (const CompileError& e : compile_rules(file.rules)) report(e.line, e.message);
#pragma once

#include <string>
#include <vector>

#include "rule_file.hpp"

namespace nfqctl {

struct CompileError {
  int line = 0;         // 0: the rule set as a whole
  std::string message;  // Hyperscan's message, with the mode when only one mode fails
};

// Every rule alone in both modes; when all of them compile, each direction's
// set as one database in both modes, as the filter builds it.
std::vector<CompileError> compile_rules(const std::vector<Rule>& rules);

}  // namespace nfqctl
