// SPDX-License-Identifier: GPL-2.0-or-later
// One direction's reassembly: the same bytes delivered, held and dropped as
// libtins' TCPIP::Flow, which the tracker used before (random segments in
// and out of order, overlapping, across the wrap of sequence numbers, with
// jumps of the next byte), and the held chunks' map given back once empty.
#include <gtest/gtest.h>
#include <tins/ip_address.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/tcp_ip/flow.h>

#include <cstdint>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "packet/tcp/reassembly.hpp"

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

void expect_same(const nfq::reassembly& ours, const Tins::TCPIP::Flow& theirs) {
  ASSERT_EQ(ours.next(), theirs.sequence_number());
  ASSERT_EQ(ours.held_bytes(), theirs.total_buffered_bytes());
  ASSERT_EQ(ours.held_chunks(), theirs.buffered_payload().size());
  if (ours.held() != nullptr) {
    ASSERT_EQ(*ours.held(), theirs.buffered_payload());
  }
  ASSERT_EQ(static_cast<int>(ours.last_state()), static_cast<int>(theirs.state()));
}

TEST(Reassembly, TakesAsLibtinsFlowDid) {
  std::mt19937 random(20270104);  // 32-bit draws
  for (const std::uint32_t start : {1000U, 0xffffff00U, 0x7fffffc0U}) {
    SCOPED_TRACE(start);
    nfq::reassembly ours(start);
    Tins::TCPIP::Flow theirs(Tins::IPv4Address("198.18.0.1"), 80, start);
    nfq::reassembly::bytes delivered;
    for (int step = 0; step < 20000; ++step) {
      const std::uint32_t next = ours.next();
      if (random() % 50 == 0) {
        // The receiver stands further on (a gap taken up), or behind.
        const std::uint32_t to = next + static_cast<std::uint32_t>(random() % 300) - 20;
        ours.advance(to);
        theirs.advance_sequence(to);
        expect_same(ours, theirs);
        continue;
      }
      // Mostly ahead of the next byte, some before it, some overlapping it.
      const std::uint32_t seq = next + static_cast<std::uint32_t>(random() % 400) - 60;
      std::vector<std::uint8_t> data(random() % 80);
      // Most copies agree with one stream of bytes; some carry others.
      const bool other = random() % 8 == 0;
      for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(other ? random() : (seq + i) * 7);
      }
      const std::uint16_t flags = random() % 30 == 0   ? Tins::TCP::FIN | Tins::TCP::ACK
                                  : random() % 30 == 0 ? Tins::TCP::RST | Tins::TCP::ACK
                                                       : Tins::TCP::ACK;
      delivered.clear();
      ours.take(seq, data, flags, delivered);
      Tins::TCP segment(80, 40000);
      segment.seq(seq);
      segment.flags(flags);
      segment.inner_pdu(new Tins::RawPDU(data.data(), static_cast<std::uint32_t>(data.size())));
      theirs.process_packet(segment);
      ASSERT_EQ(delivered, theirs.payload()) << "step " << step;
      theirs.payload().clear();
      expect_same(ours, theirs);
    }
  }
}

TEST(Reassembly, HeldChunksGoWithTheirMapOnceTaken) {
  nfq::reassembly r(0xfffffffe);  // the gap across the wrap
  nfq::reassembly::bytes delivered;
  r.take(2, bytes("cd"), Tins::TCP::ACK, delivered);
  r.take(6, bytes("gh"), Tins::TCP::ACK, delivered);
  ASSERT_NE(r.held(), nullptr);
  EXPECT_EQ(r.held_chunks(), 2U);
  EXPECT_EQ(r.held_bytes(), 4U);
  r.take(0xfffffffe, bytes("xyab"), Tins::TCP::ACK, delivered);
  EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(delivered.data()), delivered.size()),
            "xyabcd");
  EXPECT_EQ(r.next(), 4U);
  EXPECT_EQ(r.held_chunks(), 1U);  // "gh" still waits
  r.advance(8);                    // taken up past it
  EXPECT_EQ(r.held(), nullptr);
  EXPECT_EQ(r.held_bytes(), 0U);
}

TEST(Reassembly, TakesNothingOnceIgnoringUntilRestarted) {
  nfq::reassembly r(100);
  nfq::reassembly::bytes delivered;
  r.take(110, bytes("later"), Tins::TCP::ACK, delivered);
  r.ignore();
  r.drop_held();
  r.take(100, bytes("0123456789"), Tins::TCP::FIN | Tins::TCP::ACK, delivered);
  EXPECT_TRUE(delivered.empty());
  EXPECT_EQ(r.next(), 100U);
  EXPECT_EQ(r.last_state(), nfq::reassembly::state::fin);  // the flag is still seen
  r.restart(200);
  EXPECT_EQ(r.last_state(), nfq::reassembly::state::none);
  r.take(200, bytes("ok"), Tins::TCP::ACK, delivered);
  EXPECT_EQ(delivered.size(), 2U);
  EXPECT_EQ(r.next(), 202U);
}

}  // namespace
