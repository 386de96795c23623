// SPDX-License-Identifier: GPL-2.0-or-later
// Rule tokens: the text form in which a controller sends one rule to the
// filter, one token per rule on a configuration line.
//
// A token is <case><direction><hex>: '1' case-sensitive or '0' caseless, 'C'
// client data or 'S' server data, then the expression as hexadecimal text,
// two digits per byte (either case of letters). The two-character token
// ("1C", "0S") carries the empty expression, which matches every payload of
// its direction. Decoding is strict: anything the encoder cannot write is
// refused, a character that is not a hexadecimal digit (a zero byte included)
// as much as a bad length. Pure functions, safe on any thread.
//
//   encode_token({"abc", direction::client, true})   // "1C616263"
//   decoded_token d = decode_token("0S64726f70");      // d.fault == token_fault::none
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/direction.hpp"

namespace nfq::protocol {

struct rule {
  std::string expression;  // the expression's bytes; may hold any byte, zero included
  protocol::direction direction = direction::client;
  bool case_sensitive = true;

  bool operator==(const rule&) const = default;
};

// What is wrong with a refused token, in the order the checks are made.
enum class token_fault : std::uint8_t {
  none,
  length,     // shorter than 2 characters, or of odd length
  case_flag,  // position 0 is neither '0' nor '1'
  direction,  // position 1 is neither 'C' nor 'S'
  hex,        // a character from position 2 on is not a hexadecimal digit
};

struct decoded_token {
  token_fault fault = token_fault::none;
  rule value;  // meaningful when fault is none
};

std::string encode_token(const rule& r);

decoded_token decode_token(std::string_view token);

}  // namespace nfq::protocol
