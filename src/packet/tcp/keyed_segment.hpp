// SPDX-License-Identifier: GPL-2.0-or-later
// A TCP segment's connection key, read from its bytes: the one key both
// directions of a connection share (the endpoints, low first), and which of
// them sent it. Every table of the TCP floor (connections, cuts) is keyed so.
//
//   const keyed_segment k = key_of(bytes, at);   // at: segment_rewrite::locate_tcp
#pragma once

#include <cstdint>

#include "matching/flow_key.hpp"
#include "packet/normalise/segment_rewrite.hpp"

namespace nfq {

// The key of the segment at `at` in `packet` (its endpoints: client_is_low
// is false), and whether its sender is the key's low endpoint.
struct keyed_segment {
  flow_key key;
  bool sender_is_low;
};
keyed_segment key_of(const std::uint8_t* packet, const segment_rewrite::segment_layout& at);

}  // namespace nfq
