// SPDX-License-Identifier: GPL-2.0-or-later
// Rule files: the people-facing form of a rule set.
//
// One rule per line: a direction (`client` or `server`), then the pattern
// between slashes with optional flags, as regexes are written elsewhere:
//
//   # comments and blank lines are ignored
//   client /drop\s+table/i
//   server /secret-[0-9]{4}/
//
// Inside the pattern `\/` stands for `/`; every other escape, `\xHH`
// included, is handed to Hyperscan as written (a raw zero byte is written
// `\x00` for the compiler, by the filter and by `check` alike:
// protocol/rule_pattern.hpp). Flags: `i` any case, `s` dot matches newlines, `m`
// ^ and $ match at line ends.
//
// Parsing never stops at the first bad line: every error is collected with its
// line number, so that `nfqctl check` can report them all at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/direction.hpp"

namespace nfqctl {

// The filter's own direction (protocol/direction.hpp).
using Direction = nfq::protocol::direction;
using nfq::protocol::direction_name;

struct Rule {
  int line = 0;                       // 1-based line in the file
  Direction direction = Direction::client;
  std::string pattern;                // the Hyperscan expression, flags other than `i` included
  bool caseless = false;              // the `i` flag: the filter's case-insensitive bit
  std::string source;                 // the rule as written, without comment or surrounding blanks

  bool operator==(const Rule&) const = default;
};

struct RuleError {
  int line = 0;
  std::string message;

  bool operator==(const RuleError&) const = default;
};

struct RuleFile {
  std::vector<Rule> rules;
  std::vector<RuleError> errors;
  std::vector<RuleError> warnings;  // rules that work but are likely a mistake (a repeated rule)

  bool ok() const { return errors.empty(); }
  std::size_t count(Direction d) const;
};

// Parses the text of a rule file.
RuleFile parse_rules(std::string_view text);

// Reads and parses `path`; throws std::system_error when it cannot be read.
// Throws std::system_error when the file cannot be read (a directory included).
RuleFile load_rule_file(const std::string& path);

}  // namespace nfqctl
