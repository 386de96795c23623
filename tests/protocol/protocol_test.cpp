// SPDX-License-Identifier: GPL-2.0-or-later
// The protocol both programs share: the token codec (strict both ways), the
// expression as Hyperscan compiles it, and the lines controllers parse.
#include <gtest/gtest.h>
#include <hs.h>

#include <cstdint>
#include <string>

#include "protocol/contract_lines.hpp"
#include "protocol/rule_pattern.hpp"
#include "protocol/rule_token.hpp"

namespace {

using namespace std::string_literals;
using nfq::protocol::decode_token;
using nfq::protocol::direction;
using nfq::protocol::encode_token;
using nfq::protocol::rule;
using nfq::protocol::token_fault;

struct bad_case_t {
  std::string token;
  token_fault fault;
};

TEST(RuleToken, DecodesWhatTheEncoderWrites) {
  struct token_case {
    std::string token;
    rule decoded;
  };
  const token_case cases[] = {
      {"1C616263", {"abc", direction::client, true}},
      {"1C", {"", direction::client, true}},  // the empty expression: matches every payload
      {"0S", {"", direction::server, false}},
      {"0S4A4b", {"JK", direction::server, false}},      // either case of hex letters
      {"1C410042", {"A\0B"s, direction::client, true}},  // a zero byte is a byte like any other
      {"1C00", {"\0"s, direction::client, true}},
      {"1Cff80", {"\xff\x80", direction::client, true}},
  };
  for (const token_case& c : cases) {
    SCOPED_TRACE(c.token);
    const auto d = decode_token(c.token);
    EXPECT_EQ(d.fault, token_fault::none);
    EXPECT_EQ(d.value, c.decoded);
  }
  // Every byte, both flags and both directions come back as they went.
  std::string all;
  for (int c = 0; c < 256; ++c) all.push_back(static_cast<char>(c));
  for (const direction dir : {direction::client, direction::server}) {
    for (const bool sensitive : {false, true}) {
      const rule r{all, dir, sensitive};
      const auto d = decode_token(encode_token(r));
      EXPECT_EQ(d.fault, token_fault::none);
      EXPECT_EQ(d.value, r);
    }
  }
}

TEST(RuleToken, RefusesWhatTheEncoderNeverWrites) {
  struct bad_case {
    std::string token;
    token_fault fault;
  };
  const bad_case cases[] = {
      {"", token_fault::length},
      {"1", token_fault::length},
      {"1C6", token_fault::length},  // odd length first, whatever else is wrong
      {"2X6", token_fault::length},
      {"2C61", token_fault::case_flag},
      {"1c61", token_fault::direction},  // letters are matched exactly
      {"1X61", token_fault::direction},
      {"1Czz", token_fault::hex},    // once the byte 0: an empty expression, matching everything
      {"1C6g6g", token_fault::hex},  // once \x06\x06
      {"1C-1", token_fault::hex},    // no sign
      {"1C+a", token_fault::hex},
      {"1C0x41", token_fault::hex},  // no prefix
      {"1C 41 ", token_fault::hex},  // no blanks
      {"1C61\0"
       "6"s,
       token_fault::hex},  // a zero byte in the token is not a digit
      {"1C\0"
       "0"s,
       token_fault::hex},
      {"1C61\xc3\xa9", token_fault::hex},
  };
  for (const bad_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.token));
    const auto d = decode_token(c.token);
    EXPECT_EQ(d.fault, c.fault);
    EXPECT_EQ(d.value, rule{});  // nothing half decoded
  }
}

// A rule that only alerts, or has an id, says so before a colon; a token
// without one decodes as before.
TEST(RuleToken, AttributesBeforeAColon) {
  struct token_case {
    std::string token;
    rule decoded;
  };
  const token_case cases[] = {
      {"a:1C616263", {"abc", direction::client, true, true, 0}},
      {"1001:0S61", {"a", direction::server, false, false, 1001}},
      {"a1001:1C", {"", direction::client, true, true, 1001}},
      {"a4294967295:1C61", {"a", direction::client, true, true, 4294967295U}},  // the largest id
      {"1:1C61", {"a", direction::client, true, false, 1}},
      {"1C616263", {"abc", direction::client, true, false, 0}},  // no colon: no attributes
  };
  for (const token_case& c : cases) {
    SCOPED_TRACE(c.token);
    const auto d = decode_token(c.token);
    EXPECT_EQ(d.fault, token_fault::none);
    EXPECT_EQ(d.value, c.decoded);
    EXPECT_EQ(encode_token(c.decoded), c.token);  // one way to write each
  }
  const bad_case_t refused[] = {
      {":1C61", token_fault::attributes},   // a colon says something follows
      {"b:1C61", token_fault::attributes},  // only `a`
      {"aa:1C61", token_fault::attributes},
      {"1001a:1C61", token_fault::attributes},       // `a` first
      {"0:1C61", token_fault::attributes},           // 0 is no id
      {"01:1C61", token_fault::attributes},          // no leading zero: one way to write each
      {"4294967296:1C61", token_fault::attributes},  // past 32 bits
      {"99999999999:1C61", token_fault::attributes},
      {"a 1:1C61", token_fault::attributes},
      {"a::1C61", token_fault::length},  // the first colon ends the attributes
      {"a:1C6", token_fault::length},    // the rest is checked as a token
      {"a:2C61", token_fault::case_flag},
      {"7:1X61", token_fault::direction},
      {"a:1C6g", token_fault::hex},
  };
  for (const bad_case_t& c : refused) {
    SCOPED_TRACE(testing::PrintToString(c.token));
    const auto d = decode_token(c.token);
    EXPECT_EQ(d.fault, c.fault);
    EXPECT_EQ(d.value, rule{});
  }
}

// A filter that reads only <case><direction><hex> refuses every token with
// attributes, so a rule meant only to alert never blocks there: the line is
// refused whole and its controller learns it.
TEST(RuleToken, AnOlderReaderRefusesEveryTokenWithAttributes) {
  for (const bool alert : {false, true}) {
    for (const std::uint32_t id : {0U, 1U, 9U, 10U, 1001U, 4294967295U}) {
      if (!alert && id == 0) continue;
      for (const direction dir : {direction::client, direction::server}) {
        const std::string t = encode_token({"ab", dir, true, alert, id});
        SCOPED_TRACE(t);
        const bool old_case = t[0] == '0' || t[0] == '1';
        const bool old_direction = t[1] == 'C' || t[1] == 'S';
        EXPECT_TRUE(t.size() % 2 != 0 || !old_case || !old_direction);
      }
    }
  }
}

TEST(RulePattern, FlagsAreHyperscansOwn) {
  EXPECT_EQ(nfq::protocol::hyperscan_flags(true),
            static_cast<unsigned>(HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY));
  EXPECT_EQ(nfq::protocol::hyperscan_flags(false),
            static_cast<unsigned>(HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY | HS_FLAG_CASELESS));
}

// Whether `expression`, compiled as the filter compiles it, matches `payload`.
bool matches(const std::string& expression, const std::string& payload) {
  const std::string text = nfq::protocol::hyperscan_expression(expression);
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile(text.c_str(), nfq::protocol::hyperscan_flags(true), HS_MODE_BLOCK, nullptr, &db,
                 &error) != HS_SUCCESS) {
    ADD_FAILURE() << "compile: " << error->message;
    hs_free_compile_error(error);
    return false;
  }
  hs_scratch_t* scratch = nullptr;
  EXPECT_EQ(hs_alloc_scratch(db, &scratch), HS_SUCCESS);
  bool found = false;
  hs_scan(
      db, payload.data(), static_cast<unsigned>(payload.size()), 0, scratch,
      [](unsigned, unsigned long long, unsigned long long, unsigned, void* ctx) {
        *static_cast<bool*>(ctx) = true;
        return 0;
      },
      &found);
  hs_free_scratch(scratch);
  hs_free_database(db);
  return found;
}

TEST(RulePattern, ZeroBytesAreMatchedAsZeroBytes) {
  struct zero_case {
    std::string expression;
    std::string written;      // as the compiler gets it
    std::string matched;      // a payload it matches
    std::string not_matched;  // what the expression cut at its zero byte would match
  };
  const zero_case cases[] = {
      {"A\0B"s, "A\\x00B", "xA\0By"s, "Ax"},
      {"\0"s, "\\x00", "a\0"s, "a"},                         // alone: never the empty expression
      {"a\\\0b"s, "a\\x00b", "a\0b"s, "a"},                  // escaped: still the zero byte
      {"a\\\\\0b"s, "a\\\\\\x00b", "a\\\0b"s, "a\\"},        // an escaped backslash, then the byte
      {"[\0-\x01]z"s, "[\\x00-\x01]z", "\0z"s, "["},         // inside a class
      {"\\Qa\0.\\E"s, "\\Qa\\E\\x00\\Q.\\E", "a\0."s, "a"},  // inside quoted text
      {"abc", "abc", "abc", "ab"},                           // no zero byte: as it is
  };
  for (const zero_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.expression));
    EXPECT_EQ(nfq::protocol::hyperscan_expression(c.expression), c.written);
    EXPECT_TRUE(matches(c.expression, c.matched));
    EXPECT_FALSE(matches(c.expression, c.not_matched));
  }
}

TEST(ContractLines, AreTheLinesControllersRead) {
  using namespace nfq::protocol;
  EXPECT_EQ(queues_line(1000, 1003), "QUEUES 1000 1003");
  EXPECT_EQ(segment_queues_line(1003, 1003), "SEGMENT QUEUES 1003 1003");
  EXPECT_EQ(blocked_line("1C61"), "BLOCKED 1C61");
  EXPECT_EQ(new_connection_line("127.0.0.1:5 - 127.0.0.1:80"),
            "[+] New connection 127.0.0.1:5 - 127.0.0.1:80");
  EXPECT_EQ(connection_closed_line("::1:5 - ::1:80"), "[+] Connection closed: ::1:5 - ::1:80");
  EXPECT_EQ(log_text("info", where::updater, text::update_done), UPDATE_DONE_LINE);
  EXPECT_EQ(log_text("error", where::updater, text::update_failed), UPDATE_FAILED_LINE);
  EXPECT_TRUE(log_text("info", where::block, text::block("1C61", "udp", "a:1 - b:2"))
                  .starts_with(BLOCK_LINE_PREFIX));
}

}  // namespace
