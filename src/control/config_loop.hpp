// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration loop: one complete rule set per line on standard input.
//
// Runs on the main thread for the rest of the process's life once start-up is
// done. Each line is split into white-space separated tokens and handed to
// the installer, which builds a rule set from them and makes it the active
// one, or throws and leaves the active one as it is. End of input ends the
// process. The loop knows nothing of rules: the application passes the
// installer in.
//
//   run_config_updater(install);            // never returns; status 1 at end of input
//   apply_config_line(line, install);       // one line's handling, as the loop does it
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace nfq {

// Builds and installs the rule set of one line's tokens; throws on failure
// (after logging what was wrong with them).
using rule_installer = std::function<void(const std::vector<std::string>& tokens)>;

// Splits a line into its non-empty white-space separated words.
std::vector<std::string> split_tokens(const std::string& line);

// Handles one line read from standard input (without its line feed): logs it,
// installs its rule set, or logs the failure and keeps the active rule set.
// Returns true when the new rule set was installed.
bool apply_config_line(const std::string& line, const rule_installer& install);

// Reads lines from `in` and applies them until the input ends or fails.
// Returns the fatal line's reason ("cin.eof()" or "cin.bad()") after logging it.
std::string_view run_config_loop(std::istream& in, const rule_installer& install);

// The loop on standard input; ends the process with exit status 1.
[[noreturn]] void run_config_updater(const rule_installer& install);

}  // namespace nfq
