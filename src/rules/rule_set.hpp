// SPDX-License-Identifier: GPL-2.0-or-later
// Compiled rule sets.
//
// A rule_set is one configuration line compiled by Hyperscan into one
// database per direction (client data: C rules; server data: S rules). Rule
// sets are built on the main thread only, never change afterwards, and reach
// the workers as std::shared_ptr<const rule_set> through the active handle
// (rules/active_rules.hpp); whoever holds one keeps its databases alive.
// A rule set built beside the one it replaces takes over the database of each
// direction whose rules are the same, in the same order: matchers then see the
// same database and carry on with the streams they hold.
//
//   auto rules = std::make_shared<const rule_set>(tokens, /*stream=*/true);
//   auto next = std::make_shared<const rule_set>(edited, true, rules.get());
//   const hs_database_t* db = rules->database(direction::client);  // null: no C rules
//   std::string_view token = rules->token(direction::client, match_id);
#pragma once

#include <hs.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rules/hyperscan.hpp"
#include "rules/rule_token.hpp"

namespace nfq {

// One rule: the token as the controller sent it, and what it decodes to.
struct rule {
  std::string token;
  decoded_rule decoded;
};

// Whether two rules are the same rule: direction, expression, case and
// whether it only alerts, which is what a token says whatever the case of its
// hex digits and its id. A rule that goes from alerting to blocking (or back)
// is a new rule: Hyperscan reports a rule once per stream, so a stream where
// it alerted would never block it.
inline bool same_rule(const decoded_rule& a, const decoded_rule& b) noexcept {
  return a.direction == b.direction && a.case_sensitive == b.case_sensitive &&
         a.alert_only == b.alert_only && a.expression == b.expression;
}

class rule_set {
 public:
  // Decodes and compiles one configuration line's tokens (stream mode when
  // `stream` is true). Throws bad_token or hyperscan_error, after one
  // warning line that says what was wrong. With `previous` (a rule set of
  // the same mode), a direction whose rules equal its rules shares its
  // database instead of compiling one.
  rule_set(const std::vector<std::string>& tokens, bool stream, const rule_set* previous = nullptr);
  // The empty rule set: no rules, no databases.
  explicit rule_set(bool stream);

  rule_set(const rule_set&) = delete;
  rule_set& operator=(const rule_set&) = delete;

  bool stream_mode() const noexcept { return stream_; }
  // The database of one direction's rules, or null when it has none.
  const hs_database_t* database(direction d) const noexcept { return side(d).db.get(); }
  // One direction's rules in match-id order.
  const std::vector<rule>& rules(direction d) const noexcept { return side(d).rules; }
  // The widest match of one direction's rules whose width is bounded, in
  // bytes (0 when it has none): how much of a connection's past a rule
  // added by a reload may need to see (hs_expression_info's max_width).
  unsigned int max_width(direction d) const noexcept { return side(d).max_width; }
  // Whether the rule with match id `id` only alerts.
  bool alert_only(direction d, unsigned int id) const {
    return side(d).rules[id].decoded.alert_only;
  }
  // The token of the rule with match id `id`: what follows "BLOCKED " (or "ALERT ").
  std::string_view token(direction d, unsigned int id) const { return side(d).rules.at(id).token; }

 private:
  struct direction_rules {
    std::vector<rule> rules;
    std::shared_ptr<hs_database_t> db;  // null when `rules` is empty; may be shared
    unsigned int max_width = 0;
  };

  const direction_rules& side(direction d) const noexcept {
    return d == direction::client ? client_ : server_;
  }
  void compile(direction_rules& side, const direction_rules* previous) const;

  bool stream_;
  direction_rules client_;
  direction_rules server_;
};

}  // namespace nfq
