// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/rule_pattern.hpp"

namespace nfq::protocol {

// Copies the expression from left to right, rewriting zero bytes and tracking \Q...\E, since a
// backslash escapes nothing there. Text without a zero byte is returned as it is.
std::string hyperscan_expression(std::string_view expression) {
  if (expression.find('\0') == std::string_view::npos) return std::string(expression);
  std::string out;
  out.reserve(expression.size() + 16);
  bool quoted = false;  // inside \Q...\E, where escapes are literal text
  for (std::size_t i = 0; i < expression.size(); ++i) {
    const char c = expression[i];
    if (c == '\0') {
      out += quoted ? "\\E\\x00\\Q" : "\\x00";
      continue;
    }
    // A trailing backslash has no partner and is copied alone, which keeps the read of the next
    // byte in range.
    if (c != '\\' || i + 1 == expression.size()) {
      out.push_back(c);
      continue;
    }
    const char next = expression[i + 1];
    if (quoted) {
      out.push_back(c);
      // Unless it closes the quote, the next byte gets its own turn, so a zero after a quoted
      // backslash is still rewritten.
      if (next == 'E') {
        quoted = false;
        out.push_back(next);
        ++i;
      }
      continue;
    }
    ++i;
    if (next == '\0') {
      out += "\\x00";  // an escaped zero byte is the zero byte
      continue;
    }
    out.push_back(c);
    out.push_back(next);
    if (next == 'Q') quoted = true;
  }
  return out;
}

}  // namespace nfq::protocol
