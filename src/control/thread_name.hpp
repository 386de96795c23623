// SPDX-License-Identifier: GPL-2.0-or-later
// Names for the filter's threads, as top -H, ps -L and perf show them: every
// thread would otherwise be called nfqfilter, and a busy worker could not be
// told from the main thread.
#pragma once

#include <pthread.h>

#include <string>
#include <string_view>

namespace nfq {

// Names the calling thread; the kernel keeps the first 15 bytes. Naming is
// for diagnosis only: a refusal is ignored.
inline void name_this_thread(std::string_view name) {
  const std::string text(name.substr(0, 15));
  pthread_setname_np(pthread_self(), text.c_str());
}

}  // namespace nfq
