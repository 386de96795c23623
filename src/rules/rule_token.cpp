// SPDX-License-Identifier: GPL-2.0-or-later
#include "rules/rule_token.hpp"

#include <cstdlib>
#include <new>

#include "control/contract.hpp"
#include "control/output.hpp"

namespace nfq {

bool unhexlify(std::string_view hex, std::string& out) {
  try {
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      const std::string pair(hex.substr(i, 2));
      const long value = std::strtol(pair.c_str(), nullptr, 16);
      out.push_back(static_cast<char>(static_cast<unsigned long>(value) & 0xffU));
    }
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
  return true;
}

decoded_rule decode_rule_token(const std::string& token) {
  using namespace contract;
  if (token.size() < 2 || token.size() % 2 != 0) {
    log_line("warning", where::rule_token, text::token_too_short(token));
    throw bad_token(error::token_length);
  }
  const char c0 = token[0];
  const char c1 = token[1];
  if (c0 != '0' && c0 != '1') {
    log_line("warning", where::rule_token, text::token_bad_case(c0, token));
    throw bad_token(error::token_case);
  }
  if (c1 != 'C' && c1 != 'S') {
    log_line("warning", where::rule_token, text::token_bad_direction(c1, token));
    throw bad_token(error::token_direction);
  }
  // The hex text ends at the token's end or at its first zero byte.
  const std::string_view hex(token.c_str() + 2);
  std::string bytes;
  if (!unhexlify(hex, bytes)) {
    log_line("warning", where::rule_token, text::token_bad_hex(hex));
    throw bad_token(error::token_hex);
  }
  return decoded_rule{std::move(bytes), c1 == 'C' ? direction::client : direction::server,
                      c0 == '1'};
}

}  // namespace nfq
