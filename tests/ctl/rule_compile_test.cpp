// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/rule_compile.hpp"

#include <gtest/gtest.h>

namespace nfqctl {
namespace {

std::vector<compile_error> compile_text(const char* text) {
  const rule_file file = parse_rules(text);
  EXPECT_TRUE(file.ok());
  return compile_rules(file.rules);
}

TEST(RuleCompile, GoodRulesCompileInBothModes) {
  EXPECT_TRUE(compile_text("client /drop\\s+table/i\nserver /secret-[0-9]{4}/\n"
                           "client /\\x00\\x01/\nclient /a.b/s\nclient /^x$/m\n")
                  .empty());
  EXPECT_TRUE(compile_rules({}).empty());
}

TEST(RuleCompile, NamesEachBadLineWithHyperscansMessage) {
  const auto errors = compile_text("client /ok/\nclient /(/\n# c\nserver /a{2,1}/\n");
  ASSERT_EQ(errors.size(), 2U);
  EXPECT_EQ(errors[0].line, 2);
  EXPECT_EQ(errors[0].message, "Missing close parenthesis for group started at index 0.");
  EXPECT_EQ(errors[1].line, 4);
  EXPECT_EQ(errors[1].message, "Invalid repeat at index 1.");
}

TEST(RuleCompile, AFailureInBothModesIsReportedOnceWithoutAModeNote) {
  const auto errors = compile_text("client /(a)\\1/\n");
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].line, 1);
  EXPECT_EQ(errors[0].message.find("mode"), std::string::npos) << errors[0].message;
}

// A raw zero byte is compiled as the filter compiles it: as \x00, with the
// rest of the pattern after it (once the compiler saw only what came before).
TEST(RuleCompile, SeesAPatternPastAZeroByte) {
  file_rule rule;
  rule.line = 3;
  rule.pattern = std::string("a\0b)", 4);
  const auto errors = compile_rules({rule});
  ASSERT_EQ(errors.size(), 1U);
  EXPECT_EQ(errors[0].line, 3);
  EXPECT_NE(errors[0].message.find("parenthes"), std::string::npos) << errors[0].message;
  rule.pattern = std::string("a\0b", 3);
  EXPECT_TRUE(compile_rules({rule}).empty());
}

// A rule that can match the empty string matches every payload (the filter
// compiles with HS_FLAG_ALLOWEMPTY): refused with its line unless the flag e
// says so; Hyperscan's min_width decides, so rules that need a byte pass.
TEST(RuleCompile, ARuleThatCanMatchTheEmptyStringNeedsTheFlagE) {
  const char* const empty_matching[] = {
      "x?",           "a*",      "|",     "()",  "^", "$",
      ".*",           "a|",      "(?m)^", "\\b",  // an alternative, a line start, a word boundary
      "(?:abc){0,3}", "[a-z]*?",
  };
  const std::string refusal =
      "the pattern can match the empty string, so it would match every payload (the flag e says "
      "that is meant)";
  for (const char* pattern : empty_matching) {
    SCOPED_TRACE(pattern);
    const std::string rule = std::string("client /") + pattern + "/";
    const auto errors = compile_text(("client /ok/\n" + rule + "\n").c_str());
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_EQ(errors[0].line, 2);
    EXPECT_EQ(errors[0].message, refusal);
    EXPECT_TRUE(compile_text((rule + "e\n").c_str()).empty());
    EXPECT_TRUE(compile_text((rule + "ie\n").c_str()).empty());
  }
  const char* const need_a_byte[] = {"x",     "a+",         "a$", "^a",    "x?y",
                                     "(a|b)", "\\bword\\b", ".",  "a{1,3}"};
  for (const char* pattern : need_a_byte) {
    SCOPED_TRACE(pattern);
    EXPECT_TRUE(compile_text((std::string("server /") + pattern + "/\n").c_str()).empty());
  }
  // The empty pattern itself, asked for: the filter's empty expression.
  EXPECT_TRUE(compile_text("client //e\n").empty());
}

}  // namespace
}  // namespace nfqctl
