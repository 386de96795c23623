// SPDX-License-Identifier: GPL-2.0-or-later
// The configuration loop: what each input line does to the active rule set
// and what it writes to standard error (unit tests of apply_config_line and
// run_config_loop, with the application's installer: the active rule set's
// replace). filter_process_test.cpp runs the real executable.

#include <gtest/gtest.h>
#include <hs.h>

#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <vector>

#include "control/config_loop.hpp"
#include "rules/active_rules.hpp"

namespace {

using strings = std::vector<std::string>;

const std::string UPDATING = "[info] [updater] Updating configuration with line ";
const std::string DONE = "[info] [updater] Config update done\n";
const std::string FAILED = "[error] [updater] Failed to build new configuration!\n";
const std::string END = "[fatal] [updater] cin.eof()\n";

using nfq::direction;
using nfq::rule_set;

strings texts(const rule_set& rules, direction d) {
  strings out;
  for (const nfq::rule& rule : rules.rules(d)) out.push_back(rule.token);
  return out;
}

bool is_stream_db(const hs_database_t* db) {
  std::size_t size = 0;
  return hs_stream_size(db, &size) == HS_SUCCESS;
}

// The compiler's own message for a block-mode pattern.
std::string compile_message(const char* pattern) {
  hs_database_t* db = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_compile(pattern, HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY, HS_MODE_BLOCK, nullptr, &db,
                 &error) == HS_SUCCESS) {
    hs_free_database(db);
    return "(compiled)";
  }
  std::string message = error->message;
  hs_free_compile_error(error);
  return message;
}

// An active rule set of the test's own, installed into as the filter does.
class ConfigLoop : public testing::Test {
 protected:
  void SetUp() override { start(false); }
  void start(bool stream) { active_.publish(std::make_shared<const rule_set>(stream)); }
  std::shared_ptr<const rule_set> active() const { return active_.get(); }
  bool apply_config_line(const std::string& line) { return nfq::apply_config_line(line, install_); }
  std::string_view run_config_loop(std::istream& in) { return nfq::run_config_loop(in, install_); }

 private:
  nfq::active_rules active_{std::make_shared<const rule_set>(false)};
  nfq::rule_installer install_ = [this](const strings& tokens) { active_.replace(tokens); };
};

struct line_case {
  std::string line;
  std::string err_after_updating;  // stderr after the Updating line
  bool installed;
  strings input;   // tokens of the installed rule set's C rules
  strings output;  // ... and of its S rules
  // The line as the Updating line shows it, when it holds control characters.
  std::optional<std::string> echo = std::nullopt;
};

TEST_F(ConfigLoop, OutcomeOfOneLine) {
  const std::string unbalanced = "[warning] [RegexRules.fill_ruleset] hs_db failed to compile: '" +
                                 compile_message("(") + "' skipping...\n";
  const line_case cases[] = {
      // All tokens good.
      {"1C61 1S62 0C63", DONE, true, {"1C61", "0C63"}, {"1S62"}},
      // CRLF: the CR is white space, so it builds the same rules; the echo
      // shows it escaped.
      {"1C61 1S62 0C63\r", DONE, true, {"1C61", "0C63"}, {"1S62"}, "1C61 1S62 0C63\\x0d"},
      // Tabs, runs of blanks, vertical tab and form feed all separate tokens;
      // tabs are echoed as they are.
      {" \t1C61\t\t1S62   \v0C63\f ",
       DONE,
       true,
       {"1C61", "0C63"},
       {"1S62"},
       " \t1C61\t\t1S62   \\x0b0C63\\x0c "},
      // Empty and white-space-only lines install the empty rule set.
      {"", DONE, true, {}, {}},
      {" \t \r", DONE, true, {}, {}, " \t \\x0d"},
      // A token with a character that is not a hex digit refuses the whole
      // line, and the rules in force stay.
      {"1C61 1Czz",
       "[warning] [decode_regex] invalid hex regex value (zz), skipping...\n" + FAILED,
       false,
       {},
       {}},
      {"1C6g6g 1S62",
       "[warning] [decode_regex] invalid hex regex value (6g6g), skipping...\n" + FAILED,
       false,
       {},
       {}},
      // A line cannot forge a log line: its line feed and escape bytes are shown.
      {"1C61\n[info] [updater] Config update done\x1b[2J",
       "[warning] [decode_regex] invalid is_case_sensitive ([) in '[info]', must be '1' or '0', "
       "skipping...\n" +
           FAILED,
       false,
       {},
       {},
       "1C61\\x0a[info] [updater] Config update done\\x1b[2J"},
      // One bad token among good ones: only the first bad one is warned.
      {"1C61 2C62 1c63 1S64",
       "[warning] [decode_regex] invalid is_case_sensitive (2) in '2C62', must be '1' or '0', "
       "skipping...\n" +
           FAILED,
       false,
       {},
       {}},
      // The output direction fails to compile after the input compiled.
      {"1C61 1S28", unbalanced + FAILED, false, {}, {}},
      // Both fail: the input is compiled first and stops the build.
      {"1C28 1S28", unbalanced + FAILED, false, {}, {}},
  };
  for (const line_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.line));
    start(false);
    const std::shared_ptr<const rule_set> before = active();
    testing::internal::CaptureStderr();
    const bool applied = apply_config_line(c.line);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              UPDATING + c.echo.value_or(c.line) + "\n" + c.err_after_updating);
    EXPECT_EQ(applied, c.installed);
    const std::shared_ptr<const rule_set> now = active();
    if (!c.installed) {
      EXPECT_EQ(now, before);
      continue;
    }
    ASSERT_NE(now, before);
    EXPECT_EQ(texts(*now, direction::client), c.input);
    EXPECT_EQ(texts(*now, direction::server), c.output);
    EXPECT_EQ(now->database(direction::client) != nullptr, !c.input.empty());
    EXPECT_EQ(now->database(direction::server) != nullptr, !c.output.empty());
  }
}

TEST_F(ConfigLoop, FailedLineKeepsTheRuleSetBeforeIt) {
  testing::internal::CaptureStderr();
  ASSERT_TRUE(apply_config_line("1C61"));
  const std::shared_ptr<const rule_set> good = active();
  EXPECT_FALSE(apply_config_line("1C6"));
  EXPECT_EQ(active(), good);
  EXPECT_TRUE(apply_config_line("1S63"));
  EXPECT_NE(active(), good);
  EXPECT_EQ(texts(*active(), direction::server), strings{"1S63"});
  testing::internal::GetCapturedStderr();
}

TEST_F(ConfigLoop, ModeOfStartUpIsCarriedForward) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "block");
    start(stream);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(apply_config_line("1C61 1S62"));
    ASSERT_TRUE(apply_config_line("0C63 0S64"));
    testing::internal::GetCapturedStderr();
    const std::shared_ptr<const rule_set> now = active();
    EXPECT_EQ(now->stream_mode(), stream);
    EXPECT_EQ(is_stream_db(now->database(direction::client)), stream);
    EXPECT_EQ(is_stream_db(now->database(direction::server)), stream);
  }
}

TEST_F(ConfigLoop, EmptyLineAfterGoodLineClearsRules) {
  std::istringstream in("1C61 1S62\n\n");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_config_loop(in), "cin.eof()");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            UPDATING + "1C61 1S62\n" + DONE + UPDATING + "\n" + DONE + END);
  EXPECT_EQ(active()->database(direction::client), nullptr);
  EXPECT_EQ(active()->database(direction::server), nullptr);
}

TEST_F(ConfigLoop, LastLineWithoutLineFeedIsNeverApplied) {
  std::istringstream in("1C61\n1C62");
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_config_loop(in), "cin.eof()");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), UPDATING + "1C61\n" + DONE + END);
  EXPECT_EQ(texts(*active(), direction::client), strings{"1C61"});
}

TEST_F(ConfigLoop, EndOfInputBeforeAnyLine) {
  std::istringstream in("");
  const std::shared_ptr<const rule_set> before = active();
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_config_loop(in), "cin.eof()");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), END);
  EXPECT_EQ(active(), before);
}

// Serves one line, then fails the way a broken descriptor does.
class failing_buf : public std::streambuf {
 public:
  int_type underflow() override {
    if (served_) throw std::runtime_error("read failed");
    served_ = true;
    setg(line_, line_, line_ + sizeof line_ - 1);
    return traits_type::to_int_type(line_[0]);
  }

 private:
  char line_[6] = "1C61\n";
  bool served_ = false;
};

TEST_F(ConfigLoop, ReadErrorEndsTheLoop) {
  failing_buf buf;
  std::istream in(&buf);
  testing::internal::CaptureStderr();
  EXPECT_EQ(run_config_loop(in), "cin.bad()");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            UPDATING + "1C61\n" + DONE + "[fatal] [updater] cin.bad()\n");
  EXPECT_EQ(texts(*active(), direction::client), strings{"1C61"});
}

}  // namespace
