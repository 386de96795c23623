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

}  // namespace
}  // namespace nfqctl
