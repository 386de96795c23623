// SPDX-License-Identifier: GPL-2.0-or-later
// Rule tokens through decode_rule_token and unhexlify.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "rules/rule_token.hpp"

namespace {

using nfq::direction;
using nfq::unhexlify;

using namespace std::string_literals;  // "..."s keeps embedded zero bytes

struct accepted_case {
  std::string token;
  std::string expression;
  nfq::direction direction;
  bool case_sensitive;
};

TEST(DecodeRuleToken, AcceptedTokens) {
  const accepted_case cases[] = {
      {"1C616263", "abc", direction::client, true},  // the documented example
      {"1S", "", direction::server, true},           // two characters: the empty expression
      {"0C", "", direction::client, false},          // empty and caseless
      {"1C4A", "J", direction::client, true},        // upper-case digits
      {"1C4a", "J", direction::client, true},        // lower-case digits give the same byte
      {"0S4A4b", "JK", direction::server, false},    // mixed case, server data, caseless
      {"1C7a7a", "zz", direction::client, true},     // 7a is 'z'
      {"1Czz", "\0"s, direction::client, true},      // a pair without hex digits gives 0x00
      {"1Cz1", "\0"s, direction::client, true},      // strtol stops at the first non-digit
      {"1C1z", "\x01", direction::client, true},     // leading digit kept, rest ignored
      {"1C-1", "\xff", direction::client, true},     // a sign is read: -1 keeps its low 8 bits
      {"1C+a", "\x0a", direction::client, true},     // explicit plus sign
      {"1C0x41", "\0A"s, direction::client, true},   // "0x" alone reads as 0
      {"1C00", "\0"s, direction::client, true},      // a zero byte is kept in the record
      {"1C610062", "a\0b"s, direction::client, true},  // zero byte inside the expression
      {"1Cff80", "\xff\x80", direction::client, true},  // bytes above 0x7f
      // A zero byte in the token ends the hex text ...
      {"1C61\0" "263"s, "a", direction::client, true},
      // ... and an odd remainder converts its last character alone.
      {"1C616\0" "23"s, "a\x06", direction::client, true},
      {"1C\0" "061"s, "", direction::client, true},  // zero at position 2: empty expression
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
      // A zero byte at position 1 is shown as it stands.
      {"1\0" "61"s,
       "[warning] [decode_regex] invalid filter_direction (\0) in '1\0" "61', must be 'C', 'S', "
       "skipping...\n"s,
       dir},
  };
  for (const rejected_case& c : cases) {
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

TEST(Unhexlify, AppendsToOutput) {
  std::string out = "x";
  EXPECT_TRUE(unhexlify("4142", out));
  EXPECT_EQ(out, "xAB");
  // Odd length: the last character is converted alone.
  out.clear();
  EXPECT_TRUE(unhexlify("414", out));
  EXPECT_EQ(out, "A\x04");
  out.clear();
  EXPECT_TRUE(unhexlify("", out));
  EXPECT_EQ(out, "");
}

}  // namespace
