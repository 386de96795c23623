// SPDX-License-Identifier: GPL-2.0-or-later
// The bytes that passed and wait for their acknowledgement: comparison of
// later copies, the ring across its own end and across the wrap of sequence
// numbers, acknowledgements, the per-direction bound and the queue's budget,
// and the budget's line of directions holding bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packet/tcp/passed_bytes.hpp"

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Holds "0123456789" from `start` on, the first `acked` of them acknowledged.
void hold(nfq::passed_bytes& p, std::uint32_t start, std::uint32_t acked = 0) {
  p.start(start);
  ASSERT_TRUE(p.reserve(10, 1 << 20));
  ASSERT_TRUE(p.append(bytes("0123456789")));
  p.acknowledge(start + acked);
}

TEST(PassedBytes, LaterCopiesAgreeOrAreMadeTheFirst) {
  struct row {
    const char* why;
    std::uint32_t start;  // sequence number of "0"
    std::uint32_t acked;  // bytes acknowledged
    std::int32_t at;      // the copy's offset from "0"
    const char* copy;
    std::optional<std::uint32_t> offset;  // the overlap, when it differs
    const char* first;                    // the bytes that passed over it
  };
  const row rows[] = {
      {"the same bytes again", 1000, 0, 0, "0123456789", std::nullopt, ""},
      {"the same bytes, a part", 1000, 0, 3, "345", std::nullopt, ""},
      {"other bytes over all of them", 1000, 0, 0, "abcdefghij", 0, "0123456789"},
      {"one byte differs in the middle: the whole overlap is made the first", 1000, 0, 2, "23X56",
       0, "23456"},
      {"starts before them (acknowledged bytes), ends inside", 1000, 4, 2, "xxxxXX", 2, "4567"},
      {"starts inside, runs past them into new data", 1000, 0, 8, "XXnew", 0, "89"},
      {"agrees inside, new data after", 1000, 0, 8, "89new", std::nullopt, ""},
      {"only before them: the receiver has it", 1000, 5, 0, "XXXXX", std::nullopt, ""},
      {"only after them: new data", 1000, 0, 10, "XXXX", std::nullopt, ""},
      {"across the wrap of sequence numbers", 0xfffffffb, 0, 3, "XXXXX", 0, "34567"},
      {"across the wrap, starting before them", 0xfffffffb, 6, 4, "XXXXX", 2, "678"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    nfq::unacked_budget budget(1 << 20);
    nfq::passed_bytes p(budget);
    hold(p, r.start, r.acked);
    const std::uint32_t seq = r.start + static_cast<std::uint32_t>(r.at);
    const std::optional<nfq::passed_bytes::overlap> o = p.differs(seq, bytes(r.copy));
    ASSERT_EQ(o.has_value(), r.offset.has_value());
    if (!o) continue;
    EXPECT_EQ(o->offset, *r.offset);
    std::string first(o->length, '?');
    p.copy(seq + o->offset, reinterpret_cast<std::uint8_t*>(first.data()), o->length);
    EXPECT_EQ(first, r.first);
  }
}

// The ring starts again at its front once acknowledgements free it; bytes
// that run across its end compare and copy as one run.
TEST(PassedBytes, RingRunsAcrossItsEnd) {
  nfq::unacked_budget budget(1 << 20);
  nfq::passed_bytes p(budget);
  p.start(7);
  const std::string a(1500, 'a');
  ASSERT_TRUE(p.reserve(1500, 1 << 20));
  ASSERT_TRUE(p.append(bytes(a)));
  const std::size_t ring = p.capacity();
  p.acknowledge(7 + 1400);
  const std::string b = std::string(ring - 200, 'b') + "tail";
  ASSERT_TRUE(p.reserve(static_cast<std::uint32_t>(b.size()), 1 << 20));
  ASSERT_TRUE(p.append(bytes(b)));
  EXPECT_EQ(p.capacity(), ring) << "grew though the freed room was enough";
  const std::uint32_t from = 7 + 1500;
  EXPECT_FALSE(p.differs(from, bytes(b)).has_value());
  std::string changed = b;
  changed.back() = 'X';
  ASSERT_TRUE(p.differs(from, bytes(changed)).has_value());
  std::string copy(b.size(), '?');
  p.copy(from, reinterpret_cast<std::uint8_t*>(copy.data()), static_cast<std::uint32_t>(b.size()));
  EXPECT_EQ(copy, b);
  EXPECT_EQ(p.size(), 100 + b.size());
}

// Growth keeps the bytes; an acknowledgement of everything (or past it)
// gives the ring back to the budget, and the next byte stays where it was.
TEST(PassedBytes, AcknowledgementsFreeTheRing) {
  nfq::unacked_budget budget(1 << 20);
  nfq::passed_bytes p(budget);
  hold(p, 0xfffffff0);
  const std::string more(5000, 'm');
  ASSERT_TRUE(p.reserve(5000, 1 << 20));
  ASSERT_TRUE(p.append(bytes(more)));
  EXPECT_EQ(budget.used(), p.capacity());
  EXPECT_FALSE(p.differs(0xfffffff0, bytes("0123456789")).has_value()) << "lost in the growth";
  p.acknowledge(0xfffffff0 - 5);  // an old acknowledgement changes nothing
  EXPECT_EQ(p.size(), 5010U);
  EXPECT_FALSE(p.acknowledge(p.end() + 100)) << "a small ring is not kept";
  EXPECT_EQ(p.size(), 0U);
  EXPECT_EQ(budget.used(), 0U);
  EXPECT_EQ(p.end(), 0xfffffff0 + 5010);

  // A large ring (a bulk transfer's) is kept empty until given back.
  const std::string bulk(100000, 'b');
  ASSERT_TRUE(p.reserve(100000, 1 << 20));
  ASSERT_TRUE(p.append(bytes(bulk)));
  const std::size_t ring = p.capacity();
  EXPECT_TRUE(p.acknowledge(p.end()));
  EXPECT_EQ(p.size(), 0U);
  EXPECT_EQ(budget.used(), ring);
  ASSERT_TRUE(p.reserve(1000, 1 << 20));
  EXPECT_EQ(budget.used(), ring) << "the kept ring is used again";
  p.release_if_empty();
  EXPECT_EQ(budget.used(), 0U);
  EXPECT_EQ(p.end(), 0xfffffff0 + 5010 + 100000);
}

// No room past the direction's bound or the queue's budget: nothing is taken,
// and what is held stays as it was.
TEST(PassedBytes, BoundAndBudgetRefuseRoom) {
  struct row {
    const char* why;
    std::size_t budget;
    std::uint32_t bound;
    std::uint32_t more;  // after 10 bytes held
    bool room;
  };
  const row rows[] = {
      {"within both", 1 << 20, 1 << 16, 1000, true},
      {"exactly the bound", 1 << 20, 1010, 1000, true},
      {"one past the bound", 1 << 20, 1010, 1001, false},
      {"the budget cannot give the larger ring", 3000, 1 << 20, 3000, false},
      {"a bound that would wrap", 1 << 20, 0xffffffff, 0xfffffffa, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    nfq::unacked_budget budget(r.budget);
    nfq::passed_bytes p(budget);
    hold(p, 500);
    const std::size_t used = budget.used();
    EXPECT_EQ(p.reserve(r.more, r.bound), r.room);
    if (!r.room) {
      EXPECT_EQ(budget.used(), used);
      EXPECT_EQ(p.size(), 10U);
      EXPECT_FALSE(p.differs(500, bytes("0123456789")).has_value());
    }
  }
  // With nothing held, a segment larger than the bound still finds room (its
  // sender would send it again and again), but never past the budget.
  {
    nfq::unacked_budget budget(1 << 20);
    nfq::passed_bytes p(budget);
    p.start(7);
    EXPECT_TRUE(p.reserve(70000, 65536));
    nfq::unacked_budget small(4096);
    nfq::passed_bytes q(small);
    q.start(7);
    EXPECT_FALSE(q.reserve(70000, 65536));
  }
  // Two directions share one budget: what one holds the other cannot take.
  nfq::unacked_budget shared(4096);
  nfq::passed_bytes one(shared), other(shared);
  one.start(0);
  other.start(0);
  ASSERT_TRUE(one.reserve(4000, 1 << 20));
  EXPECT_FALSE(other.reserve(100, 1 << 20));
  one.start(0);  // given back
  EXPECT_TRUE(other.reserve(100, 1 << 20));
}

// The budget's line, first to last.
std::vector<const nfq::passed_bytes*> line(const nfq::unacked_budget& budget) {
  std::vector<const nfq::passed_bytes*> out;
  for (const nfq::passed_bytes* p = budget.oldest(); p != nullptr; p = p->younger()) {
    out.push_back(p);
  }
  return out;
}

// A direction joins the line with its first byte held and takes its turn
// anew only once its receiver has acknowledged all it held at its last turn:
// acknowledging a byte at a time keeps its place. Holding nothing, it leaves.
TEST(PassedBytes, LineIsByLastTurn) {
  nfq::unacked_budget budget(1 << 20);
  nfq::passed_bytes a(budget), b(budget), c(budget);
  EXPECT_TRUE(line(budget).empty());
  hold(a, 100);         // 100..110, its turn at 110
  hold(b, 0xfffffffa);  // across the wrap
  hold(c, 300);
  EXPECT_EQ(line(budget), (std::vector<const nfq::passed_bytes*>{&a, &b, &c}));

  ASSERT_TRUE(a.reserve(10, 1 << 20));
  ASSERT_TRUE(a.append(bytes("abcdefghij")));  // 110..120: no new turn for new bytes
  for (std::uint32_t ack = 101; ack < 110; ++ack) a.acknowledge(ack);
  EXPECT_EQ(line(budget).front(), &a) << "acknowledged a byte at a time, short of its turn";
  a.acknowledge(110);  // all it held at its turn: the next turn is at 120
  EXPECT_EQ(line(budget), (std::vector<const nfq::passed_bytes*>{&b, &c, &a}));
  b.acknowledge(0xfffffffa + 9);
  EXPECT_EQ(line(budget).front(), &b);
  b.acknowledge(0xfffffffa + 10);  // everything: b leaves
  EXPECT_EQ(line(budget), (std::vector<const nfq::passed_bytes*>{&c, &a}));
  a.start(0);  // let go of
  EXPECT_EQ(line(budget), (std::vector<const nfq::passed_bytes*>{&c}));
  {
    nfq::passed_bytes d(budget);
    hold(d, 7);
    EXPECT_EQ(line(budget), (std::vector<const nfq::passed_bytes*>{&c, &d}));
  }  // gone with its connection
  EXPECT_EQ(line(budget), (std::vector<const nfq::passed_bytes*>{&c}));
  // A large ring kept empty holds no bytes: it is out of the line too.
  nfq::passed_bytes e(budget);
  const std::vector<std::uint8_t> bulk(100000);
  e.start(0);
  ASSERT_TRUE(e.reserve(100000, 1 << 20));
  ASSERT_TRUE(e.append(bulk));
  EXPECT_TRUE(e.acknowledge(100000)) << "kept";
  EXPECT_EQ(line(budget), (std::vector<const nfq::passed_bytes*>{&c}));
}

}  // namespace
