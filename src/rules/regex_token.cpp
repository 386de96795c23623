/*
 * Decodes one rule token into expression bytes, direction and case flag. decode_regex checks
 * length, case character and direction letter in that order, so a token wrong in several ways is
 * reported for the first only, and then passes the remaining text to unhexlify.
 */
#include "rules/regex_token.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "log_lines.hpp"

bool unhexlify(const std::string& hex, std::string& out) {
  try {
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      // "6g" reads as 0x06, since strtol stops at the first character that is no digit; a lone
      // last character forms a pair of its own.
      const std::string pair = hex.substr(i, 2);
      const long value = std::strtol(pair.c_str(), nullptr, 16);
      out.push_back(static_cast<char>(static_cast<unsigned long>(value) & 0xffU));
    }
  } catch (...) {
    return false;
  }
  return true;
}

decoded_regex decode_regex(std::string token) {
  constexpr std::string_view where = "decode_regex";
  // The prefix takes two characters, so an odd total means half a hex pair; "1C" alone passes and
  // gives an empty expression.
  if (token.size() < 2 || token.size() % 2 != 0) {
    log_line("warning", where, "invalid arg passed (" + token + "), skipping...");
    throw std::runtime_error("Invalid expression len (too small)");
  }
  const char c0 = token[0];
  const char c1 = token[1];
  if (c0 != '0' && c0 != '1') {
    log_line("warning", where,
             std::string("invalid is_case_sensitive (") + c0 + ") in '" + token +
                 "', must be '1' or '0', skipping...");
    throw std::runtime_error("Invalid is_case_sensitive");
  }
  if (c1 != 'C' && c1 != 'S') {
    log_line("warning", where,
             std::string("invalid filter_direction (") + c1 + ") in '" + token +
                 "', must be 'C', 'S', skipping...");
    throw std::runtime_error("Invalid filter_direction");
  }
  // The hex text ends at the token's end or at its first zero byte.
  const std::string hex(token.c_str() + 2);
  std::string bytes;
  if (!unhexlify(hex, bytes)) {
    log_line("warning", where, "invalid hex regex value (" + hex + "), skipping...");
    throw std::runtime_error("Invalid hex regex encoded value");
  }
  return decoded_regex{std::move(bytes), c1 == 'C' ? CLIENT_TO_SERVER : SERVER_TO_CLIENT,
                       c0 == '1'};
}
