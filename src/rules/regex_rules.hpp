// Compiled rule sets and the active rule-set handle.
//
// A RegexRules is one configuration line compiled by Hyperscan into one
// database per direction (input: C rules, client data; output: S rules,
// server data). Rule sets are built on the main thread only, never change
// afterwards, and are shared with the workers through `regex_config`:
//
//   regex_config.store(std::make_shared<RegexRules>(tokens, stream));  // main thread
//   std::shared_ptr<RegexRules> rules = regex_config.load();           // any worker
//
// A worker's copy keeps the rule set and its databases alive until it drops it.
#pragma once

#include <hs.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "rules/regex_token.hpp"

struct regex_ruleset {
  hs_database_t* hs_db = nullptr;  // null when the direction has no rules
  // Rule text per match id, reported after "BLOCKED ". Entries point into the
  // owning rule set's token texts, which live as long as the rule set.
  std::vector<const char*> regexes;
};

class RegexRules {
 public:
  using rule_list = std::vector<std::pair<std::string, decoded_regex>>;

  regex_ruleset output_ruleset;
  regex_ruleset input_ruleset;
  std::uint16_t version = 0;
  rule_list input_rules;
  rule_list output_rules;
  bool is_stream;
  // Never repeats within a process, unlike the 16-bit version, which wraps.
  std::uint64_t serial = 0;

  // Decodes and compiles one configuration line's tokens (stream mode when
  // `stream` is true). Throws std::runtime_error, or a std::exception_ptr
  // holding one, on any failure; a failed construction has still used a version.
  RegexRules(std::vector<std::string> tokens, bool stream);
  // The empty rule set: no rules, no databases.
  explicit RegexRules(bool stream);
  ~RegexRules();

  RegexRules(const RegexRules&) = delete;
  RegexRules& operator=(const RegexRules&) = delete;

  std::uint16_t ver() const { return version; }
  bool stream_mode() const { return is_stream; }

  void free_dbs();
  void fill_ruleset(rule_list& rules, regex_ruleset& ruleset);

  static std::uint16_t glob_seq;  // the version given out last

 private:
  void take_version();
  static std::uint64_t glob_serial;
};

// The active rule set. Replaced by the main thread, copied by every worker.
// It is never destroyed: workers may still copy it while the process ends.
extern std::atomic<std::shared_ptr<RegexRules>>& regex_config;
