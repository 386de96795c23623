// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/rule_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

namespace nfqctl {
namespace {

// Checks how parse_rules turns rule text into a rule_file holding rules, errors and warnings, each
// tied to a line number counted from 1. The tables mostly parse one line per case and compare
// every field or the exact message. A bad line costs its own rule while the lines after it are
// still read, and warnings leave ok() true. Reading from disk is separate: load_rule_file reports
// its failure by throwing.
TEST(rule_file, ParsesRules) {
  struct Case {
    const char* text;
    protocol::direction direction;
    const char* pattern;
    bool caseless;
    // The rule as written from direction to flags: inner blanks and escapes stay, while outer
    // blanks, comments and options are dropped.
    const char* source;
  };
  // The literals double each backslash, so the third case reads client /a\/b\.c\\/ in a file. Its
  // last two backslashes form a pair, which leaves the slash after them free to close the pattern;
  // the first slash is escaped and loses its backslash.
  const Case cases[] = {
      {"client /drop\\s+table/i", protocol::direction::client, "drop\\s+table", true,
       "client /drop\\s+table/i"},
      {"server /secret-[0-9]{4}/", protocol::direction::server, "secret-[0-9]{4}", false,
       "server /secret-[0-9]{4}/"},
      // \/ is the slash itself; other escapes reach Hyperscan untouched.
      {"client /a\\/b\\.c\\\\/", protocol::direction::client, "a/b\\.c\\\\", false,
       "client /a\\/b\\.c\\\\/"},
      // \xHH stays an escape, so that \x00 is not cut off as a C string end.
      {"client /\\x00\\x2F\\xff/", protocol::direction::client, "\\x00\\x2F\\xff", false,
       "client /\\x00\\x2F\\xff/"},
      // Blanks around, a comment after the rule, a Windows line end.
      {"  \tserver   /x/i   # note\r", protocol::direction::server, "x", true, "server   /x/i"},
      // No blank needed between direction and pattern; # inside the pattern is no comment.
      {"client/a#b/", protocol::direction::client, "a#b", false, "client/a#b/"},
      // s and m become inline options, which mean what HS_FLAG_DOTALL and HS_FLAG_MULTILINE do.
      {"client /a.b/s", protocol::direction::client, "(?s)a.b", false, "client /a.b/s"},
      {"client /^a$/mi", protocol::direction::client, "(?m)^a$", true, "client /^a$/mi"},
      {"client /a/sm", protocol::direction::client, "(?s)(?m)a", false, "client /a/sm"},
      // Bytes beyond ASCII pass as they are.
      {"client /caf\xc3\xa9/", protocol::direction::client, "caf\xc3\xa9", false,
       "client /caf\xc3\xa9/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const rule_file file = parse_rules(c.text);
    // The message after << is evaluated only when the assertion fails, so errors[0] is not touched
    // while the list is empty.
    ASSERT_TRUE(file.ok()) << file.errors[0].message;
    ASSERT_EQ(file.rules.size(), 1U);
    const file_rule& r = file.rules[0];
    EXPECT_EQ(r.line, 1);
    EXPECT_EQ(r.direction, c.direction);
    // The flags s and m show up here as prefixes, /a/sm giving (?s)(?m)a, whereas i stays out of
    // the pattern and sets caseless.
    EXPECT_EQ(r.pattern, c.pattern);
    EXPECT_EQ(r.caseless, c.caseless);
    EXPECT_EQ(r.source, c.source);
  }
}

TEST(rule_file, ReportsEveryBadLineWithItsMessage) {
  struct Case {
    // A std::string, unlike the char pointers of the other tables, because the zero-byte case must
    // carry its length: client /a, the zero, b and / make 12 bytes.
    std::string text;
    const char* message;
  };
  // The hint about '\/' comes when another slash follows the one that closed the pattern. In
  // client /GET /admin/ the pattern ends after "GET ", so the "a" of admin is read as a flag;
  // client /a/g has no later slash and gets the plain message.
  const Case cases[] = {
      {"clients /a/", "unknown direction 'clients' (expected client or server)"},
      {"/a/", "a rule starts with its direction: client or server"},
      {"client a", "expected '/' to open the pattern"},
      {"client", "expected '/' to open the pattern"},
      {"client /abc", "the pattern is not closed with '/'"},
      {"client /abc\\/", "the pattern is not closed with '/'"},  // the last slash is escaped
      {"client /abc\\", "the pattern is not closed with '/'"},   // a lone backslash at the end
      {"client //", "empty pattern (it would match every payload; the flag e says that is meant)"},
      {"client //i", "empty pattern (it would match every payload; the flag e says that is meant)"},
      {"client /a/g", "unknown flag 'g' (supported: i, s, m, e)"},
      // A slash of the pattern left unescaped ends it early: the hint says how to write it.
      {"client /GET /admin/",
       "unknown flag 'a' (supported: i, s, m, e); a '/' inside the pattern is written '\\/'"},
      {"client /GET / admin/",
       "unexpected text after the rule: 'admin/'; a '/' inside the pattern is written '\\/'"},
      {"client /a/ii", "flag 'i' given twice"},
      {"client /a/i x", "unexpected text after the rule: 'x'"},
      {"client /a/ /b/",
       "unexpected text after the rule: '/b/'; a '/' inside the pattern is written '\\/'"},
      {"client /a/ee", "flag 'e' given twice"},
      {"client /a\\x4/", "\\x must be followed by two hex digits"},
      {"client /a\\xg0/", "\\x must be followed by two hex digits"},
      {"client /a\\x", "\\x must be followed by two hex digits"},
      {std::string("client /a\0b/", 12), "raw zero byte in the pattern (write \\x00)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const rule_file file = parse_rules(c.text);
    // A line with an error adds no rule, not even when its pattern could be read, and it is
    // reported once.
    EXPECT_TRUE(file.rules.empty());
    ASSERT_EQ(file.errors.size(), 1U);
    EXPECT_EQ(file.errors[0], (rule_error{1, c.message}));
  }
}

TEST(rule_file, CountsLinesAcrossCommentsBlanksAndErrors) {
  const rule_file file = parse_rules(
      "# header\n"
      "\n"
      "client /one/\n"
      "   \t\n"
      "bogus /x/\n"
      "  # indented comment\n"
      "server /two/i\n"
      "client /three/");  // no final line feed
  ASSERT_EQ(file.rules.size(), 3U);
  EXPECT_EQ(file.rules[0].line, 3);
  EXPECT_EQ(file.rules[1].line, 7);
  EXPECT_EQ(file.rules[2].line, 8);
  EXPECT_EQ(file.count(protocol::direction::client), 2U);
  EXPECT_EQ(file.count(protocol::direction::server), 1U);
  ASSERT_EQ(file.errors.size(), 1U);
  EXPECT_EQ(file.errors[0].line, 5);
}

TEST(rule_file, EmptyAndCommentOnlyFilesHoldNoRules) {
  // A file without rules is valid: ok() means no errors, not that there is something to match.
  for (const char* text : {"", "\n\n", "# only\n#comments\n"}) {
    const rule_file file = parse_rules(text);
    EXPECT_TRUE(file.ok());
    EXPECT_TRUE(file.rules.empty());
  }
}

TEST(rule_file, WarnsOfARepeatedRule) {
  const rule_file file =
      parse_rules("client /a/\nclient /a/i\nserver /a/\n# c\nclient  /a/  # again\n");
  EXPECT_TRUE(file.ok());
  EXPECT_EQ(file.rules.size(), 4U);  // still used: the filter takes it as well
  // Another flag or direction is another rule; blank and comment do not count.
  EXPECT_EQ(file.warnings,
            (std::vector<rule_error>{
                {5, "same rule as line 1 (its blocks are reported against line 1)"}}));
}

TEST(rule_file, OptionsAfterTheFlags) {
  struct Case {
    const char* text;
    bool alert_only;
    // 0 stands for no id given, which is why id=0 is refused in the second table.
    std::uint32_t id;
    const char* msg;
    const char* category;
  };
  // 4294967295 is 2^32 - 1, the most a 32-bit id can hold. The next number is refused below;
  // wrapped around, it would turn into 0 and look like a rule without an id.
  const Case cases[] = {
      {"client /a/i alert", true, 0, "", ""},
      {"client /a/ block", false, 0, "", ""},  // the default, said
      {"client /a/ id=1001", false, 1001, "", ""},
      {"client /a/ alert id=4294967295 # the largest id", true, 4294967295U, "", ""},
      {"client /a/ id=7 alert msg=probe category=\"Attempted Recon\"", true, 7, "probe",
       "Attempted Recon"},
      {"client /a/\tmsg=\"a # b\"\tid=2", false, 2, "a # b", ""},  // any order; # inside quotes
      {"client /a/ alert#comment", true, 0, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const rule_file file = parse_rules(c.text);
    ASSERT_TRUE(file.ok()) << file.errors[0].message;
    const file_rule& r = file.rules.at(0);
    EXPECT_EQ(r.alert_only, c.alert_only);
    EXPECT_EQ(r.id, c.id);
    EXPECT_EQ(r.msg, c.msg);
    EXPECT_EQ(r.category, c.category);
    EXPECT_EQ(r.source, "client /a/" +
                            std::string(r.caseless ? "i" : ""));  // options are not the rule's text
  }
  // The actions alert and block fill one setting, so naming both counts as giving it twice. Option
  // words must match whole: "alerts" and "alert=1" are leftover text, not an alert with something
  // added.
  const struct {
    const char* text;
    const char* message;
  } bad[] = {
      {"client /a/ alert alert", "the action (alert or block) given twice"},
      {"client /a/ alert block", "the action (alert or block) given twice"},
      {"client /a/ id=1 id=2", "option 'id' given twice"},
      {"client /a/ id=0",
       "id must be a number from 1 to 4294967295 without a leading zero, not '0'"},
      {"client /a/ id=01",
       "id must be a number from 1 to 4294967295 without a leading zero, not '01'"},
      {"client /a/ id=4294967296",
       "id must be a number from 1 to 4294967295 without a leading zero, not '4294967296'"},
      {"client /a/ id=", "id must be a number from 1 to 4294967295 without a leading zero, not ''"},
      {"client /a/ msg=\"open", "msg= is not closed with '\"'"},
      {"client /a/ msg=", "msg= needs a value"},
      {"client /a/ category=a\"b", "category= holds a '\"' (quote the whole value)"},
      {"client /a/ alerts", "unexpected text after the rule: 'alerts'"},
      {"client /a/ alert=1", "unexpected text after the rule: 'alert=1'"},
      {"client /a/ drop", "unexpected text after the rule: 'drop'"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.text);
    const rule_file file = parse_rules(c.text);
    // The pattern /a/ is good in all of these, yet the rule is dropped: used without its options,
    // a rule meant to alert would block instead.
    EXPECT_TRUE(file.rules.empty());
    ASSERT_EQ(file.errors.size(), 1U);
    EXPECT_EQ(file.errors[0], (rule_error{1, c.message}));
  }
}

TEST(rule_file, RefusesARepeatedIdAtItsLine) {
  const rule_file file = parse_rules(
      "client /a/ id=10\n"
      "client /b/ id=11\n"
      "bogus\n"
      "server /c/ alert id=10\n"
      "client /d/ id=11\n");
  // Id errors and syntax errors share one list in line order.
  EXPECT_EQ(file.errors, (std::vector<rule_error>{
                             {3, "unknown direction 'bogus' (expected client or server)"},
                             {4, "id 10 already given at line 1 (ids are unique in a file)"},
                             {5, "id 11 already given at line 2 (ids are unique in a file)"}}));
}

// A directory must not pass for an empty file, which would be accepted as a valid file without
// rules. FAIL() is reached if loading returns normally.
TEST(rule_file, ADirectoryIsNoRuleFile) {
  try {
    load_rule_file("/");
    FAIL() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EISDIR);
  }
}

}  // namespace
}  // namespace nfqctl
