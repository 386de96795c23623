// SPDX-License-Identifier: GPL-2.0-or-later
// Numbers from the environment, read the same way by every part that takes
// a setting from it: unset gives the default, an unusable value gives the
// default after one warning line "[warning] [<where>] ...".
//
//   l.capacity = env_positive("CUT_TABLE_SIZE", l.capacity, SIZE_MAX, contract::where::cut_table);
//   s.batch = env_integer("BATCH_SIZE", 1, 1024, s.batch, contract::where::queue);
#pragma once

#include <cstdint>
#include <string_view>

namespace nfq {

// A positive integer, larger ones taken as `most`; otherwise `fallback` after
// "<name> is not a positive integer, using <fallback>".
std::uint64_t env_positive(const char* name, std::uint64_t fallback, std::uint64_t most,
                           std::string_view where);

// An integer within [low, high]; otherwise `fallback` after the
// out-of-range warning naming the range.
std::uint64_t env_integer(const char* name, std::uint64_t low, std::uint64_t high,
                          std::uint64_t fallback, std::string_view where);

}  // namespace nfq
