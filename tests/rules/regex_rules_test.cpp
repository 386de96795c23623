// Rule sets: decoding, compilation into one database per direction, failures
// and versions. Compiled databases are checked by scanning them.
#include <gtest/gtest.h>
#include <hs.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "rules/regex_rules.hpp"

namespace {

using namespace std::string_literals;
using ids = std::vector<unsigned int>;
using tokens = std::vector<std::string>;

// Hyperscan databases allocated and still alive, counted through the
// library's database allocator so that a leaked or double-freed database shows.
long db_allocs = 0;
long db_live = 0;
void* counting_alloc(std::size_t size) {
  void* p = std::malloc(size);
  if (p != nullptr) {
    ++db_allocs;
    ++db_live;
  }
  return p;
}
void counting_free(void* p) {
  if (p != nullptr) --db_live;
  std::free(p);
}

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
      EXPECT_EQ(hs_scan(db, p.data(), static_cast<unsigned int>(p.size()), 0, scratch, collect,
                        &found),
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

std::vector<std::string> table(const regex_ruleset& r) {
  return {r.regexes.begin(), r.regexes.end()};
}

// Throws what `fn` throws; a std::exception_ptr thrown as an object is
// rethrown so that its content can be caught by type.
template <typename Fn>
std::string exception_ptr_text(Fn fn) {
  try {
    fn();
  } catch (const std::exception_ptr& held) {
    try {
      std::rethrow_exception(held);
    } catch (const std::runtime_error& e) {
      return e.what();
    } catch (...) {
      return "(not a runtime_error)";
    }
  } catch (...) {
    return "(not an exception_ptr)";
  }
  return "(nothing thrown)";
}

class RuleSet : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    saved_seq_ = RegexRules::glob_seq;
    db_allocs = 0;
    db_live = 0;
    hs_set_database_allocator(counting_alloc, counting_free);
  }
  void TearDown() override {
    EXPECT_EQ(db_live, 0) << "a database outlived its rule set";
    hs_set_database_allocator(nullptr, nullptr);
    RegexRules::glob_seq = saved_seq_;
  }
  bool stream() const { return GetParam(); }

 private:
  std::uint16_t saved_seq_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Modes, RuleSet, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "stream" : "block";
                         });

TEST_P(RuleSet, EmptyListHasNoDatabases) {
  testing::internal::CaptureStderr();
  {
    RegexRules empty_line(tokens{}, stream());
    RegexRules startup(stream());
    for (const RegexRules* r : {&empty_line, &startup}) {
      EXPECT_EQ(r->input_ruleset.hs_db, nullptr);
      EXPECT_EQ(r->output_ruleset.hs_db, nullptr);
      EXPECT_TRUE(r->input_rules.empty());
      EXPECT_TRUE(r->output_rules.empty());
      EXPECT_EQ(r->stream_mode(), stream());
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(db_allocs, 0);
}

TEST_P(RuleSet, MatchIdsCountWithinEachDirection) {
  RegexRules r(tokens{"1C61", "1S62", "1C63"}, stream());
  EXPECT_EQ(db_live, 2);
  ASSERT_NE(r.input_ruleset.hs_db, nullptr);
  ASSERT_NE(r.output_ruleset.hs_db, nullptr);
  EXPECT_EQ(is_stream_db(r.input_ruleset.hs_db), stream());
  EXPECT_EQ(is_stream_db(r.output_ruleset.hs_db), stream());

  ASSERT_EQ(r.input_rules.size(), 2U);
  EXPECT_EQ(r.input_rules[0].second.regex, "a");
  EXPECT_EQ(r.input_rules[1].second.regex, "c");
  ASSERT_EQ(r.output_rules.size(), 1U);
  EXPECT_EQ(r.output_rules[0].second.regex, "b");
  // The report table holds the tokens as received, indexed by match id.
  EXPECT_EQ(table(r.input_ruleset), (std::vector<std::string>{"1C61", "1C63"}));
  EXPECT_EQ(table(r.output_ruleset), (std::vector<std::string>{"1S62"}));

  EXPECT_EQ(scan(r.input_ruleset.hs_db, stream(), "xax"), ids{0});
  EXPECT_EQ(scan(r.input_ruleset.hs_db, stream(), "xcx"), ids{1});
  EXPECT_EQ(scan(r.input_ruleset.hs_db, stream(), "b"), ids{});  // b is a server rule
  EXPECT_EQ(scan(r.output_ruleset.hs_db, stream(), "xbx"), ids{0});
  EXPECT_EQ(scan(r.output_ruleset.hs_db, stream(), "ac"), ids{});
}

TEST_P(RuleSet, ClientRulesOnlyLeaveOutputEmpty) {
  RegexRules r(tokens{"1C61"}, stream());
  EXPECT_NE(r.input_ruleset.hs_db, nullptr);
  EXPECT_EQ(r.output_ruleset.hs_db, nullptr);
  EXPECT_TRUE(r.output_ruleset.regexes.empty());
  EXPECT_EQ(db_live, 1);
}

TEST_P(RuleSet, CaseFlag) {
  // 0C: "ABC" caseless; 1C: "xyz" case-sensitive.
  RegexRules r(tokens{"0C414243", "1C78797a"}, stream());
  const hs_database_t* db = r.input_ruleset.hs_db;
  EXPECT_EQ(scan(db, stream(), "abc"), ids{0});
  EXPECT_EQ(scan(db, stream(), "aBc"), ids{0});
  EXPECT_EQ(scan(db, stream(), "xyz"), ids{1});
  EXPECT_EQ(scan(db, stream(), "XYZ"), ids{});
  EXPECT_EQ(scan(db, stream(), "xYz"), ids{});
}

TEST_P(RuleSet, EachRuleReportsOncePerScanOrStream) {
  RegexRules r(tokens{"1C61"}, stream());
  // Block mode scans each payload alone; stream mode sees one input.
  EXPECT_EQ(scan(r.input_ruleset.hs_db, stream(), std::vector<std::string>{"aaaa", "aa"}),
            stream() ? ids{0} : (ids{0, 0}));
}

TEST_P(RuleSet, ZeroBytesAndEmptyPatterns) {
  RegexRules r(tokens{"1C61006263",  // "a\0bc": compiled as "a"
                      "1S0078",      // "\0x": reaches the compiler as ""
                      "1S"},         // the empty pattern
               stream());
  // The decoded record keeps the zero byte; the report table keeps the token.
  EXPECT_EQ(r.input_rules[0].second.regex, "a\0bc"s);
  EXPECT_EQ(table(r.input_ruleset), (std::vector<std::string>{"1C61006263"}));
  EXPECT_EQ(scan(r.input_ruleset.hs_db, stream(), "xa"), ids{0});
  EXPECT_EQ(scan(r.input_ruleset.hs_db, stream(), "bc"), ids{});
  // Empty expressions match any payload, one report each.
  ids out = scan(r.output_ruleset.hs_db, stream(), "qqq");
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, (ids{0, 1}));
}

TEST_P(RuleSet, OutputCompileFailureFreesInputDatabase) {
  const std::uint16_t before = RegexRules::glob_seq;
  testing::internal::CaptureStderr();
  // "(" is an unbalanced parenthesis; the input direction compiles first.
  const std::string what =
      exception_ptr_text([&] { RegexRules r(tokens{"1C61", "1S28"}, stream()); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[warning] [RegexRules.fill_ruleset] hs_db failed to compile: '" +
                compile_message("(", stream()) + "' skipping...\n");
  EXPECT_EQ(what, "Failed to compile hyperscan db");
  EXPECT_EQ(db_allocs, 1);  // the input database was built ...
  EXPECT_EQ(db_live, 0);    // ... and freed
  EXPECT_EQ(RegexRules::glob_seq, static_cast<std::uint16_t>(before + 1));
}

TEST_P(RuleSet, InputCompileFailureThrowsRuntimeErrorItself) {
  testing::internal::CaptureStderr();
  try {
    RegexRules r(tokens{"1C28", "1S61"}, stream());
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Failed to compile hyperscan db");
  } catch (...) {
    ADD_FAILURE() << "not a std::runtime_error";
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[warning] [RegexRules.fill_ruleset] hs_db failed to compile: '" +
                compile_message("(", stream()) + "' skipping...\n");
  EXPECT_EQ(db_allocs, 0);  // the output direction was never compiled
}

TEST_P(RuleSet, MalformedTokenStopsDecoding) {
  const std::uint16_t before = RegexRules::glob_seq;
  testing::internal::CaptureStderr();
  // The second token is bad, so is the third, but only the second is looked at.
  const std::string what =
      exception_ptr_text([&] { RegexRules r(tokens{"1C61", "2C62", "1x63"}, stream()); });
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[warning] [decode_regex] invalid is_case_sensitive (2) in '2C62', must be '1' or "
            "'0', skipping...\n");
  EXPECT_EQ(what, "Invalid is_case_sensitive");
  EXPECT_EQ(db_allocs, 0);  // nothing compiled
  EXPECT_EQ(RegexRules::glob_seq, static_cast<std::uint16_t>(before + 1));
}

class RuleSetVersion : public testing::Test {
 protected:
  void SetUp() override {
    saved_ = RegexRules::glob_seq;
    RegexRules::glob_seq = 0;  // as at program start
  }
  void TearDown() override { RegexRules::glob_seq = saved_; }

 private:
  std::uint16_t saved_ = 0;
};

TEST_F(RuleSetVersion, EveryConstructionTakesTheNextNumber) {
  EXPECT_EQ(RegexRules(false).ver(), 1);
  EXPECT_EQ(RegexRules(tokens{"1C61"}, false).ver(), 2);
  testing::internal::CaptureStderr();
  EXPECT_ANY_THROW(RegexRules(tokens{"1"}, false));     // decoding fails: uses 3
  EXPECT_ANY_THROW(RegexRules(tokens{"1C28"}, false));  // compile fails: uses 4
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(RegexRules(tokens{}, false).ver(), 5);
  EXPECT_EQ(RegexRules::glob_seq, 5);
}

TEST_F(RuleSetVersion, WrapsAfter65535) {
  for (unsigned i = 1; i <= 65535; ++i) {
    const RegexRules r(false);
    if (static_cast<unsigned>(r.ver()) != i) {
      ADD_FAILURE() << "construction " << i << " got version " << r.ver();
      break;
    }
  }
  EXPECT_EQ(RegexRules(false).ver(), 0);  // the 65536th
  EXPECT_EQ(RegexRules(tokens{"1C61"}, true).ver(), 1);
}

// A fresh process: the start-up rule set is 1, the first line's 2. The
// threadsafe style runs the statement in a newly started copy of this binary.
TEST(RuleSetVersionDeathTest, FreshProcessStartsAtOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const bool zero = RegexRules::glob_seq == 0;
        const RegexRules startup(true);
        const RegexRules first(tokens{"1C61"}, true);
        std::exit(zero && startup.ver() == 1 && first.ver() == 2 ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
