// The TCP tracker's decisions that need no kernel: the receiver's checks
// (PAWS, the acknowledgement, the window) over two ends' records, and the
// handshake that seeds those records, on segments built in memory. The
// paths through a real queue are in stream_tracking_test.cpp.
#include <gtest/gtest.h>

#include <tins/tcp.h>

#include <climits>
#include <cstdint>
#include <optional>

#include "packet/tcp/passed_bytes.hpp"
#include "packet/tcp/handshake.hpp"
#include "packet/tcp/receiver_checks.hpp"
#include "packet/tcp/sequence_number.hpp"
#include "packet/tcp/tcp_end.hpp"

namespace {

using nfq::ack_check;
using nfq::timestamps;

// FIN carries the ACK bit too, as a closing segment does once a connection is established. The
// enum is unscoped, so its values convert implicitly to the uint16_t flags that segment() takes.
enum flag : std::uint16_t { ACK = Tins::TCP::ACK, FIN = Tins::TCP::FIN | Tins::TCP::ACK };

// Builds a bare header with no payload: the checks get the data length as an argument of their
// own, so a row can claim 10 bytes without any being there. `window` is the raw 16-bit header
// field, before any scaling.
Tins::TCP segment(std::uint32_t seq, std::uint32_t ack, std::uint16_t flags = ACK,
                  std::optional<std::uint32_t> tsval = std::nullopt, std::uint16_t window = 1000) {
  Tins::TCP tcp(80, 40000);
  tcp.seq(seq);
  tcp.ack_seq(ack);
  tcp.flags(flags);
  tcp.window(window);
  // An absent tsval leaves the option out altogether, which is a different case from sending the
  // value 0.
  if (tsval) tcp.timestamp(*tsval, 0);
  return tcp;
}

// The budget has to stay the first member: members are initialised in declaration order, and both
// ends are constructed from it. Tests build a new pair for each row, so no record leaks from one
// row into the next.
struct ends {
  nfq::unacked_budget budget{1 << 20};
  nfq::tcp_end sender{budget};
  nfq::tcp_end receiver{budget};
};

TEST(SequenceNumber, ComparesSeriallyAcrossTheWrap) {
  struct row {
    const char* why;
    std::uint32_t a, b;
    // The difference modulo 2^32, read as signed: 5 - 0xfffffff0 is 0x15, so 21. Its sign alone
    // decides the expected after() and before() below. INT32_MIN is its own negation, which is why
    // numbers 2^31 apart read as behind from either side.
    std::int32_t distance;  // a - b
  };
  const row rows[] = {
      {"equal numbers are neither before nor after", 7, 7, 0},
      {"plainly ahead", 1000, 10, 990},
      {"just past the wrap is after just before it", 5, 0xfffffff0, 21},
      {"just before the wrap is before just past it", 0xfffffff0, 5, -21},
      {"2^31 - 1 ahead is still after", 0x7fffffff, 0, 0x7fffffff},
      {"2^31 apart reads as behind, both ways (as the kernel's before())", 0x80000000, 0,
       INT32_MIN},
      {"2^31 + 1 ahead is behind", 0x80000001, 0, -0x7fffffff},
  };
  for (const row& r : rows) {
    const nfq::seq32 a(r.a), b(r.b);
    EXPECT_EQ(a - b, r.distance) << r.why;
    EXPECT_EQ(nfq::after(a, b), r.distance > 0) << r.why;
    EXPECT_EQ(nfq::before(a, b), r.distance < 0) << r.why;
  }
  // An offset wraps with the number.
  EXPECT_EQ((nfq::seq32(0xfffffffe) + 4).raw(), 2u);
  // The raw value went from 0xfffffffe down to 2, yet the distance is 4, so the sum still counts
  // as later.
  EXPECT_TRUE(nfq::after(nfq::seq32(0xfffffffe) + 4, 0xfffffffe));
}

// Two separate results are checked for each segment: whether it may pass, and whether its
// timestamp replaces ts_recent. A segment can pass without being taken: 999 against 1000 is let
// through, but the record is not wound back to 999.
TEST(ReceiverChecks, PawsDropsOldDataAndTakesNewTimestamps) {
  struct row {
    const char* why;
    timestamps state;
    std::uint32_t recent;  // the newest timestamp taken
    std::optional<std::uint32_t> tsval;
    std::uint32_t length;
    std::uint16_t flags;
    // A newer timestamp counts only from a segment that starts at the expected byte. If the one at
    // 5100 had set ts_recent to 1500, the delayed segment filling 5000 to 5099 with, say, 1400
    // would then look old and be dropped.
    std::uint32_t seq;  // the receiver expects 5000
    bool fresh;
    std::uint32_t recent_after;
  };
  const row rows[] = {
      {"older by two ticks: data discarded", timestamps::on, 1000, 998, 10, ACK, 5000, false, 1000},
      {"older by one tick: Linux lets it pass", timestamps::on, 1000, 999, 10, ACK, 5000, true,
       1000},
      {"a FIN without data is discarded too", timestamps::on, 1000, 900, 0, FIN, 5000, false, 1000},
      {"a pure ACK is never dropped for it", timestamps::on, 1000, 900, 0, ACK, 5000, true, 1000},
      {"newer, at the next byte: taken", timestamps::on, 1000, 1500, 10, ACK, 5000, true, 1500},
      {"newer but past the next byte: not taken", timestamps::on, 1000, 1500, 10, ACK, 5100, true,
       1000},
      {"newer across the wrap of the clock", timestamps::on, 0xfffffff0, 5, 10, ACK, 5000, true, 5},
      {"older across the wrap of the clock", timestamps::on, 5, 0xfffffff0, 10, ACK, 5000, false,
       5},
      {"no option: not checked", timestamps::on, 1000, std::nullopt, 10, ACK, 5000, true, 1000},
      {"not agreed in the handshake: not checked", timestamps::off, 1000, 1, 10, ACK, 5000, true,
       1000},
      {"picked up: the first one seen is taken", timestamps::learning, 0, 7, 10, ACK, 5000, true,
       7},
  };
  for (const row& r : rows) {
    ends e;
    e.sender.ts = r.state;
    e.sender.ts_recent = r.recent;
    const Tins::TCP tcp = segment(r.seq, 1, r.flags, r.tsval);
    EXPECT_EQ(nfq::timestamp_fresh(e.sender, tcp, 5000, r.length), r.fresh) << r.why;
    EXPECT_EQ(e.sender.ts_recent, r.recent_after) << r.why;
    if (r.tsval) {
      // Seeing the option turns `learning` into `on`, while `off` has to stay off whatever the
      // segment carries. Rows without the option say nothing about the state, so they are skipped.
      EXPECT_EQ(e.sender.ts, r.state == timestamps::off ? timestamps::off : timestamps::on)
          << r.why;
    }
  }
}

// The acknowledgement is held between two bounds. The upper one is sent_end, which is exclusive of
// data and so may itself be acknowledged: 2000 passes, 2001 does not. The lower one is acked minus
// the window, at least one byte: with 1000 and 500, 500 passes and 499 does not; with a zero
// window, 999 passes and 998 does not.
TEST(ReceiverChecks, AcknowledgementOfUnsentOrTooOldDataDropsData) {
  struct row {
    const char* why;
    std::uint32_t acked;     // the sender's furthest acknowledgement before
    std::uint32_t window;    // the largest window the sender advertised
    std::uint32_t sent_end;  // the end of what the receiver sent
    // When false, the upper bound is not applied: 9000 advances the record although sent_end says
    // 2000.
    bool sent_known;
    std::uint32_t ack;
    std::uint32_t length;
    ack_check result;
    // Moves only when the result is `advanced`; a refused or merely accepted segment must leave
    // the record as it was, or a bogus number would shift the bounds for later segments.
    std::uint32_t acked_after;
  };
  const row rows[] = {
      {"acknowledges more of what was sent", 1000, 500, 2000, true, 1500, 10, ack_check::advanced,
       1500},
      {"acknowledges all that was sent", 1000, 500, 2000, true, 2000, 10, ack_check::advanced,
       2000},
      {"acknowledges data never sent", 1000, 500, 2000, true, 2001, 10, ack_check::refused, 1000},
      {"a pure ACK of unsent data passes, taking nothing", 1000, 500, 2000, true, 2001, 0,
       ack_check::accepted, 1000},
      {"what was sent is unknown (picked up)", 1000, 500, 2000, false, 9000, 10,
       ack_check::advanced, 9000},
      {"behind, but within the window", 1000, 500, 2000, true, 500, 10, ack_check::accepted, 1000},
      {"more than the window behind", 1000, 500, 2000, true, 499, 10, ack_check::refused, 1000},
      {"a zero window still allows one behind", 1000, 0, 2000, true, 999, 10, ack_check::accepted,
       1000},
      {"a zero window, two behind", 1000, 0, 2000, true, 998, 10, ack_check::refused, 1000},
      {"across the wrap of sequence numbers", 0xffffff00, 500, 0x100, true, 0x50, 10,
       ack_check::advanced, 0x50},
      {"unsent across the wrap", 0xffffff00, 500, 0x100, true, 0x101, 10, ack_check::refused,
       0xffffff00},
  };
  // In the wrap rows acked is 0xffffff00 and sent_end 0x100, 512 bytes further on. An
  // acknowledgement of 0x50 is 336 ahead and so inside; 0x101 is one past the end. A plain
  // unsigned comparison would put both behind acked.
  for (const row& r : rows) {
    ends e;
    e.sender.acked = r.acked;
    e.sender.window = r.window;
    e.receiver.sent_end = r.sent_end;
    const Tins::TCP tcp = segment(7000, r.ack);
    EXPECT_EQ(nfq::check_acknowledgement(e.sender, e.receiver, r.sent_known, tcp, r.length),
              r.result)
        << r.why;
    EXPECT_EQ(e.sender.acked, r.acked_after) << r.why;
  }
}

TEST(ReceiverChecks, WhatEachEndSentIsKeptFinIncluded) {
  ends e;
  e.sender.sent_end = 7000;
  // The check also records how far the sender itself has sent: 7000 + 100 bytes + 1 for the FIN.
  // Passing false for sent_known keeps the acknowledgement of 1 from being measured against a
  // receiver that has sent nothing here.
  ASSERT_NE(nfq::check_acknowledgement(e.sender, e.receiver, false, segment(7000, 1, FIN), 100),
            ack_check::refused);
  EXPECT_EQ(e.sender.sent_end, 7101u);  // the FIN takes one number
  // A retransmission of older data does not move it back.
  nfq::check_acknowledgement(e.sender, e.receiver, false, segment(6000, 1), 100);
  // The older segment ends at 6100, behind 7101, so the furthest end stands.
  EXPECT_EQ(e.sender.sent_end, 7101u);
}

// Only the first byte is held against the edge: 10 bytes from 9999 run past 10000 and are still
// within. Comparison is serial, so 0xfffffff0 lies 32 before an edge of 0x10.
TEST(ReceiverChecks, DataAtOrPastTheReceiversWindowEdgeIsDropped) {
  struct row {
    const char* why;
    bool edge_known;
    std::uint32_t edge;
    std::uint32_t seq;
    std::uint32_t length;
    bool edge_stale;
    bool within;
  };
  const row rows[] = {
      {"the last byte within the window", true, 10000, 9999, 10, false, true},
      {"starts at the edge", true, 10000, 10000, 10, false, false},
      {"a pure ACK at the edge", true, 10000, 10000, 0, false, true},
      {"the edge may be stale (FAIL_OPEN)", true, 10000, 10000, 10, true, true},
      {"the edge is not known", false, 10000, 20000, 10, false, true},
      {"before an edge past the wrap", true, 0x10, 0xfffffff0, 10, false, true},
      {"at an edge past the wrap", true, 0x10, 0x10, 10, false, false},
  };
  for (const row& r : rows) {
    ends e;
    e.receiver.edge_known = r.edge_known;
    e.receiver.window_edge = r.edge;
    EXPECT_EQ(nfq::within_window(e.sender, e.receiver, segment(r.seq, 1), r.edge_stale, r.length),
              r.within)
        << r.why;
  }
}

TEST(ReceiverChecks, TheSendersEdgeOnlyMovesForwardOnceItsScaleIsKnown) {
  ends e;
  // within_window looks at the receiver's edge but also updates the sender's own, from the
  // acknowledgement and window in the same segment. That second effect is what these calls
  // exercise.
  nfq::within_window(e.sender, e.receiver, segment(1, 100, ACK, std::nullopt, 10), false, 0);
  EXPECT_FALSE(e.sender.edge_known);  // no scale: the edge cannot be told
  e.sender.shift = 2;
  nfq::within_window(e.sender, e.receiver, segment(1, 100, ACK, std::nullopt, 10), false, 0);
  EXPECT_TRUE(e.sender.edge_known);
  // 100 + (10 << 2) = 140. The next segment gives 100 + (5 << 2) = 120, which is behind and is
  // ignored.
  EXPECT_EQ(e.sender.window_edge, 140u);
  nfq::within_window(e.sender, e.receiver, segment(1, 100, ACK, std::nullopt, 5), false, 0);
  EXPECT_EQ(e.sender.window_edge, 140u);  // a receiver never moves it back
  // The three windows scale to 20, 4000 and 200. The largest comes in the middle, so keeping
  // either the first or the last would fail.
  nfq::note_window(e.sender, segment(1, 100, ACK, std::nullopt, 5));
  nfq::note_window(e.sender, segment(1, 100, ACK, std::nullopt, 1000));
  nfq::note_window(e.sender, segment(1, 100, ACK, std::nullopt, 50));
  EXPECT_EQ(e.sender.window, 4000u);  // the largest, scaled
}

// The limit is the receiver's window, raised to 64 KiB and then cut to the cap given by the
// caller: 1000 becomes 65536, 300000 stays, and 300000 under a cap of 200000 becomes 200000.
TEST(ReceiverChecks, OutOfOrderLimitFollowsTheReceiversWindow) {
  ends e;
  EXPECT_EQ(nfq::out_of_order_limit(e.receiver, 1 << 20), 1u << 20);  // scale unknown: the cap
  // A shift of 0 is a known scale, unlike the state of a new end, so the window starts to count.
  e.receiver.shift = 0;
  e.receiver.window = 1000;
  EXPECT_EQ(nfq::out_of_order_limit(e.receiver, 1 << 20), 64u * 1024);  // never below 64 KiB
  e.receiver.window = 300000;
  EXPECT_EQ(nfq::out_of_order_limit(e.receiver, 1 << 20), 300000u);
  EXPECT_EQ(nfq::out_of_order_limit(e.receiver, 200000), 200000u);
}

// With `ack` set it builds the server's SYN-ACK. An absent scale omits the option, which is not
// the same as offering a shift of 0.
Tins::TCP syn(std::uint32_t isn, std::optional<std::uint8_t> scale,
              std::optional<std::uint32_t> tsval, bool ack = false) {
  Tins::TCP tcp =
      segment(isn, 0, ack ? Tins::TCP::SYN | Tins::TCP::ACK : Tins::TCP::SYN, tsval, 64240);
  if (scale) tcp.winscale(*scale);
  return tcp;
}

TEST(Handshake, ReadSynTakesItsOffer) {
  const nfq::syn_fields with = nfq::read_syn(syn(4000, 15, 77));
  EXPECT_EQ(with.isn, 4000u);
  EXPECT_EQ(with.window, 64240);
  EXPECT_EQ(with.shift, 14);  // RFC 7323: at most 14
  EXPECT_EQ(with.tsval, 77u);
  const nfq::syn_fields without = nfq::read_syn(syn(4000, std::nullopt, std::nullopt));
  EXPECT_EQ(without.shift, nfq::NO_SCALE);
  EXPECT_EQ(without.tsval, std::nullopt);
}

// Scaling and timestamps are agreed independently, each needing an offer from both sides. One
// missing scale sets both shifts to 0, so the client's 7 is dropped as well when the server offers
// none.
TEST(Handshake, EndsAgreeOnScalesAndTimestampsOnlyWhenBothOffered) {
  struct row {
    const char* why;
    std::optional<std::uint8_t> client_scale, server_scale;
    std::optional<std::uint32_t> client_ts, server_ts;
    std::uint8_t client_shift, server_shift;
    timestamps ts;
  };
  const row rows[] = {
      {"both offered both", 7, 9, 100, 200, 7, 9, timestamps::on},
      {"only the client offers a scale", 7, std::nullopt, 100, 200, 0, 0, timestamps::on},
      {"only the server offers timestamps", 7, 9, std::nullopt, 200, 7, 9, timestamps::off},
      {"neither", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0, timestamps::off},
  };
  for (const row& r : rows) {
    nfq::handshake h;
    h.take_syn(nfq::read_syn(syn(1000, r.client_scale, r.client_ts)));
    h.syn_seen = true;
    h.take_synack(nfq::read_syn(syn(5000, r.server_scale, r.server_ts, true)));
    ASSERT_TRUE(h.complete()) << r.why;
    ends e;
    // The client's offer seeds the sender and the server's seeds the receiver; swapping the
    // arguments would cross the shifts and the clocks.
    h.agree(e.sender, e.receiver);
    EXPECT_EQ(e.sender.shift, r.client_shift) << r.why;
    EXPECT_EQ(e.receiver.shift, r.server_shift) << r.why;
    // The window in a SYN is never scaled, so it stays 64240 even with a shift of 7.
    EXPECT_EQ(e.sender.window, 64240u) << r.why;
    EXPECT_EQ(e.sender.ts, r.ts) << r.why;
    EXPECT_EQ(e.receiver.ts, r.ts) << r.why;
    // The guard also protects the dereferences: a row whose timestamps are off may hold no client
    // or server value.
    if (r.ts == timestamps::on) {
      EXPECT_EQ(e.sender.ts_recent, *r.client_ts) << r.why;
      EXPECT_EQ(e.receiver.ts_recent, *r.server_ts) << r.why;
    }
  }
}

// A new connection on the endpoints of an old one: its PAWS checks start
// from its own SYN and SYN-ACK, never from the old connection's timestamps.
TEST(Handshake, ReusedEndpointsStartFromTheNewSynsTimestamps) {
  nfq::handshake h;
  h.take_syn(nfq::read_syn(syn(1000, 7, 900000)));
  h.syn_seen = true;
  h.take_synack(nfq::read_syn(syn(5000, 7, 800000, true)));
  // A non-zero value is planted so that the reset by the next take_syn can be seen.
  h.syn_data = 12;
  // The new SYN, taken while the old connection still runs, confirmed by
  // the server's SYN-ACK.
  const nfq::syn_fields reuse = nfq::read_syn(syn(90000, 7, 10));
  h.take_syn(reuse);
  // The old SYN-ACK must be forgotten, or the new SYN would be paired with the old server
  // timestamp of 800000.
  EXPECT_FALSE(h.synack_seen);
  EXPECT_EQ(h.syn_data, 0);
  h.take_synack(nfq::read_syn(syn(70000, 7, 20, true)));
  ends e;
  h.agree(e.sender, e.receiver);
  EXPECT_EQ(e.sender.ts, timestamps::on);
  EXPECT_EQ(e.sender.ts_recent, 10u);
  EXPECT_EQ(e.receiver.ts_recent, 20u);
  // The new connection's segments with its own (smaller) clock pass PAWS.
  EXPECT_TRUE(nfq::timestamp_fresh(e.sender, segment(90001, 70001, ACK, 11), 90001, 10));

  // The new SYN offers no timestamps: none are checked, whatever the old ones were.
  h.take_syn(nfq::read_syn(syn(190000, 7, std::nullopt)));
  h.take_synack(nfq::read_syn(syn(170000, 7, 30, true)));
  // A new pair, because the first already holds `on` with 10 and 20 from the previous agreement.
  ends fresh;
  h.agree(fresh.sender, fresh.receiver);
  EXPECT_EQ(fresh.sender.ts, timestamps::off);
  EXPECT_EQ(fresh.receiver.ts, timestamps::off);
}

}  // namespace
