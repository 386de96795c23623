// SPDX-License-Identifier: GPL-2.0-or-later
// The TCP options the tracker reads, from a parsed segment.
//
//   std::uint8_t shift = window_scale(syn);                  // NO_SCALE without one
//   std::optional<std::uint32_t> tsval = timestamp_value(tcp);
#pragma once

#include <tins/tcp.h>

#include <cstdint>
#include <optional>

namespace nfq {

// The window scale a SYN or SYN-ACK offers (at most 14), or NO_SCALE.
std::uint8_t window_scale(const Tins::TCP& tcp);
// The TSval of a segment's timestamp option (RFC 7323), if it has one.
std::optional<std::uint32_t> timestamp_value(const Tins::TCP& tcp);

}  // namespace nfq
