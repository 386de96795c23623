// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/normalise/tcp_urgent.hpp"

namespace nfq::tcp_urgent {

// Edits the queued segment's TCP header in place, with the checksum last because it covers the
// bytes changed before it.
void clear_urgent(std::uint8_t* packet, const segment_rewrite::segment_layout& at,
                  std::size_t length) {
  std::uint8_t* tcp = packet + at.tcp_offset;
  // The mask keeps the other flags: 0x38 becomes 0x18.
  tcp[FLAGS_OFFSET] = static_cast<std::uint8_t>(tcp[FLAGS_OFFSET] & ~TCP_URG);
  tcp[URGENT_POINTER_OFFSET] = 0;
  tcp[URGENT_POINTER_OFFSET + 1] = 0;
  segment_rewrite::fix_tcp_checksum(packet, at, length);
}

}  // namespace nfq::tcp_urgent
