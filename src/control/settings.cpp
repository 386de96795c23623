// SPDX-License-Identifier: GPL-2.0-or-later
#include "control/settings.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "control/contract.hpp"
#include "control/output.hpp"

namespace nfq {

std::uint64_t env_positive(const char* name, std::uint64_t fallback, std::uint64_t most,
                           std::string_view where) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  char* end = nullptr;
  const unsigned long long parsed = std::strtoull(value, &end, 10);
  if (end == value || *end != '\0' || parsed == 0) {
    log_line("warning", where, contract::text::bad_positive_integer(name, fallback));
    return fallback;
  }
  return std::min<std::uint64_t>(parsed, most);
}

std::uint64_t env_integer(const char* name, std::uint64_t low, std::uint64_t high,
                          std::uint64_t fallback, std::string_view where) {
  const char* value = std::getenv(name);
  if (value == nullptr) return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(value, &end, 10);
  if (end == value || *end != '\0' || errno != 0 || value[0] == '-' || parsed < low ||
      parsed > high) {
    log_line("warning", where, contract::text::out_of_range(name, low, high, fallback));
    return fallback;
  }
  return parsed;
}

}  // namespace nfq
