// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/rule_compile.hpp"

#include <hs/hs.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "protocol/rule_pattern.hpp"

namespace nfqctl {

namespace {

// Test-compiles rules with Hyperscan and throws the databases away, keeping only the errors.
// compile_rules first tries each rule alone in block and stream mode, so that a failure belongs to
// one line, and asks matches_empty about those that pass. Only when no rule was refused does it
// compile each direction's rules together, which can fail even if each rule compiles alone. The
// deleters free what the library allocates on both success and failure.
struct database_deleter {
  void operator()(hs_database_t* db) const { hs_free_database(db); }
};
struct compile_error_deleter {
  void operator()(hs_compile_error_t* e) const { hs_free_compile_error(e); }
};

// The protocol header has its own copies of these flag values; if one differed from the library's,
// the build stops here instead of rules compiling with other flags.
static_assert(nfq::protocol::HS_CASELESS == HS_FLAG_CASELESS);
static_assert(nfq::protocol::HS_SINGLEMATCH == HS_FLAG_SINGLEMATCH);
static_assert(nfq::protocol::HS_ALLOWEMPTY == HS_FLAG_ALLOWEMPTY);

struct expr_info_deleter {
  void operator()(hs_expr_info_t* info) const { std::free(info); }  // malloc'd by the library
};

// The expression is a position in the vector given to compile, not a line number, and is negative
// when no single rule is to blame.
struct Failure {
  int expression = 0;
  std::string message;
};

std::optional<Failure> compile(const std::vector<const file_rule*>& rules, unsigned int mode) {
  std::vector<std::string> texts;
  std::vector<const char*> expressions;
  std::vector<unsigned int> flags, ids;
  // The expressions point into these strings. Without the reserve, a growing vector would move
  // them, and the pointers to short strings stored inside the objects would dangle.
  texts.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    texts.push_back(nfq::protocol::hyperscan_expression(rules[i]->pattern));
    expressions.push_back(texts.back().c_str());
    flags.push_back(nfq::protocol::hyperscan_flags(!rules[i]->caseless));
    ids.push_back(static_cast<unsigned int>(i));
  }
  hs_database_t* raw_db = nullptr;
  hs_compile_error_t* raw_error = nullptr;
  const hs_error_t rc =
      hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                       static_cast<unsigned int>(rules.size()), mode, nullptr, &raw_db, &raw_error);
  std::unique_ptr<hs_database_t, database_deleter> db(raw_db);
  std::unique_ptr<hs_compile_error_t, compile_error_deleter> error(raw_error);
  if (rc == HS_SUCCESS) return std::nullopt;
  Failure f;
  f.expression = error ? error->expression : -1;
  f.message = error && error->message ? error->message : "unknown compile error";
  return f;
}

// Hyperscan's own reading: a pattern whose shortest match is empty matches
// at the start (or, `$`, at the end) of every payload.
bool matches_empty(const file_rule& rule) {
  const std::string text = nfq::protocol::hyperscan_expression(rule.pattern);
  hs_expr_info_t* raw_info = nullptr;
  hs_compile_error_t* raw_error = nullptr;
  const hs_error_t rc = hs_expression_info(
      text.c_str(), nfq::protocol::hyperscan_flags(!rule.caseless), &raw_info, &raw_error);
  std::unique_ptr<hs_expr_info_t, expr_info_deleter> info(raw_info);
  std::unique_ptr<hs_compile_error_t, compile_error_deleter> error(raw_error);
  // For example, a* has a minimum width of 0 and a+ has 1. A failed call counts as false, since
  // compile has already had its say on the pattern.
  return rc == HS_SUCCESS && info && info->min_width == 0;
}

}  // namespace

std::vector<compile_error> compile_rules(const std::vector<file_rule>& rules) {
  std::vector<compile_error> errors;
  for (const file_rule& rule : rules) {
    const auto block = compile({&rule}, HS_MODE_BLOCK);
    const auto stream = compile({&rule}, HS_MODE_STREAM);
    // When both modes fail, the block mode message stands for the two, so a rule yields at most
    // one error.
    if (block && stream) {
      errors.push_back({rule.line, block->message});
    } else if (block) {
      errors.push_back({rule.line, block->message + " (block mode)"});
    } else if (stream) {
      errors.push_back({rule.line, stream->message + " (stream mode)"});
    } else if (!rule.every_payload && matches_empty(rule)) {
      errors.push_back({rule.line,
                        "the pattern can match the empty string, so it would match every payload "
                        "(the flag e says that is meant)"});
    }
  }
  // A rule that fails alone would fail again within its set and be reported twice.
  if (!errors.empty()) return errors;
  for (const protocol::direction d : {protocol::direction::client, protocol::direction::server}) {
    std::vector<const file_rule*> set;
    for (const file_rule& rule : rules)
      if (rule.direction == d) set.push_back(&rule);
    if (set.empty()) continue;
    for (const unsigned int mode : {HS_MODE_BLOCK, HS_MODE_STREAM}) {
      if (auto f = compile(set, mode)) {
        const int line = f->expression >= 0 && static_cast<std::size_t>(f->expression) < set.size()
                             ? set[static_cast<std::size_t>(f->expression)]->line
                             : 0;
        errors.push_back({line, f->message + " (" + std::string(direction_name(d)) +
                                    " rules together, " +
                                    (mode == HS_MODE_BLOCK ? "block" : "stream") + " mode)"});
        // One error per direction is enough: stream mode is not tried after block mode fails, but
        // the other direction still is.
        break;
      }
    }
  }
  return errors;
}

}  // namespace nfqctl
