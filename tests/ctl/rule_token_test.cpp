// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/rule_token.hpp"

#include <gtest/gtest.h>

namespace nfqctl {
namespace {

// Turns rules into the tokens sent to the filter and reads them back. A token is a digit, 1 for
// case-sensitive and 0 for caseless, then C or S for the direction, then the pattern in hex;
// encode_rule_set joins tokens with blanks. decode_token reverses this and returns an empty
// optional for malformed text.
TEST(RuleToken, EncodesAsTheFilterReadsIt) {
  const rule_file file = parse_rules("client /abc/\nserver /secret/i\n");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(encode_token(file.rules[0]), "1C616263");
  EXPECT_EQ(encode_token(file.rules[1]), "0S736563726574");
  EXPECT_EQ(encode_rule_set(file.rules), "1C616263 0S736563726574");
  EXPECT_EQ(encode_rule_set({}), "");
}

// A rule that alerts or has an id is sent in the token form with
// attributes; every other rule as before, so a file without options gives
// the line an older filter takes.
TEST(RuleToken, AlertAndIdGoBeforeAColon) {
  const rule_file file = parse_rules(
      "client /abc/ alert\nserver /secret/i id=42\nclient /x/ alert id=7 msg=m category=c\n");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(encode_rule_set(file.rules), "a:1C616263 42:0S736563726574 a7:1C78");
  EXPECT_EQ(decode_token("a7:1C78"),
            (decoded_token{protocol::direction::client, false, "x", true, 7}));
  // "a" is the one letter accepted before the id, so an unknown prefix fails instead of being
  // skipped.
  EXPECT_FALSE(decode_token("b7:1C78"));
}

TEST(RuleToken, RoundTripsEveryByteAndBothBits) {
  // Starts at 1 because a rule file cannot hold a raw zero byte in a pattern.
  std::string all;
  for (int c = 1; c < 256; ++c) all.push_back(static_cast<char>(c));
  for (const protocol::direction d : {protocol::direction::client, protocol::direction::server}) {
    for (const bool caseless : {false, true}) {
      for (const std::string& pattern : {std::string("a"), std::string("(?s)\\x00.+"), all}) {
        file_rule rule;
        rule.direction = d;
        rule.caseless = caseless;
        rule.pattern = pattern;
        const std::string token = encode_token(rule);
        const auto decoded = decode_token(token);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(*decoded, (decoded_token{d, caseless, pattern}));
        file_rule again;
        again.direction = decoded->direction;
        again.caseless = decoded->caseless;
        again.pattern = decoded->pattern;
        EXPECT_EQ(encode_token(again), token);
      }
    }
  }
}

TEST(RuleToken, DecodeRefusesWhatTheEncoderNeverWrites) {
  // Among these are an odd number of hex digits (1C6), a leading digit other than 0 or 1, and a
  // lower-case direction letter.
  for (const char* bad : {"", "1", "1C6", "2C61", "1X61", "1c61", "1C6g", "1C 61"}) {
    EXPECT_FALSE(decode_token(bad)) << bad;
  }
  // Nothing after the direction is still valid: it is the empty pattern.
  EXPECT_EQ(decode_token("1S"), (decoded_token{protocol::direction::server, false, ""}));
  EXPECT_EQ(decode_token("0C4A4b"),
            (decoded_token{protocol::direction::client, true, "JK"}));  // either case of hex
}

}  // namespace
}  // namespace nfqctl
