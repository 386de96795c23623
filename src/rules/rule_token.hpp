// SPDX-License-Identifier: GPL-2.0-or-later
// Rule tokens as the filter takes them: decoded by the one codec both
// programs share (protocol/rule_token.hpp), a refused token reported on
// standard error. Decoding runs on the main thread while a configuration line
// is built.
//
//   decoded_rule r = decode_rule_token("1C616263");  // "abc", client data, case-sensitive
#pragma once

#include <stdexcept>
#include <string_view>

#include "protocol/direction.hpp"
#include "protocol/rule_token.hpp"

namespace nfq {

using direction = protocol::direction;
using decoded_rule = protocol::rule;

// A token the decoder refuses; its message is one of contract::error's token texts.
class bad_token : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks and decodes one token. A refused token (a bad length, case flag or
// direction, or a character from position 2 on that is not a hexadecimal
// digit) writes one warning line to standard error and throws bad_token.
decoded_rule decode_rule_token(std::string_view token);

}  // namespace nfq
