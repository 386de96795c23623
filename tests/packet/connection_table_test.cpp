// The tracker's connection table without a kernel: which entries time out
// (half-open against followed, a RST left to settle), which one makes room
// when the table is full, and what removal leaves behind.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "packet/tcp/connection_table.hpp"
#include "packet/tcp/tracker_state.hpp"

namespace {

using nfq::connection_table;
using removal = connection_table::removal;

constexpr connection_table::limits LIMITS{3, 60, 300, 2};

nfq::flow_key key(std::uint16_t port) {
  nfq::flow_key k;
  k.low_addr = {198, 18, 0, 1};
  k.high_addr = {198, 18, 0, 2};
  k.low_port = port;
  k.high_port = 80;
  return k;
}

using gone_list = std::vector<std::pair<std::uint16_t, removal>>;

// A table whose removals of its own are written down, port and reason.
struct recorded_table {
  gone_list gone;
  connection_table table{LIMITS, [this](connection_table::entry& e, removal why) {
                           gone.emplace_back(e.first.low_port, why);
                         }};

  connection_table::entry& add(std::uint16_t port, std::int64_t now, bool followed = false) {
    connection_table::entry& e = table.add(key(port), now);
    if (followed) table.established(e, now);
    return e;
  }
};

TEST(ConnectionTable, HalfOpenAndFollowedEntriesTimeOutOnTheirOwnClocks) {
  struct row {
    const char* why;
    bool followed;
    std::int64_t last_seen;
    std::int64_t now;
    bool gone;
  };
  const row rows[] = {
      {"half-open, a second before its time-out", false, 100, 159, false},
      {"half-open, at its time-out", false, 100, 160, true},
      {"followed, long past the half-open time-out", true, 100, 160, false},
      {"followed, a second before the idle time-out", true, 100, 399, false},
      {"followed, at the idle time-out", true, 100, 400, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    recorded_table t;
    connection_table::entry& e = t.add(1, 0, r.followed);
    t.table.seen(e, r.last_seen);  // a later segment restarts its clock
    t.table.expire(r.now);
    const removal expected = r.followed ? removal::idle_expired : removal::half_open_expired;
    const gone_list want = r.gone ? gone_list{{1, expected}} : gone_list{};
    EXPECT_EQ(t.gone, want);
    EXPECT_EQ(t.table.size(), r.gone ? 0U : 1U);
    EXPECT_EQ(t.table.find(key(1)) != nullptr, !r.gone);
  }
}

TEST(ConnectionTable, ExpiryGoesResetsFirstThenHalfOpenThenIdleEachOldestFirst) {
  recorded_table t;
  t.add(1, 0, true);                                // idle at 300
  t.add(2, 0);                                      // half-open until 60
  t.table.reset_pending(t.add(3, 250, true), 250);  // settles at 252
  t.add(4, 10);                                     // half-open until 70
  t.table.expire(400);
  EXPECT_EQ(t.gone, (gone_list{{3, removal::rst_settled},
                               {2, removal::half_open_expired},
                               {4, removal::half_open_expired},
                               {1, removal::idle_expired}}));
  EXPECT_EQ(t.table.size(), 0U);
}

TEST(ConnectionTable, AnIgnoredResetLeavesTheConnectionToItsIdleClock) {
  recorded_table t;
  connection_table::entry& e = t.add(1, 100, true);
  t.table.reset_pending(e, 100);
  EXPECT_TRUE(e.second.place.reset_pending());
  t.table.reset_ignored(e);  // the ends went on after it
  EXPECT_FALSE(e.second.place.reset_pending());
  t.table.expire(102);
  EXPECT_TRUE(t.gone.empty());
  t.table.expire(400);
  EXPECT_EQ(t.gone, (gone_list{{1, removal::idle_expired}}));
}

TEST(ConnectionTable, MakingRoomTakesTheOldestHalfOpenAndNeverAFollowedOne) {
  recorded_table t;
  t.add(1, 0);
  t.add(2, 1, true);
  t.add(3, 2);
  t.table.seen(*t.table.find(key(1)), 5);  // its SYN again: the newest half-open now
  ASSERT_TRUE(t.table.make_room(10));
  EXPECT_EQ(t.gone, (gone_list{{3, removal::half_open_evicted}}));
  t.add(4, 11);
  ASSERT_TRUE(t.table.make_room(12));
  EXPECT_EQ(t.gone.back(), std::make_pair(std::uint16_t{1}, removal::half_open_evicted));
  t.add(5, 13, true);
  t.table.established(*t.table.find(key(4)), 14);
  EXPECT_FALSE(t.table.make_room(15)) << "only followed connections left";
  EXPECT_EQ(t.table.size(), 3U);
  // Time-outs come before any eviction.
  t.gone.clear();
  EXPECT_TRUE(t.table.make_room(301));
  EXPECT_EQ(t.gone, (gone_list{{2, removal::idle_expired}}));
}

TEST(ConnectionTable, RemovalLeavesNoTraceInAnyList) {
  recorded_table t;
  connection_table::entry& reset = t.add(1, 0, true);
  t.table.reset_pending(reset, 0);
  t.add(2, 0);
  connection_table::entry& reused = t.add(3, 0, true);
  t.table.reset_pending(reused, 0);
  t.table.half_open_again(reused);  // a new connection on its endpoints
  EXPECT_EQ(t.table.half_open(), 2U);
  t.table.remove(reset);
  t.table.remove(*t.table.find(key(2)));
  EXPECT_EQ(t.table.size(), 1U);
  EXPECT_EQ(t.table.half_open(), 1U);
  EXPECT_EQ(t.table.find(key(1)), nullptr);
  t.table.expire(1000);  // nothing removed comes back from a list
  EXPECT_EQ(t.gone, (gone_list{{3, removal::half_open_expired}}));
  EXPECT_EQ(t.table.size(), 0U);
}

}  // namespace
