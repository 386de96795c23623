// Rule tokens through decode_regex and unhexlify.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "rules/regex_token.hpp"

namespace {

using namespace std::string_literals;  // "..."s keeps embedded zero bytes

struct accepted_case {
  std::string token;
  std::string regex;
  filter_direction direction;
  bool is_case_sensitive;
};

TEST(DecodeRegex, AcceptedTokens) {
  const accepted_case cases[] = {
      {"1C616263", "abc", CLIENT_TO_SERVER, true},  // the documented example
      {"1S", "", SERVER_TO_CLIENT, true},           // two characters: the empty expression
      {"0C", "", CLIENT_TO_SERVER, false},          // empty and caseless
      {"1C4A", "J", CLIENT_TO_SERVER, true},        // upper-case digits
      {"1C4a", "J", CLIENT_TO_SERVER, true},        // lower-case digits give the same byte
      {"0S4A4b", "JK", SERVER_TO_CLIENT, false},    // mixed case, server data, caseless
      {"1C7a7a", "zz", CLIENT_TO_SERVER, true},     // 7a is 'z'
      {"1Czz", "\0"s, CLIENT_TO_SERVER, true},      // a pair without hex digits gives 0x00
      {"1Cz1", "\0"s, CLIENT_TO_SERVER, true},      // strtol stops at the first non-digit
      {"1C1z", "\x01", CLIENT_TO_SERVER, true},     // leading digit kept, rest ignored
      {"1C-1", "\xff", CLIENT_TO_SERVER, true},     // a sign is read: -1 keeps its low 8 bits
      {"1C+a", "\x0a", CLIENT_TO_SERVER, true},     // explicit plus sign
      {"1C0x41", "\0A"s, CLIENT_TO_SERVER, true},   // "0x" alone reads as 0
      {"1C00", "\0"s, CLIENT_TO_SERVER, true},      // a zero byte is kept in the record
      {"1C610062", "a\0b"s, CLIENT_TO_SERVER, true},  // zero byte inside the expression
      {"1Cff80", "\xff\x80", CLIENT_TO_SERVER, true},  // bytes above 0x7f
      // A zero byte in the token ends the hex text ...
      {"1C61\0" "263"s, "a", CLIENT_TO_SERVER, true},
      // ... and an odd remainder converts its last character alone.
      {"1C616\0" "23"s, "a\x06", CLIENT_TO_SERVER, true},
      {"1C\0" "061"s, "", CLIENT_TO_SERVER, true},  // zero at position 2: empty expression
  };
  for (const accepted_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.token));
    testing::internal::CaptureStderr();
    const decoded_regex r = decode_regex(c.token);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r.regex, c.regex);
    EXPECT_EQ(r.direction, c.direction);
    EXPECT_EQ(r.is_case_sensitive, c.is_case_sensitive);
  }
}

struct rejected_case {
  std::string token;
  std::string warning;  // the whole stderr output
  std::string what;
};

TEST(DecodeRegex, RejectedTokens) {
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
      decode_regex(c.token);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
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
