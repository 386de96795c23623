// SPDX-License-Identifier: GPL-2.0-or-later
// The IP layer checked as a Linux receiver (or a router behind the filter)
// checks it, before a packet or fragment reaches reassembly or the TCP
// tracker: what it would discard is dropped here, so that bytes it never
// takes cannot stand in for bytes it will.
//
// IPv6: a hop-by-hop header anywhere but first; a destination or hop-by-hop
// option the receiver does not know whose type says "discard" (its top bits
// 01, 10 or 11), a jumbo payload, malformed option lengths, more than 7
// bytes of padding in a row or padding that is not zero, more than 8
// options in one header; a routing header with segments left, or of type 0,
// 1, 3 or 4 (source routing, segment routing and RPL are off by default);
// extension headers that run past the packet. IPv4: options whose length
// runs past the header or is shorter than 2, source routes (LSRR, SSRR),
// CIPSO, malformed record-route and timestamp options. Packets of other
// kinds pass unchecked. No state, no allocation: called on every packet.
//
//   if (ip_validation::check(bytes, length) != ip_validation::verdict::ok) drop();
#pragma once

#include <cstdint>

namespace nfq::ip_validation {

enum class verdict : std::uint8_t {
  ok,
  bad_option,   // an IPv4 or IPv6 option the receiver discards the packet for
  bad_routing,  // an IPv6 routing header the receiver discards the packet for
  bad_header,   // extension headers out of order or cut short
};

// Checks the headers of the `length` bytes of an IP packet or fragment. The
// headers after an IPv6 fragment header are checked only in a fragment at
// offset 0 whose headers it holds whole, and always in a reassembled packet.
verdict check(const std::uint8_t* bytes, std::uint32_t length);

}  // namespace nfq::ip_validation
