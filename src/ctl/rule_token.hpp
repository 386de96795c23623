// SPDX-License-Identifier: GPL-2.0-or-later
// The filter's rule tokens, `[<a><id>:]<case><direction><hex>`, and rule-set lines,
// through the codec the filter decodes with (protocol/rule_token.hpp).
//
//   encode_token(rule)           -> "0C64726f70"   (caseless client rule "drop")
//   decode_token("0C64726f70")   -> {client, caseless, "drop"}
//   encode_rule_set(file.rules)  -> one line for the filter's standard input
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/rule_file.hpp"

namespace nfqctl {

struct decoded_token {
  protocol::direction direction = protocol::direction::client;
  bool caseless = false;
  std::string pattern;
  bool alert_only = false;
  std::uint32_t id = 0;

  bool operator==(const decoded_token&) const = default;
};

std::string encode_token(const file_rule& rule);

// The tokens of `rules` in file order, separated by one space.
std::string encode_rule_set(const std::vector<file_rule>& rules);

// Strict inverse of encode_token: nullopt for anything the encoder cannot
// produce (odd length, a bad case or direction character, a non-hex digit),
// which is what the filter refuses.
std::optional<decoded_token> decode_token(std::string_view token);

}  // namespace nfqctl
