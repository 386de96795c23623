// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/rule_token.hpp"

namespace nfq::protocol {

namespace {

// Turns rules into tokens and back. Encoding writes lowercase digits while decoding takes both
// cases, so a decoded token may encode to different text.
constexpr char HEX_DIGITS[] = "0123456789abcdef";

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string encode_token(const rule& r) {
  std::string token;
  token.reserve(2 + 2 * r.expression.size());
  token.push_back(r.case_sensitive ? '1' : '0');
  token.push_back(r.direction == direction::client ? 'C' : 'S');
  // Unsigned, so that byte 0xe9 gives the indexes 14 and 9; a negative char would shift to a
  // negative index.
  for (const unsigned char c : r.expression) {
    token.push_back(HEX_DIGITS[c >> 4]);
    token.push_back(HEX_DIGITS[c & 0xf]);
  }
  return token;
}

decoded_token decode_token(std::string_view token) {
  decoded_token out;
  // An even length also guarantees that the digit loop below finds a partner at i + 1.
  if (token.size() < 2 || token.size() % 2 != 0) {
    out.fault = token_fault::length;
    return out;
  }
  if (token[0] != '0' && token[0] != '1') {
    out.fault = token_fault::case_flag;
    return out;
  }
  if (token[1] != 'C' && token[1] != 'S') {
    out.fault = token_fault::direction;
    return out;
  }
  out.value.case_sensitive = token[0] == '1';
  out.value.direction = token[1] == 'C' ? direction::client : direction::server;
  out.value.expression.reserve((token.size() - 2) / 2);
  for (std::size_t i = 2; i < token.size(); i += 2) {
    const int high = hex_value(token[i]);
    const int low = hex_value(token[i + 1]);
    if (high < 0 || low < 0) {
      out.fault = token_fault::hex;
      // Drops the bytes decoded so far, so a refused token never carries a shortened expression.
      out.value = rule{};
      return out;
    }
    out.value.expression.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

}  // namespace nfq::protocol
