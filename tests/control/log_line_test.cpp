// SPDX-License-Identifier: GPL-2.0-or-later
// What a log line shows of the bytes it is given: control characters
// escaped, so that no text can end its line or forge another, and long
// texts shortened with their length noted.
#include <gtest/gtest.h>

#include <string>

#include "control/output.hpp"

namespace {

using namespace std::string_literals;

std::string logged(const std::string& text) {
  testing::internal::CaptureStderr();
  nfq::log_line("info", "updater", text);
  return testing::internal::GetCapturedStderr();
}

TEST(LogLine, ControlCharactersButTabAreEscaped) {
  struct escape_case {
    std::string text;
    std::string shown;
  };
  const escape_case cases[] = {
      {"plain text", "plain text"},
      {"a\tb", "a\tb"},                                             // tab stays
      {"1C61\r", "1C61\\x0d"},                                      // a CRLF line's carriage return
      {"x\n[fatal] [main] forged", "x\\x0a[fatal] [main] forged"},  // no second line
      {"\0"s, "\\x00"},
      {"\x1b[31mred", "\\x1b[31mred"},  // terminal escapes
      {"\x7f", "\\x7f"},                // DEL
      {"\x01\x1f", "\\x01\\x1f"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},  // bytes above 0x7f are left as they are
      {"back\\slash", "back\\slash"},
  };
  for (const escape_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(logged(c.text), "[info] [updater] " + c.shown + "\n");
  }
}

TEST(LogLine, LongTextsAreShortenedWithTheirLength) {
  const std::string fits(nfq::LOG_TEXT_LIMIT, 'a');
  EXPECT_EQ(logged(fits), "[info] [updater] " + fits + "\n");
  const std::string long_text(nfq::LOG_TEXT_LIMIT + 1, 'b');
  EXPECT_EQ(logged(long_text), "[info] [updater] " + std::string(nfq::LOG_TEXT_LIMIT, 'b') +
                                   "... (" + std::to_string(long_text.size()) +
                                   " bytes, shortened)\n");
  // The limit counts what is shown: escapes take room too.
  const std::string controls(nfq::LOG_TEXT_LIMIT, '\r');
  const std::string line = logged(controls);
  EXPECT_LE(line.size(), nfq::LOG_TEXT_LIMIT + 64);
  EXPECT_NE(line.find("... (" + std::to_string(controls.size()) + " bytes, shortened)\n"),
            std::string::npos);
  EXPECT_EQ(line.find('\r'), std::string::npos);
}

}  // namespace
