// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/rule_token.hpp"

#include <cstdint>

namespace nfq::protocol {

namespace {

constexpr char HEX_DIGITS[] = "0123456789abcdef";

// Returns 0 to 15, or -1 for a character that is no hexadecimal digit, which decode_token tests
// before it combines two digits.
int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "a", "1001" or "a1001": what precedes the colon of a token.
bool decode_attributes(std::string_view text, rule& out) noexcept {
  if (!text.empty() && text.front() == 'a') {
    out.alert_only = true;
    text.remove_prefix(1);
  }
  // "a" alone is complete and leaves the id at 0; with neither part, as in ":1C61", the token is
  // refused.
  if (text.empty()) return out.alert_only;
  // Ten digits are enough for 4294967295 and keep the sum below far from overflowing 64 bits.
  // Refusing a leading zero also refuses the id 0, which stands for no id.
  if (text.front() == '0' || text.size() > 10) return false;
  std::uint64_t id = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  // Ten digits can still be too large for the field: 4294967296 is refused here, before the cast
  // would turn it into 0.
  if (id > UINT32_MAX) return false;
  out.id = static_cast<std::uint32_t>(id);
  return true;
}

}  // namespace

std::string encode_token(const rule& r) {
  std::string token;
  token.reserve(13 + 2 * r.expression.size());
  if (r.alert_only) token.push_back('a');
  if (r.id != 0) token += std::to_string(r.id);
  // The colon appears only after an attribute, so a plain blocking rule without an id keeps the
  // short form.
  if (r.alert_only || r.id != 0) token.push_back(':');
  token.push_back(r.case_sensitive ? '1' : '0');
  token.push_back(r.direction == direction::client ? 'C' : 'S');
  // Unsigned bytes keep both table indexes within 0 to 15: 'a' is 0x61 and becomes "61".
  for (const unsigned char c : r.expression) {
    token.push_back(HEX_DIGITS[c >> 4]);
    token.push_back(HEX_DIGITS[c & 0xf]);
  }
  return token;
}

decoded_token decode_token(std::string_view token) {
  decoded_token out;
  if (const std::size_t colon = token.find(':'); colon != std::string_view::npos) {
    if (!decode_attributes(token.substr(0, colon), out.value)) {
      out.fault = token_fault::attributes;
      // decode_attributes may have set alert_only before it failed on the id, as for "a0:", so the
      // rule is put back to its defaults.
      out.value = rule{};
      return out;
    }
    token.remove_prefix(colon + 1);
  }
  // The even length is also what lets the loop below read token[i + 1] without a check of its own.
  if (token.size() < 2 || token.size() % 2 != 0) {
    out.fault = token_fault::length;
    out.value = rule{};
    return out;
  }
  if (token[0] != '0' && token[0] != '1') {
    out.fault = token_fault::case_flag;
    out.value = rule{};
    return out;
  }
  if (token[1] != 'C' && token[1] != 'S') {
    out.fault = token_fault::direction;
    out.value = rule{};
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
      // Drops the bytes decoded so far, so a refused token never yields part of an expression.
      out.value = rule{};
      return out;
    }
    out.value.expression.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

// Splits at the first colon, as decode_token does, but checks nothing. The result points into the
// caller's characters and is valid only as long as they are.
std::string_view token_body(std::string_view token) noexcept {
  const std::size_t colon = token.find(':');
  return colon == std::string_view::npos ? token : token.substr(colon + 1);
}

}  // namespace nfq::protocol
