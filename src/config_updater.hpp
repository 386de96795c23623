// The configuration loop: one complete rule set per line on standard input.
//
// Runs on the main thread for the rest of the process's life once start-up is
// done. Each line is split into white-space separated tokens and compiled into
// a new rule set in the mode of the active one; only a rule set that builds
// completely replaces the active one. End of input ends the process.
//
//   config_updater();          // never returns; exit(1) at end of input
//   apply_config_line(line);   // one line's handling, as the loop does it
#pragma once

#include <istream>
#include <string>
#include <vector>

// Splits a line into its non-empty white-space separated words.
std::vector<std::string> split_tokens(const std::string& line);

// Handles one line read from standard input (without its line feed): logs it,
// builds the rule set and installs it, or logs the failure and keeps the
// active rule set. Returns true when the new rule set was installed.
bool apply_config_line(const std::string& line);

// Reads lines from `in` and applies them until the input ends or fails.
// Returns the fatal line's reason ("cin.eof()" or "cin.bad()") after logging it.
const char* run_config_loop(std::istream& in);

// The loop on standard input; ends the process with exit status 1.
[[noreturn]] void config_updater();
