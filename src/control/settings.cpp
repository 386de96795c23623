// SPDX-License-Identifier: GPL-2.0-or-later
#include "control/settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

#include "control/contract.hpp"
#include "control/output.hpp"

namespace nfq {

namespace {

// Digits only, no more than fit in 64 bits.
bool parse_decimal(const char* text, std::uint64_t& value) {
  if (*text == '\0') return false;
  std::uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    // Tests before multiplying, since unsigned overflow would wrap unnoticed. After
    // 1844674407370955161 a digit 5 still fits (UINT64_MAX), while a 6 lowers the limit to ...160
    // and is refused.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  // Written only on success; a refused text leaves the caller's `value` as it was.
  value = v;
  return true;
}

}  // namespace

leading_number read_leading_number(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  const char* digits = p;
  std::uint64_t magnitude = 0;
  constexpr std::uint64_t most = static_cast<std::uint64_t>(INT64_MAX);
  for (; *p >= '0' && *p <= '9'; ++p) {
    const auto digit = static_cast<std::uint64_t>(*p - '0');
    // most + 1 (2^63) marks overflow and sticks: it is above the limit for any further digit, so
    // the loop still runs to the end of the digits without wrapping.
    magnitude = magnitude > (most + 1 - digit) / 10 ? most + 1 : magnitude * 10 + digit;
  }
  leading_number n;
  if (negative) {
    // 2^63 has no positive int64 to negate, so INT64_MIN is given directly.
    n.value = magnitude > most ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  } else {
    n.value = static_cast<std::int64_t>(std::min(magnitude, most));
  }
  // "12" is plain; "+12", " 12" and "12x" all give 12 but are not, and an empty text gives 0, not
  // plain.
  n.plain = digits == text && p != digits && *p == '\0';
  return n;
}

std::optional<std::uint64_t> env_count(const char* name, std::uint64_t most,
                                       std::string_view where) {
  const char* value = std::getenv(name);
  if (value == nullptr) return 1;
  const leading_number n = read_leading_number(value);
  // The sign is tested before the cast, which would turn a negative number into a huge count. Too
  // large a count returns here without a warning line, leaving the message to the caller.
  if (n.value > 0 && static_cast<std::uint64_t>(n.value) > most) return std::nullopt;
  // Text with no leading number, such as "abc", reads as 0 and ends here too.
  if (n.value <= 0) {
    warn_setting_once(name, where, contract::text::out_of_range(name, 1, most, 1));
    return 1;
  }
  if (!n.plain) {
    warn_setting_once(name, where, contract::text::not_plain_number(name, value, n.value));
  }
  return static_cast<std::uint64_t>(n.value);
}

void warn_setting_once(std::string_view name, std::string_view where, std::string_view text) {
  // Settings are read at start-up, by the main thread and the queues it builds.
  static std::mutex mutex;
  // Keyed by `name` alone: a second warning for the same setting is dropped even if its `where` or
  // `text` differs.
  static std::set<std::string, std::less<>> warned;
  {
    // The lock covers only the set and is released before log_line, so no thread waits for it
    // while another writes its line.
    const std::lock_guard<std::mutex> lock(mutex);
    if (!warned.emplace(name).second) return;
  }
  log_line("warning", where, text);
}

std::uint64_t env_integer(const char* name, std::uint64_t low, std::uint64_t high,
                          std::uint64_t fallback, std::string_view where) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  std::uint64_t parsed = 0;
  // `parsed` counts only once parse_decimal succeeds; otherwise its initial 0 could pass as a
  // value where `low` is 0.
  if (parse_decimal(value, parsed) && parsed >= low && parsed <= high) return parsed;
  warn_setting_once(name, where, contract::text::out_of_range(name, low, high, fallback));
  return fallback;
}

bool env_switch(const char* name, bool fallback, std::string_view where) {
  return env_switch(name, fallback, where, contract::text::not_a_switch(name, fallback));
}

bool env_switch(const char* name, bool fallback, std::string_view where, std::string_view warning) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  // value[1] is read only after value[0] is known not to be the terminator. "01" and "true" fall
  // through to the warning.
  if (value[0] != '\0' && value[1] == '\0' && (value[0] == '0' || value[0] == '1')) {
    return value[0] == '1';
  }
  warn_setting_once(name, where, warning);
  return fallback;
}

// `fallback` comes before `most` here, the reverse of env_integer's order; both are integers, so
// the compiler will not catch a swap.
std::uint64_t env_positive(const char* name, std::uint64_t fallback, std::uint64_t most,
                           std::string_view where) {
  return env_integer(name, 1, most, fallback, where);
}

}  // namespace nfq
