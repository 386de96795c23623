// SPDX-License-Identifier: GPL-2.0-or-later
// The clock of the packet path: every time-out a queue decides on (fragments,
// connections, cuts) counts whole seconds of it, read once per message.
#pragma once

#include <ctime>

#include <cstdint>

namespace nfq {

// Seconds on the monotonic clock (the coarse one: a tick's precision is
// plenty for time-outs of seconds, and it costs no system call).
inline std::int64_t monotonic_seconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  return now.tv_sec;
}

}  // namespace nfq
