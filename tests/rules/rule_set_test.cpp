// SPDX-License-Identifier: GPL-2.0-or-later
// Rule sets: decoding, compilation into one database per direction, and
// failures. Compiled databases are checked by scanning them.
#include <gtest/gtest.h>
#include <hs.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "rules/rule_set.hpp"
#include "support/hs_allocations.hpp"

namespace {

using namespace std::string_literals;
using ids = std::vector<unsigned int>;
using tokens = std::vector<std::string>;
using nfq::direction;
using nfq::rule_set;
using nfq::test::hs_counts;

constexpr direction C = direction::client;
constexpr direction S = direction::server;

int collect(unsigned int id, unsigned long long, unsigned long long, unsigned int, void* ctx) {
  static_cast<ids*>(ctx)->push_back(id);
  return 0;
}

// Scans `payloads` with `db`: in block mode each payload alone, in stream mode
// all of them as one stream. Returns the ids in the order they were reported.
ids scan(const hs_database_t* db, bool stream, const std::vector<std::string>& payloads) {
  ids found;
  hs_scratch_t* scratch = nullptr;
  if (hs_alloc_scratch(db, &scratch) != HS_SUCCESS) {
    ADD_FAILURE() << "hs_alloc_scratch";
    return found;
  }
  if (stream) {
    hs_stream_t* s = nullptr;
    EXPECT_EQ(hs_open_stream(db, 0, &s), HS_SUCCESS);
    for (const std::string& p : payloads) {
      EXPECT_EQ(hs_scan_stream(s, p.data(), static_cast<unsigned int>(p.size()), 0, scratch,
                               collect, &found),
                HS_SUCCESS);
    }
    EXPECT_EQ(hs_close_stream(s, scratch, collect, &found), HS_SUCCESS);
  } else {
    for (const std::string& p : payloads) {
      EXPECT_EQ(
          hs_scan(db, p.data(), static_cast<unsigned int>(p.size()), 0, scratch, collect, &found),
          HS_SUCCESS);
    }
  }
  hs_free_scratch(scratch);
  return found;
}

ids scan(const hs_database_t* db, bool stream, const std::string& payload) {
  return scan(db, stream, std::vector<std::string>{payload});
}

bool is_stream_db(const hs_database_t* db) {
  std::size_t size = 0;
  return hs_stream_size(db, &size) == HS_SUCCESS;
}

// The compiler's own message for `pattern`, as the rule set must report it.
std::string compile_message(const char* pattern, bool stream) {
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile(pattern, HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY,
                 stream ? HS_MODE_STREAM : HS_MODE_BLOCK, nullptr, &db, &error) == HS_SUCCESS) {
    hs_free_database(db);
    return "(compiled)";
  }
  std::string message = error->message;
  hs_free_compile_error(error);
  return message;
}

// The report table: the tokens as received, indexed by match id.
std::vector<std::string> table(const rule_set& r, direction d) {
  std::vector<std::string> out;
  for (unsigned int id = 0; id < r.rules(d).size(); ++id) out.emplace_back(r.token(d, id));
  return out;
}

class RuleSet : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    nfq::test::count_hs_allocations();
    hs_counts() = {};
  }
  void TearDown() override {
    EXPECT_EQ(hs_counts().live_databases(), 0) << "a database outlived its rule set";
  }
  bool stream() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Modes, RuleSet, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "stream" : "block";
                         });

TEST_P(RuleSet, EmptyListHasNoDatabases) {
  testing::internal::CaptureStderr();
  {
    rule_set empty_line(tokens{}, stream());
    rule_set startup(stream());
    for (const rule_set* r : {&empty_line, &startup}) {
      EXPECT_EQ(r->database(C), nullptr);
      EXPECT_EQ(r->database(S), nullptr);
      EXPECT_TRUE(r->rules(C).empty());
      EXPECT_TRUE(r->rules(S).empty());
      EXPECT_EQ(r->stream_mode(), stream());
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(hs_counts().database_allocs, 0);
}

TEST_P(RuleSet, MatchIdsCountWithinEachDirection) {
  rule_set r(tokens{"1C61", "1S62", "1C63"}, stream());
  EXPECT_EQ(hs_counts().live_databases(), 2);
  ASSERT_NE(r.database(C), nullptr);
  ASSERT_NE(r.database(S), nullptr);
  EXPECT_EQ(is_stream_db(r.database(C)), stream());
  EXPECT_EQ(is_stream_db(r.database(S)), stream());

  ASSERT_EQ(r.rules(C).size(), 2U);
  EXPECT_EQ(r.rules(C)[0].decoded.expression, "a");
  EXPECT_EQ(r.rules(C)[1].decoded.expression, "c");
  ASSERT_EQ(r.rules(S).size(), 1U);
  EXPECT_EQ(r.rules(S)[0].decoded.expression, "b");
  // The report table holds the tokens as received, indexed by match id.
  EXPECT_EQ(table(r, C), (std::vector<std::string>{"1C61", "1C63"}));
  EXPECT_EQ(table(r, S), (std::vector<std::string>{"1S62"}));

  EXPECT_EQ(scan(r.database(C), stream(), "xax"), ids{0});
  EXPECT_EQ(scan(r.database(C), stream(), "xcx"), ids{1});
  EXPECT_EQ(scan(r.database(C), stream(), "b"), ids{});  // b is a server rule
  EXPECT_EQ(scan(r.database(S), stream(), "xbx"), ids{0});
  EXPECT_EQ(scan(r.database(S), stream(), "ac"), ids{});
}

TEST_P(RuleSet, ClientRulesOnlyLeaveOutputEmpty) {
  rule_set r(tokens{"1C61"}, stream());
  EXPECT_NE(r.database(C), nullptr);
  EXPECT_EQ(r.database(S), nullptr);
  EXPECT_TRUE(table(r, S).empty());
  EXPECT_EQ(hs_counts().live_databases(), 1);
}

TEST_P(RuleSet, CaseFlag) {
  // 0C: "ABC" caseless; 1C: "xyz" case-sensitive.
  rule_set r(tokens{"0C414243", "1C78797a"}, stream());
  const hs_database_t* db = r.database(C);
  EXPECT_EQ(scan(db, stream(), "abc"), ids{0});
  EXPECT_EQ(scan(db, stream(), "aBc"), ids{0});
  EXPECT_EQ(scan(db, stream(), "xyz"), ids{1});
  EXPECT_EQ(scan(db, stream(), "XYZ"), ids{});
  EXPECT_EQ(scan(db, stream(), "xYz"), ids{});
}

TEST_P(RuleSet, EachRuleReportsOncePerScanOrStream) {
  rule_set r(tokens{"1C61"}, stream());
  // Block mode scans each payload alone; stream mode sees one input.
  EXPECT_EQ(scan(r.database(C), stream(), std::vector<std::string>{"aaaa", "aa"}),
            stream() ? ids{0} : (ids{0, 0}));
}

TEST_P(RuleSet, ZeroBytesAndEmptyPatterns) {
  rule_set r(tokens{"1C61006263",  // "a\0bc": a zero byte inside the expression
                    "1C410042",    // "A\0B"
                    "1S0078",      // "\0x": a zero byte first
                    "1S"},         // the empty pattern
             stream());
  // The decoded record keeps the zero byte; the report table keeps the token.
  EXPECT_EQ(r.rules(C)[0].decoded.expression, "a\0bc"s);
  EXPECT_EQ(table(r, C), (std::vector<std::string>{"1C61006263", "1C410042"}));
  // A zero byte is matched as a zero byte, never the end of the expression.
  EXPECT_EQ(scan(r.database(C), stream(), "xa\0bc"s), ids{0});
  EXPECT_EQ(scan(r.database(C), stream(), "xa"), ids{});
  EXPECT_EQ(scan(r.database(C), stream(), "abc"), ids{});
  EXPECT_EQ(scan(r.database(C), stream(), "A\0B"s), ids{1});
  EXPECT_EQ(scan(r.database(C), stream(), "AB"), ids{});
  // The empty expression matches any payload, one report each; "\0x" only its bytes.
  EXPECT_EQ(scan(r.database(S), stream(), "qqq"), ids{1});
  ids out = scan(r.database(S), stream(), "q\0xq"s);
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (ids{0, 1}));
}

// Runs `build` expecting it to throw E; returns the exception's message.
template <typename E, typename Fn>
std::string thrown(Fn build) {
  try {
    build();
  } catch (const E& e) {
    return e.what();
  } catch (...) {
    return "(another exception type)";
  }
  return "(nothing thrown)";
}

TEST_P(RuleSet, OutputCompileFailureFreesInputDatabase) {
  testing::internal::CaptureStderr();
  // "(" is an unbalanced parenthesis; the input direction compiles first.
  const std::string what = thrown<nfq::hyperscan_error>([&] {
    rule_set r(tokens{"1C61", "1S28"}, stream());
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[warning] [RegexRules.fill_ruleset] hs_db failed to compile: '" +
                compile_message("(", stream()) + "' skipping...\n");
  EXPECT_EQ(what, "Failed to compile hyperscan db");
  EXPECT_EQ(hs_counts().database_allocs, 1);   // the input database was built ...
  EXPECT_EQ(hs_counts().live_databases(), 0);  // ... and freed
}

TEST_P(RuleSet, InputCompileFailureStopsBeforeTheOutput) {
  testing::internal::CaptureStderr();
  const std::string what = thrown<nfq::hyperscan_error>([&] {
    rule_set r(tokens{"1C28", "1S61"}, stream());
  });
  EXPECT_EQ(what, "Failed to compile hyperscan db");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[warning] [RegexRules.fill_ruleset] hs_db failed to compile: '" +
                compile_message("(", stream()) + "' skipping...\n");
  EXPECT_EQ(hs_counts().database_allocs, 0);  // the output direction was never compiled
}

TEST_P(RuleSet, MalformedTokenStopsDecoding) {
  testing::internal::CaptureStderr();
  // The second token is bad, so is the third, but only the second is looked at.
  const std::string what = thrown<nfq::bad_token>([&] {
    rule_set r(tokens{"1C61", "2C62", "1x63"}, stream());
  });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[warning] [decode_regex] invalid is_case_sensitive (2) in '2C62', must be '1' or "
            "'0', skipping...\n");
  EXPECT_EQ(what, "Invalid is_case_sensitive");
  EXPECT_EQ(hs_counts().database_allocs, 0);  // nothing compiled
}

// The widest bounded match of each direction: what a connection's tail must
// hold for a rule a reload adds. A rule without a bound adds nothing to it.
TEST_P(RuleSet, MaxWidthOfTheBoundedRules) {
  const auto hex = [](const std::string& pattern) {
    std::string out;
    for (const unsigned char ch : pattern) {
      static const char digits[] = "0123456789abcdef";
      out += digits[ch >> 4];
      out += digits[ch & 15];
    }
    return out;
  };
  const struct {
    const char* why;
    tokens rules;
    unsigned int client, server;
  } cases[] = {
      {"none", {}, 0, 0},
      {"a literal", {"1C" + hex("EVILPAYLOAD")}, 11, 0},
      {"caseless: the same width", {"0S" + hex("EVILPAYLOAD")}, 0, 11},
      {"a bounded repeat", {"1C" + hex("a[^x]{3,40}b")}, 42, 0},
      {"the widest of several",
       {"1C" + hex("abc"), "1C" + hex("q[0-9]{10,30}w"), "1S" + hex("z")},
       32,
       1},
      {"unbounded alone", {"1C" + hex("EVIL.*LOAD")}, 0, 0},
      {"unbounded beside a bounded one", {"1C" + hex("EVIL.*LOAD"), "1C" + hex("abcd")}, 4, 0},
      {"the empty expression", {"1C"}, 0, 0},
      {"a zero byte", {"1C" + hex(std::string("a\0b", 3))}, 3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const rule_set rules(c.rules, stream());
    EXPECT_EQ(rules.max_width(C), c.client);
    EXPECT_EQ(rules.max_width(S), c.server);
    // A direction that takes over the database takes its width too.
    const rule_set again(c.rules, stream(), &rules);
    EXPECT_EQ(again.max_width(C), c.client);
  }
}

// Built beside the rule set it replaces, a direction whose rules are the same
// rules in the same order takes over its database; anything else compiles.
TEST_P(RuleSet, UnchangedDirectionSharesTheDatabaseOfThePreviousSet) {
  const rule_set previous(tokens{"1C6a", "0C62", "1S63"}, stream());
  const struct {
    const char* why;
    tokens next;
    bool client_shared;
    bool server_shared;
  } cases[] = {
      {"the same line again", {"1C6a", "0C62", "1S63"}, true, true},
      {"hex digits in the other case: the same rules", {"1C6A", "0C62", "1S63"}, true, true},
      {"a server rule added", {"1C6a", "0C62", "1S63", "1S64"}, true, false},
      {"client rules in another order (other match ids)", {"0C62", "1C6a", "1S63"}, false, true},
      {"a client rule's case changed", {"1C6a", "1C62", "1S63"}, false, true},
      {"the server rule moved to the client", {"1C6a", "0C62", "1C63"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const int allocs_before = hs_counts().database_allocs;
    const rule_set next(c.next, stream(), &previous);
    EXPECT_EQ(next.database(C) == previous.database(C), c.client_shared);
    EXPECT_EQ(next.database(S) == previous.database(S), c.server_shared);
    const int compiled =
        (c.client_shared ? 0 : 1) + (next.database(S) != nullptr && !c.server_shared ? 1 : 0);
    EXPECT_EQ(hs_counts().database_allocs - allocs_before, compiled);
    EXPECT_EQ(next.token(C, 0), c.next[0]);  // tokens are the new line's
  }
  // A rule set of the other mode shares nothing.
  const rule_set other(tokens{"1C6a", "0C62", "1S63"}, !stream(), &previous);
  EXPECT_NE(other.database(C), previous.database(C));
}

}  // namespace
