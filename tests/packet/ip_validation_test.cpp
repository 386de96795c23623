// SPDX-License-Identifier: GPL-2.0-or-later
// The IP layer as a Linux receiver reads it: which IPv6 extension headers and
// options, and which IPv4 options, make it discard a packet.
#include "packet/ip/ip_validation.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace {
using nfq::ip_validation::check;
using nfq::ip_validation::verdict;
using bytes = std::vector<std::uint8_t>;

// Protocol numbers as the Next Header field carries them; they name both the first header of a
// chain and whatever follows each extension header. TCP also fills the protocol byte of the IPv4
// packets.
constexpr std::uint8_t TCP = 6, HBH = 0, ROUTING = 43, FRAGMENT = 44, DEST = 60;

// An extension header naming `next`, holding `body` (6 + 8k bytes).
bytes ext(std::uint8_t next, std::initializer_list<std::uint8_t> body) {
  // The length byte counts 8-byte units after the first 8, so a 6-byte body gives 0, 14 gives 1
  // and 22 gives 2. A body of another size would be rounded down and the byte would disagree with
  // the real header. Fragment headers have no length byte, which is why the rows spell them out as
  // raw bytes.
  bytes out{next, static_cast<std::uint8_t>((body.size() + 2) / 8 - 1)};
  for (const std::uint8_t b : body) out.push_back(b);
  return out;
}

// An IPv6 packet whose headers after the fixed one are `chain`, the first
// named `first`, followed by a 20-byte TCP header.
bytes ipv6(std::uint8_t first, std::initializer_list<bytes> chain) {
  // Addresses, hop limit and the TCP header stay zero; only version, payload length and next
  // header are filled in.
  bytes out(40, 0);
  out[0] = 0x60;
  out[6] = first;
  for (const bytes& h : chain) {
    for (const std::uint8_t b : h) out.push_back(b);
  }
  out.resize(out.size() + 20, 0);
  // Set last, once the chain and the TCP header are in place. The IPv6 payload length leaves out
  // the fixed 40 bytes: one 8-byte extension header gives 28, high byte first.
  out[4] = static_cast<std::uint8_t>((out.size() - 40) >> 8);
  out[5] = static_cast<std::uint8_t>(out.size() - 40);
  return out;
}

// An IPv4 header with `options` (padded with END to a multiple of 4), then TCP.
bytes ipv4(std::initializer_list<std::uint8_t> options) {
  bytes opts(options);
  while (opts.size() % 4 != 0) opts.push_back(0);
  bytes out(20, 0);
  // Version 4 in the high half, header length in 32-bit words in the low half: 4 option bytes give
  // 24 / 4 = 6, so 0x46. More than 40 bytes of options would need over 15 words and spill into the
  // version.
  out[0] = static_cast<std::uint8_t>(0x40 | ((20 + opts.size()) / 4));
  out[9] = TCP;
  for (const std::uint8_t b : opts) out.push_back(b);
  out.resize(out.size() + 20, 0);
  // Unlike the IPv6 length, this total includes the header: 20 + 4 + 20 = 44 for 4 option bytes.
  // The checksum stays zero.
  out[2] = static_cast<std::uint8_t>(out.size() >> 8);
  out[3] = static_cast<std::uint8_t>(out.size());
  return out;
}

// Many rows come in pairs that differ in one property, so that the verdict can be pinned on it:
// option type bits, segments left, fragment offset, eight options or nine.
TEST(IpValidation, Ipv6ExtensionHeadersAsTheReceiverReadsThem) {
  struct row {
    const char* why;
    bytes packet;
    verdict expected;
  };
  // Some rows turn on arithmetic. The option past its header claims 5 data bytes where 4 remain.
  // The header cut short claims (3 + 1) * 8 = 32 bytes with only 28 left in the packet. In the
  // fragment headers the offset sits above the low three bits, so 0, 8 means one unit, 8 bytes
  // into the original data. The trailing padding in the eight-option row does not count towards
  // the limit.
  const row rows[] = {
      {"no extension header", ipv6(TCP, {}), verdict::ok},
      {"padding only", ipv6(DEST, {ext(TCP, {1, 4, 0, 0, 0, 0})}), verdict::ok},
      // The top two bits of an unknown option's type say what to do.
      {"unknown option, skip", ipv6(DEST, {ext(TCP, {0x1e, 2, 0, 0, 1, 0})}), verdict::ok},
      {"unknown option, discard", ipv6(DEST, {ext(TCP, {0x5e, 4, 0, 0, 0, 0})}),
       verdict::bad_option},
      {"unknown option, discard and ICMP", ipv6(DEST, {ext(TCP, {0x9e, 4, 0, 0, 0, 0})}),
       verdict::bad_option},
      {"unknown option, discard, ICMP unless multicast",
       ipv6(DEST, {ext(TCP, {0xde, 4, 0, 0, 0, 0})}), verdict::bad_option},
      {"hop-by-hop router alert", ipv6(HBH, {ext(TCP, {5, 2, 0, 0, 1, 0})}), verdict::ok},
      {"hop-by-hop jumbo payload", ipv6(HBH, {ext(TCP, {0xc2, 4, 0, 1, 0, 0})}),
       verdict::bad_option},
      // Router alert is known only in a hop-by-hop header.
      {"router alert as a destination option", ipv6(DEST, {ext(TCP, {5, 2, 0, 0, 1, 0})}),
       verdict::ok},
      {"more than 7 bytes of padding",
       ipv6(DEST, {ext(TCP, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}), verdict::bad_option},
      {"padding that is not zero", ipv6(DEST, {ext(TCP, {1, 4, 0, 7, 0, 0})}), verdict::bad_option},
      {"an option past its header", ipv6(DEST, {ext(TCP, {0x1e, 5, 0, 0, 0, 0})}),
       verdict::bad_option},
      {"nine options", ipv6(DEST, {ext(TCP, {0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0,
                                             0x1e, 0, 0x1e, 0, 0x1e, 0, 1,    2, 0,    0})}),
       verdict::bad_option},
      {"eight options", ipv6(DEST, {ext(TCP, {0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0, 0x1e, 0,
                                              0x1e, 0, 0x1e, 0, 1,    4, 0,    0, 0,    0})}),
       verdict::ok},
      // RFC 5095: a host discards a type 0 header with segments left; one
      // without is refused here too.
      {"routing type 0, no segments left", ipv6(ROUTING, {ext(TCP, {0, 0, 0, 0, 0, 0})}),
       verdict::bad_routing},
      {"routing type 0, segments left", ipv6(ROUTING, {ext(TCP, {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                                 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})}),
       verdict::bad_routing},
      {"routing type 2, no segments left", ipv6(ROUTING, {ext(TCP, {2, 0, 0, 0, 0, 0})}),
       verdict::ok},
      {"routing type 2, a segment left", ipv6(ROUTING, {ext(TCP, {2, 1, 0, 0, 0, 0})}),
       verdict::bad_routing},
      {"segment routing (off by default)", ipv6(ROUTING, {ext(TCP, {4, 0, 0, 0, 0, 0})}),
       verdict::bad_routing},
      {"hop-by-hop after a destination header",
       ipv6(DEST, {ext(HBH, {1, 4, 0, 0, 0, 0}), ext(TCP, {1, 4, 0, 0, 0, 0})}),
       verdict::bad_header},
      {"a header cut short", ipv6(DEST, {bytes{TCP, 3, 1, 4, 0, 0, 0, 0}}), verdict::bad_header},
      {"discard option after a first fragment's header",
       ipv6(FRAGMENT, {bytes{DEST, 0, 0, 0, 0, 0, 0, 1}, ext(TCP, {0x5e, 4, 0, 0, 0, 0})}),
       verdict::bad_option},
      {"a later fragment's data is not read",
       ipv6(FRAGMENT, {bytes{DEST, 0, 0, 8, 0, 0, 0, 1}, ext(TCP, {0x5e, 4, 0, 0, 0, 0})}),
       verdict::ok},
      {"discard option before a later fragment's header",
       ipv6(DEST, {ext(FRAGMENT, {0x5e, 4, 0, 0, 0, 0}), bytes{TCP, 0, 0, 8, 0, 0, 0, 1}}),
       verdict::bad_option},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace names
  // the row that failed.
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(check(r.packet.data(), static_cast<std::uint32_t>(r.packet.size())), r.expected);
  }
}

// An unknown IPv4 option passes whatever its type, whereas in IPv6 the type bits decide.
TEST(IpValidation, Ipv4OptionsAsTheReceiverReadsThem) {
  struct row {
    const char* why;
    bytes packet;
    verdict expected;
  };
  // Pointers count from 1 at the option's type byte. Record route has 3 leading bytes, so 4 is its
  // first slot and 3 is too small; at length 6 a 4-byte address from 4 would end at 7. Timestamps
  // start at 5: one fits in length 8, but address plus timestamp needs 8 bytes and would end at
  // 12. Pointer 9 means full, and 0xf0 holds an overflow count of 15, the most four bits can
  // carry.
  const row rows[] = {
      {"no options", ipv4({}), verdict::ok},
      {"no-ops and end", ipv4({1, 1, 0}), verdict::ok},
      {"record route", ipv4({7, 7, 4, 0, 0, 0, 0}), verdict::ok},
      {"record route, pointer too small", ipv4({7, 7, 3, 0, 0, 0, 0}), verdict::bad_option},
      {"record route, no room at the pointer", ipv4({7, 6, 4, 0, 0, 0}), verdict::bad_option},
      {"loose source route", ipv4({131, 7, 4, 0, 0, 0, 0}), verdict::bad_option},
      {"strict source route", ipv4({137, 7, 4, 0, 0, 0, 0}), verdict::bad_option},
      {"CIPSO", ipv4({134, 6, 0, 0, 0, 1}), verdict::bad_option},
      {"router alert", ipv4({148, 4, 0, 0}), verdict::ok},
      {"timestamps", ipv4({68, 8, 5, 0, 0, 0, 0, 0}), verdict::ok},
      {"timestamps full, overflow at its limit", ipv4({68, 8, 9, 0xf0, 0, 0, 0, 0}),
       verdict::bad_option},
      {"timestamps with addresses, no room", ipv4({68, 8, 5, 1, 0, 0, 0, 0}), verdict::bad_option},
      {"a length of 1", ipv4({1, 1, 7, 1}), verdict::bad_option},
      {"a length past the header", ipv4({7, 9, 4, 0}), verdict::bad_option},
      {"an option it does not know", ipv4({136, 4, 0, 0}), verdict::ok},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(check(r.packet.data(), static_cast<std::uint32_t>(r.packet.size())), r.expected);
  }
}

}  // namespace
