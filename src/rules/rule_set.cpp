// SPDX-License-Identifier: GPL-2.0-or-later
#include "rules/rule_set.hpp"

#include <algorithm>
#include <climits>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "protocol/rule_pattern.hpp"

namespace nfq {

// Sorts one line's tokens into client and server rules, then gives each direction that has rules a
// Hyperscan database, compiled here or shared with the previous rule set. Every token is decoded
// before anything compiles, so a bad token throws first. A rule's index within its direction
// becomes its match id: "1C61 1S62 0C63" gives client ids 0 and 1 and server id 0. The asserts
// matter because the protocol's flag values go to Hyperscan unconverted.
static_assert(protocol::HS_CASELESS == HS_FLAG_CASELESS);
static_assert(protocol::HS_SINGLEMATCH == HS_FLAG_SINGLEMATCH);
static_assert(protocol::HS_ALLOWEMPTY == HS_FLAG_ALLOWEMPTY);

rule_set::rule_set(bool stream) : stream_(stream) {}

namespace {

// Order counts, since match ids are positions: sharing a database between reordered lists would
// report the wrong token for a match.
bool same_rules(const std::vector<rule>& a, const std::vector<rule>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!same_rule(a[i].decoded, b[i].decoded)) return false;
  }
  return true;
}

// The widest match of one expression that compiled, or 0 when it has no bound.
unsigned int bounded_width(const char* expression, unsigned int flags) {
  hs_expr_info_t* raw_info = nullptr;
  hs_compile_error_t* raw_error = nullptr;
  const hs_error_t rc = hs_expression_info(expression, flags, &raw_info, &raw_error);
  const expression_info_ptr info(raw_info);
  const compile_error_ptr error(raw_error);
  // Hyperscan gives UINT_MAX for an unbounded expression such as "a+"; returning 0 keeps it from
  // swamping the maximum taken in compile.
  if (rc != HS_SUCCESS || info == nullptr || info->max_width == UINT_MAX) return 0;
  return info->max_width;
}

}  // namespace

rule_set::rule_set(const std::vector<std::string>& tokens, bool stream, const rule_set* previous)
    : stream_(stream) {
  // A block database cannot scan streams, nor a stream database blocks, so a rule set of the other
  // mode has nothing to share.
  if (previous != nullptr && previous->stream_ != stream) previous = nullptr;
  for (const std::string& token : tokens) {
    decoded_rule decoded = decode_rule_token(token);
    direction_rules& side = decoded.direction == direction::client ? client_ : server_;
    side.rules.push_back(rule{token, std::move(decoded)});
  }
  // Client rules first: a failure there means the server rules are never compiled.
  compile(client_, previous != nullptr ? &previous->client_ : nullptr);
  compile(server_, previous != nullptr ? &previous->server_ : nullptr);
}

void rule_set::compile(direction_rules& side, const direction_rules* previous) const {
  if (side.rules.empty()) return;
  if (previous != nullptr && same_rules(side.rules, previous->rules)) {
    side.db = previous->db;
    side.max_width = previous->max_width;
    return;
  }
  // Zero bytes written as \x00: the compiler takes zero-terminated strings.
  std::vector<std::string> texts;
  std::vector<const char*> expressions;
  std::vector<unsigned int> flags;
  std::vector<unsigned int> ids;
  // The reserve keeps `texts` from reallocating: a short string stores its characters inside
  // itself, so moving it would leave the pointers in `expressions` dangling.
  texts.reserve(side.rules.size());
  expressions.reserve(side.rules.size());
  flags.reserve(side.rules.size());
  ids.reserve(side.rules.size());
  for (std::size_t i = 0; i < side.rules.size(); ++i) {
    const decoded_rule& decoded = side.rules[i].decoded;
    texts.push_back(protocol::hyperscan_expression(decoded.expression));
    expressions.push_back(texts.back().c_str());
    flags.push_back(protocol::hyperscan_flags(decoded.case_sensitive));
    ids.push_back(static_cast<unsigned int>(i));
  }
  hs_database_t* raw_db = nullptr;
  hs_compile_error_t* raw_error = nullptr;
  const hs_error_t rc = hs_compile_multi(
      expressions.data(), flags.data(), ids.data(), static_cast<unsigned int>(side.rules.size()),
      stream_ ? HS_MODE_STREAM : HS_MODE_BLOCK, nullptr, &raw_db, &raw_error);
  // Both handles get owners before the result is checked, so the throw below still frees the
  // error, after its message has been logged.
  database_ptr db(raw_db);
  const compile_error_ptr error(raw_error);
  if (rc != HS_SUCCESS) {
    const char* message = error && error->message ? error->message : "unknown error";
    log_line("warning", contract::where::rule_compiler, contract::text::compile_failed(message));
    throw hyperscan_error(contract::error::compile);
  }
  side.db = std::shared_ptr<hs_database_t>(db.release(), database_deleter{});
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    // Rules "abc" and "a+" give max(3, 0) = 3.
    side.max_width = std::max(side.max_width, bounded_width(expressions[i], flags[i]));
  }
}

}  // namespace nfq
