// SPDX-License-Identifier: GPL-2.0-or-later
// Rule tokens for tests and benchmarks, written by the filter's own codec
// (protocol/rule_token.hpp): <case><direction><hex of the pattern>.
//
//   rule_token('C', "abc")          // "1C616263"
//   rule_token('S', "abc", false)   // "0S616263"
//   alert_token('C', "abc", 1001)   // "a1001:1C616263": only alerts, id 1001
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/rule_token.hpp"

namespace nfq::test {

inline std::string rule_token(char direction, std::string_view pattern,
                              bool case_sensitive = true) {
  return protocol::encode_token(
      {std::string(pattern),
       direction == 'C' ? protocol::direction::client : protocol::direction::server,
       case_sensitive});
}

inline std::string alert_token(char direction, std::string_view pattern, std::uint32_t id = 0,
                               bool case_sensitive = true) {
  return protocol::encode_token(
      {std::string(pattern),
       direction == 'C' ? protocol::direction::client : protocol::direction::server, case_sensitive,
       true, id});
}

}  // namespace nfq::test
