// SPDX-License-Identifier: GPL-2.0-or-later
// Rule tokens as the filter takes them: decode_rule_token's records, and its
// warning line and exception for each refused token.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "rules/rule_token.hpp"

namespace {

using nfq::direction;

using namespace std::string_literals;  // "..."s keeps embedded zero bytes

struct accepted_case {
  std::string token;
  std::string expression;
  nfq::direction direction;
  bool case_sensitive;
};

TEST(DecodeRuleToken, AlertOnlyAndIdAreDecoded) {
  testing::internal::CaptureStderr();
  const nfq::decoded_rule r = nfq::decode_rule_token("a1001:0S4142");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(r, (nfq::decoded_rule{"AB", direction::server, false, true, 1001}));
}

TEST(DecodeRuleToken, AcceptedTokens) {
  const accepted_case cases[] = {
      {"1C616263", "abc", direction::client, true},     // the documented example
      {"1S", "", direction::server, true},              // two characters: the empty expression
      {"0C", "", direction::client, false},             // empty and caseless
      {"1C4A", "J", direction::client, true},           // upper-case digits
      {"1C4a", "J", direction::client, true},           // lower-case digits give the same byte
      {"0S4A4b", "JK", direction::server, false},       // mixed case, server data, caseless
      {"1C7a7a", "zz", direction::client, true},        // 7a is 'z'
      {"1C00", "\0"s, direction::client, true},         // a zero byte is kept in the record
      {"1C610062", "a\0b"s, direction::client, true},   // zero byte inside the expression
      {"1Cff80", "\xff\x80", direction::client, true},  // bytes above 0x7f
  };
  for (const accepted_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.token));
    testing::internal::CaptureStderr();
    const nfq::decoded_rule r = nfq::decode_rule_token(c.token);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r.expression, c.expression);
    EXPECT_EQ(r.direction, c.direction);
    EXPECT_EQ(r.case_sensitive, c.case_sensitive);
  }
}

struct rejected_case {
  std::string token;
  std::string warning;  // the whole stderr output
  std::string what;
};

TEST(DecodeRuleToken, RejectedTokens) {
  const std::string len = "Invalid expression len (too small)";
  const std::string cs = "Invalid is_case_sensitive";
  const std::string dir = "Invalid filter_direction";
  const std::string hex = "Invalid hex regex encoded value";
  const rejected_case cases[] = {
      // The length check comes first and says "too small" for odd lengths too.
      {"", "[warning] [decode_regex] invalid arg passed (), skipping...\n", len},
      {"1", "[warning] [decode_regex] invalid arg passed (1), skipping...\n", len},
      {"1C616", "[warning] [decode_regex] invalid arg passed (1C616), skipping...\n", len},
      // Odd length wins over a bad case flag.
      {"2X6", "[warning] [decode_regex] invalid arg passed (2X6), skipping...\n", len},
      // The case flag comes before the direction: 'X' is never examined.
      {"2X61",
       "[warning] [decode_regex] invalid is_case_sensitive (2) in '2X61', must be '1' or '0', "
       "skipping...\n",
       cs},
      {"CC",
       "[warning] [decode_regex] invalid is_case_sensitive (C) in 'CC', must be '1' or '0', "
       "skipping...\n",
       cs},
      // Letters are matched exactly: lower-case c and s are rejected.
      {"1c61",
       "[warning] [decode_regex] invalid filter_direction (c) in '1c61', must be 'C', 'S', "
       "skipping...\n",
       dir},
      {"0s",
       "[warning] [decode_regex] invalid filter_direction (s) in '0s', must be 'C', 'S', "
       "skipping...\n",
       dir},
      // A zero byte at position 1 is shown escaped.
      {"1\0"
       "61"s,
       "[warning] [decode_regex] invalid filter_direction (\\x00) in '1\\x0061', must be 'C', "
       "'S', skipping...\n",
       dir},
      // Every character of the expression must be a hexadecimal digit: the
      // whole hex text is named, and nothing is decoded.
      {"1Czz", "[warning] [decode_regex] invalid hex regex value (zz), skipping...\n", hex},
      {"1C6g6g", "[warning] [decode_regex] invalid hex regex value (6g6g), skipping...\n", hex},
      {"1C61z1", "[warning] [decode_regex] invalid hex regex value (61z1), skipping...\n", hex},
      {"1C-1", "[warning] [decode_regex] invalid hex regex value (-1), skipping...\n", hex},
      {"1C+a", "[warning] [decode_regex] invalid hex regex value (+a), skipping...\n", hex},
      {"1C0x41", "[warning] [decode_regex] invalid hex regex value (0x41), skipping...\n", hex},
      {"1C 4", "[warning] [decode_regex] invalid hex regex value ( 4), skipping...\n", hex},
      // A zero byte in the token is not a digit either (once it ended the text).
      {"1C61\0"
       "263"s,
       "[warning] [decode_regex] invalid hex regex value (61\\x00263), skipping...\n", hex},
      {"1C\0"
       "061"s,
       "[warning] [decode_regex] invalid hex regex value (\\x00061), skipping...\n", hex},
  };
  const std::string attrs = "Invalid rule attributes";
  const rejected_case with_attributes[] = {
      {"b:1C61",
       "[warning] [decode_regex] invalid rule attributes (b) in 'b:1C61', must be [a][id], "
       "skipping...\n",
       attrs},
      {"01:1C61",
       "[warning] [decode_regex] invalid rule attributes (01) in '01:1C61', must be [a][id], "
       "skipping...\n",
       attrs},
      // After the attributes each check names the character of the rule itself.
      {"a:2C61",
       "[warning] [decode_regex] invalid is_case_sensitive (2) in 'a:2C61', must be '1' or '0', "
       "skipping...\n",
       cs},
      {"a7:1X61",
       "[warning] [decode_regex] invalid filter_direction (X) in 'a7:1X61', must be 'C', 'S', "
       "skipping...\n",
       dir},
      {"a:1Czz", "[warning] [decode_regex] invalid hex regex value (zz), skipping...\n", hex},
  };
  std::vector<rejected_case> all(std::begin(cases), std::end(cases));
  all.insert(all.end(), std::begin(with_attributes), std::end(with_attributes));
  for (const rejected_case& c : all) {
    SCOPED_TRACE(testing::PrintToString(c.token));
    testing::internal::CaptureStderr();
    try {
      nfq::decode_rule_token(c.token);
      ADD_FAILURE() << "no exception";
    } catch (const nfq::bad_token& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
  }
}

}  // namespace
