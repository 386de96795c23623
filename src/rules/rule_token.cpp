// SPDX-License-Identifier: GPL-2.0-or-later
#include "rules/rule_token.hpp"

#include "control/contract.hpp"
#include "control/output.hpp"

namespace nfq {

// Hands the token to the shared codec and turns the fault it reports into one warning line
// followed by a bad_token, so a caller gets either a complete rule or an exception. The warnings
// quote the token's own text, cut out through `body`.
decoded_rule decode_rule_token(std::string_view token) {
  using namespace contract;
  protocol::decoded_token decoded = protocol::decode_token(token);
  const std::string_view body = protocol::token_body(token);
  switch (decoded.fault) {
    case protocol::token_fault::none:
      // A member of a local is not moved implicitly on return; without std::move the rule would be
      // copied.
      return std::move(decoded.value);
    case protocol::token_fault::attributes:
      log_line("warning", where::rule_token,
               text::token_bad_attributes(token.substr(0, token.size() - body.size() - 1), token));
      throw bad_token(error::token_attributes);
    case protocol::token_fault::length:
      log_line("warning", where::rule_token, text::token_too_short(token));
      throw bad_token(error::token_length);
    case protocol::token_fault::case_flag:
      log_line("warning", where::rule_token, text::token_bad_case(body[0], token));
      throw bad_token(error::token_case);
    case protocol::token_fault::direction:
      log_line("warning", where::rule_token, text::token_bad_direction(body[1], token));
      throw bad_token(error::token_direction);
    case protocol::token_fault::hex:
      // Skips the case flag and the direction letter: "1Czz" is reported as "zz".
      log_line("warning", where::rule_token, text::token_bad_hex(body.substr(2)));
      throw bad_token(error::token_hex);
  }
  throw bad_token(error::token_hex);
}

}  // namespace nfq
