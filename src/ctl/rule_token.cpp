// SPDX-License-Identifier: GPL-2.0-or-later
#include "rule_token.hpp"

namespace nfqctl {

namespace {
constexpr char hex_digits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string encode_token(const Rule& rule) {
  std::string token;
  token.reserve(2 + 2 * rule.pattern.size());
  token.push_back(rule.caseless ? '0' : '1');
  token.push_back(rule.direction == Direction::client ? 'C' : 'S');
  for (const unsigned char c : rule.pattern) {
    token.push_back(hex_digits[c >> 4]);
    token.push_back(hex_digits[c & 0xf]);
  }
  return token;
}

std::string encode_rule_set(const std::vector<Rule>& rules) {
  std::string line;
  for (const Rule& rule : rules) {
    if (!line.empty()) line.push_back(' ');
    line += encode_token(rule);
  }
  return line;
}

std::optional<DecodedToken> decode_token(std::string_view token) {
  if (token.size() < 2 || token.size() % 2 != 0) return std::nullopt;
  if (token[0] != '0' && token[0] != '1') return std::nullopt;
  if (token[1] != 'C' && token[1] != 'S') return std::nullopt;
  DecodedToken out;
  out.caseless = token[0] == '0';
  out.direction = token[1] == 'C' ? Direction::client : Direction::server;
  for (std::size_t i = 2; i < token.size(); i += 2) {
    const int hi = hex_value(token[i]), lo = hex_value(token[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.pattern.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace nfqctl
