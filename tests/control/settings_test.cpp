// SPDX-License-Identifier: GPL-2.0-or-later
// Settings from the environment: what is taken, what gives the default, and
// the one warning line per setting and process.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "control/settings.hpp"

namespace {

struct integer_case {
  const char* value;  // nullptr: unset
  std::uint64_t used;
  bool warned;
};

TEST(Settings, IntegersAreTakenStrictlyWithinTheirRange) {
  // The range is [5, 1000], the default 64.
  const integer_case cases[] = {
      {nullptr, 64, false},   // unset: the default, silently
      {"5", 5, false},        // the low end
      {"1000", 1000, false},  // the high end
      {"77", 77, false},
      {"4", 64, true},     // below the range
      {"1001", 64, true},  // above it: never a silent clamp
      {"0", 64, true},
      {"-1", 64, true},  // a sign is not read (once wrapped to 2^64-1)
      {"-30", 64, true},
      {"+7", 64, true},
      {"", 64, true},                      // empty
      {"abc", 64, true},                   // not a number
      {"12abc", 64, true},                 // trailing characters
      {" 12", 64, true},                   // leading blank
      {"12 ", 64, true},                   // trailing blank
      {"0x10", 64, true},                  // no other base
      {"18446744073709551615", 64, true},  // 2^64-1: far out of range
      {"18446744073709551616", 64, true},  // 2^64: does not fit at all
      {"99999999999999999999999", 64, true},
  };
  int row = 0;
  for (const integer_case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    // A name of its own per row: each setting warns once per process.
    const std::string name = "NFQ_TEST_SETTING_" + std::to_string(row++);
    if (c.value != nullptr) setenv(name.c_str(), c.value, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nfq::env_integer(name.c_str(), 5, 1000, 64, "test"), c.used);
    EXPECT_EQ(
        testing::internal::GetCapturedStderr(),
        c.warned ? "[warning] [test] " + name + " is not between 5 and 1000, using 64\n" : "");
    unsetenv(name.c_str());
  }
}

TEST(Settings, PositiveIntegersRefuseZeroAndNegatives) {
  const char* refused[] = {"0", "-1", "-30", "86401"};
  int row = 0;
  for (const char* value : refused) {
    SCOPED_TRACE(value);
    const std::string name = "NFQ_TEST_POSITIVE_" + std::to_string(row++);
    setenv(name.c_str(), value, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nfq::env_positive(name.c_str(), 30, 86400, "fragments"), 30U);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[warning] [fragments] " + name + " is not between 1 and 86400, using 30\n");
    unsetenv(name.c_str());
  }
}

TEST(Settings, OneWarningPerSettingAndProcess) {
  setenv("NFQ_TEST_ONCE", "-1", 1);
  setenv("NFQ_TEST_OTHER", "x", 1);
  testing::internal::CaptureStderr();
  // As every queue of a block reads its limits: four queues, one line.
  for (int queue = 0; queue < 4; ++queue) {
    EXPECT_EQ(nfq::env_positive("NFQ_TEST_ONCE", 600, 3600, "cut_table"), 600U);
  }
  EXPECT_FALSE(nfq::env_switch("NFQ_TEST_OTHER", false, "queue"));
  EXPECT_FALSE(nfq::env_switch("NFQ_TEST_OTHER", false, "queue"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[warning] [cut_table] NFQ_TEST_ONCE is not between 1 and 3600, using 600\n"
            "[warning] [queue] NFQ_TEST_OTHER is neither 0 nor 1, using 0\n");
  unsetenv("NFQ_TEST_ONCE");
  unsetenv("NFQ_TEST_OTHER");
}

TEST(Settings, SwitchesAreZeroOrOne) {
  struct switch_case {
    const char* value;
    bool used;
    bool warned;
  };
  const switch_case cases[] = {
      {nullptr, true, false}, {"0", false, false}, {"1", true, false},  {"", true, true},
      {"2", true, true},      {"01", true, true},  {"yes", true, true}, {"0 ", true, true},
  };
  int row = 0;
  for (const switch_case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    const std::string name = "NFQ_TEST_SWITCH_" + std::to_string(row++);
    if (c.value != nullptr) setenv(name.c_str(), c.value, 1);
    testing::internal::CaptureStderr();
    EXPECT_EQ(nfq::env_switch(name.c_str(), true, "queue"), c.used);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              c.warned ? "[warning] [queue] " + name + " is neither 0 nor 1, using 1\n" : "");
    unsetenv(name.c_str());
  }
}

// NTHREADS is read the way atoi reads it; the row's `warning` is the text
// after "[warning] [main] NAME", empty for none. At most 50 here.
TEST(Settings, CountsAreReadAsAtoiReadsThem) {
  struct count_case {
    const char* value;                  // nullptr: unset
    std::int64_t atoi;                  // what read_leading_number gives
    std::optional<std::uint64_t> used;  // nullopt: refused, the caller ends the start-up
    const char* warning;
  };
  const std::string low = " is not between 1 and 50, using 1";
  const count_case cases[] = {
      {nullptr, 0, 1, ""},
      {"2", 2, 2, ""},
      {"50", 50, 50, ""},
      {" 3x", 3, 3, "=\" 3x\" is not a plain number, read as 3"},
      {"+2", 2, 2, "=\"+2\" is not a plain number, read as 2"},
      {"\t\n 007", 7, 7,
       "=\"\t\\x0a 007\" is not a plain number, read as 7"},  // a line end escaped
      {"12 threads", 12, 12, "=\"12 threads\" is not a plain number, read as 12"},
      {"", 0, 1, low.c_str()},
      {"abc", 0, 1, low.c_str()},
      {"x3", 0, 1, low.c_str()},
      {"0", 0, 1, low.c_str()},
      {"-1", -1, 1, low.c_str()},
      {"- 3", 0, 1, low.c_str()},  // the sign must touch the digits
      {"+-3", 0, 1, low.c_str()},  // one sign
      {"-99999999999999999999", INT64_MIN, 1, low.c_str()},
      {"51", 51, std::nullopt, ""},
      {" 51x", 51, std::nullopt, ""},
      {"65537", 65537, std::nullopt, ""},  // never wrapped to a count the block could take
      {"99999999999999999999", INT64_MAX, std::nullopt, ""},
  };
  int row = 0;
  for (const count_case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "(unset)" : c.value);
    const std::string name = "NFQ_TEST_COUNT_" + std::to_string(row++);
    if (c.value != nullptr) {
      setenv(name.c_str(), c.value, 1);
      EXPECT_EQ(nfq::read_leading_number(c.value).value, c.atoi);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(nfq::env_count(name.c_str(), 50, "main"), c.used);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              *c.warning == '\0' ? "" : "[warning] [main] " + name + c.warning + "\n");
    unsetenv(name.c_str());
  }
  EXPECT_TRUE(nfq::read_leading_number("42").plain);
  EXPECT_FALSE(nfq::read_leading_number("+42").plain);
}

}  // namespace
