// SPDX-License-Identifier: GPL-2.0-or-later
// file_rule files: the people-facing form of a rule set.
//
// One rule per line: a direction (`client` or `server`), then the pattern
// between slashes with optional flags, as regexes are written elsewhere:
//
//   # comments and blank lines are ignored
//   client /drop\s+table/i
//   server /secret-[0-9]{4}/
//
// After the flags a rule may take options, separated by blanks, each once:
//
//   client /wp-admin\/setup/i alert id=1001 msg="setup page" category="Web Application Attack"
//
// `alert` (its matches are reported, its data passes) or `block` (the
// default), `id=N` (1 to 4294967295, unique in the file: events and metrics
// name the rule by it), `msg=` and `category=` (what an alert event's
// signature and category say; a word, or text in double quotes).
//
// Inside the pattern `\/` stands for `/`; every other escape, `\xHH`
// included, is handed to Hyperscan as written (a raw zero byte is written
// `\x00` for the compiler, by the filter and by `check` alike:
// protocol/rule_pattern.hpp). Flags: `i` any case, `s` dot matches newlines, `m`
// ^ and $ match at line ends, `e` the pattern may match the empty string, and
// so every payload (without it such a rule is an error: rule_compile.hpp).
//
// Parsing never stops at the first bad line: every error is collected with its
// line number, so that `nfqctl check` can report them all at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/direction.hpp"

namespace nfqctl {

// Directions are the filter's own (protocol/direction.hpp).
namespace protocol = nfq::protocol;
using nfq::protocol::direction_name;

struct file_rule {
  int line = 0;  // 1-based line in the file
  protocol::direction direction = protocol::direction::client;
  std::string pattern;         // the Hyperscan expression, flags other than `i` included
  bool caseless = false;       // the `i` flag: the filter's case-insensitive bit
  bool every_payload = false;  // the `e` flag: matching the empty string is meant
  bool alert_only = false;     // `alert`: reported, never blocked
  std::uint32_t id = 0;        // `id=N`; 0: none given
  std::string msg;             // `msg=`: empty when none given
  std::string category;        // `category=`: empty when none given
  std::string source;          // the direction, pattern and flags as written

  bool operator==(const file_rule&) const = default;
};

struct rule_error {
  int line = 0;
  std::string message;

  bool operator==(const rule_error&) const = default;
};

struct rule_file {
  std::vector<file_rule> rules;
  std::vector<rule_error> errors;
  std::vector<rule_error> warnings;  // rules that work but are likely a mistake (a repeated rule)

  bool ok() const { return errors.empty(); }
  std::size_t count(protocol::direction d) const;
};

// Parses the text of a rule file.
rule_file parse_rules(std::string_view text);

// Reads and parses `path`; throws std::system_error when it cannot be read.
// Throws std::system_error when the file cannot be read (a directory included).
rule_file load_rule_file(const std::string& path);

}  // namespace nfqctl
