// SPDX-License-Identifier: GPL-2.0-or-later
// Numbers from the environment, read the same way by every part that takes
// a setting from it: unset gives the default; a value that is not a plain
// decimal number within the setting's range (a sign, blanks, other
// characters, a number too large) gives the default after one warning line
// "[warning] [<where>] <name> is not between <low> and <high>, using
// <default>". The warning is written once per process and setting, however
// many queues read it.
//
//   l.capacity = env_integer("CUT_TABLE_SIZE", 1, MAX_CUT_TABLE, l.capacity,
//   contract::where::cut_table); s.batch = env_integer("BATCH_SIZE", 1, 1024, s.batch,
//   contract::where::queue);
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace nfq {

// An integer within [low, high]; otherwise `fallback` after the warning.
std::uint64_t env_integer(const char* name, std::uint64_t low, std::uint64_t high,
                          std::uint64_t fallback, std::string_view where);

// env_integer(name, 1, most, fallback, where): a count or time that must not be 0.
std::uint64_t env_positive(const char* name, std::uint64_t fallback, std::uint64_t most,
                           std::string_view where);

// "0" or "1"; otherwise `fallback` after "<name> is neither 0 nor 1, using <fallback>".
bool env_switch(const char* name, bool fallback, std::string_view where);
// The same with a warning of its own, for a switch whose fallback is best
// said in words ("..., the queues fail closed").
bool env_switch(const char* name, bool fallback, std::string_view where, std::string_view warning);

// A number read the way atoi reads it: leading white space, an optional
// sign, then the digits up to the first other character; text that does not
// begin so gives 0. Where atoi's result would overflow, the value saturates
// at the bounds of 64 bits instead.
struct leading_number {
  std::int64_t value = 0;
  bool plain = false;  // digits only: nothing skipped, no sign, nothing after them
};
leading_number read_leading_number(const char* text);

// A count read as atoi reads it (NTHREADS): unset gives 1 silently; 0 or
// less gives 1 after the out_of_range warning (1 to `most`); text that only
// begins with a number is taken with "<name>=\"<value>\" is not a plain
// number, read as <n>". More than `most` gives nullopt, for the caller to
// refuse: a count that cannot be held is never cut down quietly.
std::optional<std::uint64_t> env_count(const char* name, std::uint64_t most,
                                       std::string_view where);

// Writes the warning line `text` unless a warning for `name` was written
// before in this process: for settings read once per queue.
void warn_setting_once(std::string_view name, std::string_view where, std::string_view text);

}  // namespace nfq
