// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/rule_token.hpp"

#include "protocol/rule_token.hpp"

namespace nfqctl {

// Turns file rules into the filter's tokens and back through the codec in `protocol`, flipping
// `caseless` to the codec's `case_sensitive` and back on the way. Only pattern, direction, case,
// alert flag and id travel; `msg`, `category` and the line number stay behind.
std::string encode_token(const file_rule& rule) {
  return nfq::protocol::encode_token(
      {rule.pattern, rule.direction, !rule.caseless, rule.alert_only, rule.id});
}

// An empty rule set gives an empty string, and no newline is added.
std::string encode_rule_set(const std::vector<file_rule>& rules) {
  std::string line;
  for (const file_rule& rule : rules) {
    if (!line.empty()) line.push_back(' ');
    line += encode_token(rule);
  }
  return line;
}

std::optional<decoded_token> decode_token(std::string_view token) {
  nfq::protocol::decoded_token decoded = nfq::protocol::decode_token(token);
  if (decoded.fault != nfq::protocol::token_fault::none) return std::nullopt;
  return decoded_token{decoded.value.direction, !decoded.value.case_sensitive,
                       std::move(decoded.value.expression), decoded.value.alert_only,
                       decoded.value.id};
}

}  // namespace nfqctl
