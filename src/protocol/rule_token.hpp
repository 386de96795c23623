// SPDX-License-Identifier: GPL-2.0-or-later
// Rule tokens: the text form in which a controller sends one rule to the
// filter, one token per rule on a configuration line.
//
// A token is <case><direction><hex>: '1' case-sensitive or '0' caseless, 'C'
// client data or 'S' server data, then the expression as hexadecimal text,
// two digits per byte (either case of letters). The two-character token
// ("1C", "0S") carries the empty expression, which matches every payload of
// its direction. A rule that only alerts, or that has an id, carries them
// before a colon: `a` for alert-only, then the id in decimal (1 to
// 4294967295, no leading zero), at least one of the two: "a:1C61",
// "1001:1C61", "a1001:1C61". A filter that does not know that form refuses
// it (its position 0 or 1 is then no case flag or direction), so a rule
// meant to alert never blocks by mistake. Decoding is strict: anything the
// encoder cannot write is refused, a character that is not a hexadecimal
// digit (a zero byte included) as much as a bad length. Pure functions, safe
// on any thread.
//
//   encode_token({"abc", direction::client, true})   // "1C616263"
//   encode_token({"abc", direction::client, true, true, 1001})   // "a1001:1C616263"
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
  bool alert_only = false;  // its matches are reported, never blocked
  std::uint32_t id = 0;     // the rule's stable id; 0: none given

  bool operator==(const rule&) const = default;
};

// What is wrong with a refused token, in the order the checks are made.
enum class token_fault : std::uint8_t {
  none,
  attributes,  // what precedes a colon is not [a][id]
  length,      // shorter than 2 characters, or of odd length (after the attributes)
  case_flag,   // position 0 is neither '0' nor '1'
  direction,   // position 1 is neither 'C' nor 'S'
  hex,         // a character from position 2 on is not a hexadecimal digit
};

struct decoded_token {
  token_fault fault = token_fault::none;
  rule value;  // meaningful when fault is none
};

std::string encode_token(const rule& r);

decoded_token decode_token(std::string_view token);

// What follows a token's attributes: <case><direction><hex> (the whole token
// when it has no colon).
std::string_view token_body(std::string_view token) noexcept;

}  // namespace nfq::protocol
