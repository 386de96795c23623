// SPDX-License-Identifier: GPL-2.0-or-later
// normalise_segment on segments built in memory: what is dropped and why,
// which edits are made (in the receiver's order), and that every edited copy
// carries right checksums and the queued bytes stay as they came.
#include "packet/normalise/normalise_segment.hpp"

#include <gtest/gtest.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {
using namespace nfq;
using normalise::drop_reason;

// What one table row asks build() for. The TCP fields are ignored when udp is set, and without syn
// the segment is a plain ACK.
struct segment_spec {
  bool v6 = false;
  bool udp = false;
  bool syn = false;
  std::uint16_t mss = 0;  // 0: no MSS option
  bool urgent = false;
  std::size_t data = 0;
};

// Returns the serialized packet, with libtins filling in lengths and checksums, so a row that
// wants a wrong checksum has to spoil the bytes afterwards.
std::vector<std::uint8_t> build(const segment_spec& s) {
  const Tins::RawPDU data(std::string(s.data, 'x'));
  // Points at whichever of the two locals below is used. Both live until the function returns, and
  // /= clones what it is given.
  Tins::PDU* transport = nullptr;
  Tins::TCP tcp(80, 40000);
  Tins::UDP udp(53, 40000);
  if (s.udp) {
    transport = &udp;
  } else {
    tcp.set_flag(Tins::TCP::SYN, s.syn ? 1 : 0);
    tcp.set_flag(Tins::TCP::ACK, s.syn ? 0 : 1);
    if (s.mss != 0) tcp.mss(s.mss);
    if (s.urgent) {
      tcp.set_flag(Tins::TCP::URG, 1);
      tcp.urg_ptr(3);
    }
    transport = &tcp;
  }
  // With data of 0 no payload layer is attached, so the packet ends at its transport header.
  if (s.data != 0) *transport /= data;
  if (s.v6) {
    Tins::IPv6 ip("2001:db8::2", "2001:db8::1");
    ip /= *transport;
    return ip.serialize();
  }
  Tins::IP ip("198.18.0.2", "198.18.0.1");
  ip /= *transport;
  return ip.serialize();
}

// Sums the header as big-endian 16-bit words, the stored checksum included, so a right header
// folds to 0xffff. The low nibble of the first byte counts 4-byte units: 0x45 gives 20 bytes, ten
// words.
bool ipv4_header_checksum_ok(const std::uint8_t* b) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < static_cast<std::size_t>(b[0] & 0x0f) * 4; i += 2) {
    sum += (b[i] << 8) | b[i + 1];
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return sum == 0xffff;
}

TEST(NormaliseSegment, DropsOrEditsInTheReceiversOrder) {
  // The largest value the 16-bit option can hold, so it lies above the limit for either IP
  // version.
  constexpr std::uint16_t HUGE_MSS = 65535;
  struct row {
    const char* why;
    segment_spec segment;
    // Lowers only the packet's length, never original_length: 400 data bytes over IPv4 make 440 in
    // all, and a cut of 100 leaves 340 readable.
    std::size_t cut = 0;   // bytes the kernel copied less than the packet's
    bool verified = true;  // the kernel verified the checksum
    bool bad_checksum = false;
    bool clamp = true;
    drop_reason dropped = drop_reason::none;
    bool trimmed = false, clamped = false, cleared = false;
  };
  // Fields a row leaves out keep the defaults above: whole copy, checksum verified, clamp on, no
  // drop and no edit expected.
  const row rows[] = {
      {"a plain data segment is left alone", {.data = 100}},
      {"an IPv6 one too", {.v6 = true, .data = 100}},
      {"a datagram longer than its copy cannot be read whole",
       {.udp = true, .data = 400},
       100,
       true,
       false,
       true,
       drop_reason::truncated},
      {"a segment longer than its copy becomes a whole one of it",
       {.data = 400},
       100,
       true,
       false,
       true,
       drop_reason::none,
       true},
      {"the same over IPv6",
       {.v6 = true, .data = 400},
       100,
       true,
       false,
       true,
       drop_reason::none,
       true},
      {"a wrong checksum the kernel has not verified is dropped",
       {.data = 100},
       0,
       false,
       true,
       true,
       drop_reason::bad_checksum},
      {"before the MSS clamp could make it right",
       {.syn = true, .mss = HUGE_MSS},
       0,
       false,
       true,
       true,
       drop_reason::bad_checksum},
      {"before URG clearing could make it right",
       {.urgent = true, .data = 10},
       0,
       false,
       true,
       true,
       drop_reason::bad_checksum},
      {"the kernel verified it: not checked again", {.data = 100}, 0, true, true},
      {"a trimmed segment's checksum covers bytes we lack: not checked",
       {.data = 400},
       100,
       false,
       true,
       true,
       drop_reason::none,
       true},
      {"a right checksum passes the check", {.syn = true, .mss = 1460}, 0, false},
      {"an MSS above the copy range is lowered",
       {.syn = true, .mss = HUGE_MSS},
       0,
       true,
       false,
       true,
       drop_reason::none,
       false,
       true},
      {"not with MSS_CLAMP=0", {.syn = true, .mss = HUGE_MSS}, 0, true, false, false},
      {"an MSS within the copy range stays", {.syn = true, .mss = 1460}},
      {"urgent data is made inline",
       {.urgent = true, .data = 10},
       0,
       true,
       false,
       true,
       drop_reason::none,
       false,
       false,
       true},
      {"every edit at once, each on the copy the one before made",
       {.v6 = true, .syn = true, .mss = HUGE_MSS, .urgent = true, .data = 400},
       100,
       true,
       false,
       true,
       drop_reason::none,
       true,
       true,
       true},
  };
  // Shared by all rows, so each call meets what an earlier row left in it; the size check below
  // would show a stale length.
  std::vector<std::uint8_t> copy;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    std::vector<std::uint8_t> bytes = build(r.segment);
    const auto at = segment_rewrite::locate_tcp(bytes.data(), bytes.size());
    // Must stop the test on failure, since at is dereferenced below for TCP rows.
    ASSERT_EQ(at.has_value(), !r.segment.udp);
    // Byte 16 of the TCP header is the high byte of its checksum; XOR with a nonzero value is sure
    // to change it.
    if (r.bad_checksum) bytes[at->tcp_offset + 16] ^= 0x5a;
    // Taken after the checksum is spoiled, so the later comparison shows only what
    // normalise_segment itself changed.
    const std::vector<std::uint8_t> queued = bytes;
    queued_packet p;
    p.bytes = bytes.data();
    p.original_length = static_cast<std::uint32_t>(bytes.size());
    p.length = static_cast<std::uint32_t>(bytes.size() - r.cut);
    p.skb_info = r.verified ? 0 : NFQA_SKB_CSUM_NOTVERIFIED;

    const normalise::result n = normalise::normalise_segment(p, r.clamp, copy);
    EXPECT_EQ(n.dropped, r.dropped);
    EXPECT_EQ(n.trimmed, r.trimmed);
    EXPECT_EQ(n.mss_clamped, r.clamped);
    EXPECT_EQ(n.urgent_cleared, r.cleared);
    EXPECT_EQ(bytes, queued) << "the queued bytes are the kernel's";
    // A dropped packet has no further result to check.
    if (r.dropped != drop_reason::none) continue;
    EXPECT_EQ(n.at.has_value(), !r.segment.udp);
    if (!n.edited()) {
      // With no edit the result points at the queued bytes themselves, not at a copy.
      EXPECT_EQ(n.bytes, p.bytes);
      continue;
    }
    ASSERT_EQ(n.bytes, copy.data());
    // The reads below take p.length bytes from the copy, so its size has to be settled first.
    ASSERT_EQ(copy.size(), p.length);
    // The offsets found in the untrimmed packet still hold, because edits leave the headers in
    // place. This also covers the trimmed row that started with a wrong checksum: trimming has to
    // write a fresh one.
    EXPECT_TRUE(segment_rewrite::tcp_checksum_ok(n.bytes, *at, p.length));
    std::unique_ptr<Tins::PDU> read;
    if (r.segment.v6) {
      read = std::make_unique<Tins::IPv6>(n.bytes, p.length);
      // The IPv6 length field leaves out the fixed 40-byte header. In the last row 40 + 24 + 400
      // is 464 bytes, the cut leaves 364, and the field must read 324.
      EXPECT_EQ(static_cast<Tins::IPv6&>(*read).payload_length(), p.length - 40);
    } else {
      EXPECT_TRUE(ipv4_header_checksum_ok(n.bytes));
      read = std::make_unique<Tins::IP>(n.bytes, p.length);
      EXPECT_EQ(static_cast<Tins::IP&>(*read).tot_len(), p.length);
    }
    const auto& tcp = read->rfind_pdu<Tins::TCP>();
    if (r.segment.mss != 0) {
      EXPECT_EQ(tcp.mss(), r.clamped ? segment_rewrite::max_mss_for(*at) : r.segment.mss);
    }
    // Holds for every edited row: those without urgent data had neither the flag nor the pointer
    // set to begin with.
    EXPECT_EQ(tcp.get_flag(Tins::TCP::URG), 0);
    EXPECT_EQ(tcp.urg_ptr(), 0);
  }
}

}  // namespace
