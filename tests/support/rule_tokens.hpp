// SPDX-License-Identifier: GPL-2.0-or-later
// Rule tokens for tests and benchmarks: <case><direction><hex of the pattern>.
//
//   rule_token('C', "abc")          // "1C616263"
//   rule_token('S', "abc", false)   // "0S616263"
#pragma once

#include <string>
#include <string_view>

namespace nfq::test {

inline std::string hex_of(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xf]);
  }
  return out;
}

inline std::string rule_token(char direction, std::string_view pattern,
                              bool case_sensitive = true) {
  return std::string{case_sensitive ? '1' : '0', direction} + hex_of(pattern);
}

}  // namespace nfq::test
