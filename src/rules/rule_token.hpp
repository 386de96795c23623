// SPDX-License-Identifier: GPL-2.0-or-later
// Rule tokens: the text form in which the controller sends one rule.
//
// A token is <case><direction><hex>: '1' case-sensitive or '0' caseless, 'C'
// client data or 'S' server data, then the expression as hexadecimal text.
// Decoding runs on the main thread while a configuration line is built.
//
//   decoded_rule r = decode_rule_token("1C616263");  // "abc", client data, case-sensitive
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace nfq {

// Which side of a connection sent the data: the client (the side that opened
// it; token letter 'C') or the server ('S'). A datagram counts as client data.
enum class direction : std::uint8_t { client = 0, server = 1 };

struct decoded_rule {
  std::string expression;  // the expression's bytes; may hold any byte, zero included
  nfq::direction direction;
  bool case_sensitive;
};

// A token the decoder refuses; its message is one of contract::error's token texts.
class bad_token : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Checks and decodes one token. A rejected token writes one warning line to
// standard error and throws bad_token.
decoded_rule decode_rule_token(const std::string& token);

// Appends one byte per pair of characters of `hex` to `out`, each pair read
// with strtol in base 16 (so a pair without hex digits gives 0). Returns false
// only when the output could not be grown.
bool unhexlify(std::string_view hex, std::string& out);

}  // namespace nfq
