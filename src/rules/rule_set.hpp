// SPDX-License-Identifier: GPL-2.0-or-later
// Compiled rule sets.
//
// A rule_set is one configuration line compiled by Hyperscan into one
// database per direction (client data: C rules; server data: S rules). Rule
// sets are built on the main thread only, never change afterwards, and reach
// the workers as std::shared_ptr<const rule_set> through the active handle
// (rules/active_rules.hpp); whoever holds one keeps its databases alive.
//
//   auto rules = std::make_shared<const rule_set>(tokens, /*stream=*/true);
//   const hs_database_t* db = rules->database(direction::client);  // null: no C rules
//   std::string_view token = rules->token(direction::client, match_id);
#pragma once

#include <hs.h>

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

class rule_set {
 public:
  // Decodes and compiles one configuration line's tokens (stream mode when
  // `stream` is true). Throws bad_token or hyperscan_error, after one
  // warning line that says what was wrong.
  rule_set(const std::vector<std::string>& tokens, bool stream);
  // The empty rule set: no rules, no databases.
  explicit rule_set(bool stream);

  rule_set(const rule_set&) = delete;
  rule_set& operator=(const rule_set&) = delete;

  bool stream_mode() const noexcept { return stream_; }
  // The database of one direction's rules, or null when it has none.
  const hs_database_t* database(direction d) const noexcept { return side(d).db.get(); }
  // One direction's rules in match-id order.
  const std::vector<rule>& rules(direction d) const noexcept { return side(d).rules; }
  // The token of the rule with match id `id`: what follows "BLOCKED ".
  std::string_view token(direction d, unsigned int id) const { return side(d).rules.at(id).token; }

 private:
  struct direction_rules {
    std::vector<rule> rules;
    database_ptr db;  // null when `rules` is empty
  };

  const direction_rules& side(direction d) const noexcept {
    return d == direction::client ? client_ : server_;
  }
  void compile(direction_rules& side) const;

  bool stream_;
  direction_rules client_;
  direction_rules server_;
};

}  // namespace nfq
