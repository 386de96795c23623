// SPDX-License-Identifier: GPL-2.0-or-later
// The table of cut connections: keys shared by both directions, time-outs,
// and oldest-first eviction when full.
#include "packet/tcp/cut_table.hpp"
#include "packet/tcp/keyed_segment.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/tcp.h>

namespace {
using namespace nfq;

// libtins constructors take the destination before the source, for ports and addresses alike, so
// the arguments are swapped here to let callers write source first. The result is a bare IP and
// TCP header without payload.
std::vector<std::uint8_t> segment(bool v6, const char* src, const char* dst, std::uint16_t sport,
                                  std::uint16_t dport) {
  Tins::TCP tcp(dport, sport);
  if (v6) {
    Tins::IPv6 ip(dst, src);
    ip /= tcp;
    return ip.serialize();
  }
  Tins::IP ip(dst, src);
  ip /= tcp;
  return ip.serialize();
}

// Goes through serialized bytes, so the key is read from a packet as it would look on the wire.
// The addresses must be literals of the family `v6` names.
keyed_segment key(bool v6, const char* src, const char* dst, std::uint16_t sport,
                  std::uint16_t dport) {
  const std::vector<std::uint8_t> bytes = segment(v6, src, dst, sport, dport);
  return key_of(bytes.data(), *segment_rewrite::locate_tcp(bytes.data(), bytes.size()));
}

TEST(ConnectionKey, BothDirectionsGiveOneKeyAndTellTheSender) {
  for (const bool v6 : {false, true}) {
    const char* a = v6 ? "2001:db8::1" : "198.18.0.1";
    const char* b = v6 ? "2001:db8::2" : "198.18.0.2";
    const keyed_segment there = key(v6, a, b, 40000, 80);
    const keyed_segment back = key(v6, b, a, 80, 40000);
    EXPECT_EQ(there.key, back.key);
    EXPECT_NE(there.sender_is_low, back.sender_is_low);
    // Another port or the other family is another connection.
    EXPECT_FALSE(there.key == key(v6, a, b, 40001, 80).key);
    // Flipping the family means flipping the literals too: an IPv6 address cannot be parsed as an
    // IPv4 one. The ports stay 40000 and 80, so only family and addresses differ.
    EXPECT_FALSE(there.key == key(!v6, v6 ? "198.18.0.1" : "2001:db8::1",
                                  v6 ? "198.18.0.2" : "2001:db8::2", 40000, 80)
                                  .key);
  }
}

TEST(CutTable, EntriesExpireAndTheOldestGoesFirstWhenFull) {
  // Room for 2 entries, each living 10 seconds. The table takes the time from its caller, so the
  // test needs no waiting: k1, inserted at 1000, is found at 1009 and gone at 1010.
  cut_table cuts({2, 10});
  const flow_key k1 = key(false, "198.18.0.1", "198.18.0.2", 1, 80).key;
  const flow_key k2 = key(false, "198.18.0.1", "198.18.0.2", 2, 80).key;
  const flow_key k3 = key(false, "198.18.0.1", "198.18.0.2", 3, 80).key;
  cuts.insert(k1, true, 100, 100, 1000);
  cuts.insert(k2, false, 200, 200, 1001);
  ASSERT_NE(cuts.find(k1, 1009), nullptr);
  EXPECT_EQ(cuts.find(k1, 1009)->seq, 100u);
  EXPECT_EQ(cuts.find(k1, 1010), nullptr) << "expired after the time-out";
  // Only k2 is left, as it runs until 1011.
  EXPECT_EQ(cuts.size(), 1u);

  // k1 comes back at 1002, behind k2 from 1001, which makes k2 the next to go.
  cuts.insert(k1, true, 101, 101, 1002);
  cuts.insert(k3, true, 300, 300, 1003);  // full: k2, now the oldest, goes
  EXPECT_EQ(cuts.find(k2, 1003), nullptr);
  EXPECT_NE(cuts.find(k1, 1003), nullptr);
  EXPECT_NE(cuts.find(k3, 1003), nullptr);
  // Counts k2 alone: k1's earlier expiry is not an eviction.
  EXPECT_EQ(cuts.evicted(), 1u);

  // Had k1 kept its old place, the insert of k2 below would push it out instead of k3. Renewal
  // also replaces the stored number and sender.
  cuts.insert(k1, false, 102, 102, 1004);  // a renewed entry is the newest again
  cuts.insert(k2, true, 200, 200, 1005);
  EXPECT_EQ(cuts.find(k3, 1005), nullptr);
  ASSERT_NE(cuts.find(k1, 1005), nullptr);
  EXPECT_EQ(cuts.find(k1, 1005)->seq, 102u);
  EXPECT_FALSE(cuts.find(k1, 1005)->sender_is_low);
}

// A connection's end leaves its entry only the linger time, never more than
// it had left.
TEST(CutTable, EndOfTheConnectionShortensTheEntry) {
  cut_table cuts({4, 600});
  const flow_key k1 = key(false, "198.18.0.1", "198.18.0.2", 1, 80).key;
  const flow_key k2 = key(false, "198.18.0.1", "198.18.0.2", 2, 80).key;
  cuts.insert(k1, true, 100, 100, 1000);
  cuts.insert(k2, true, 100, 100, 1000);
  cuts.ended(k1, 1100);
  EXPECT_NE(cuts.find(k1, 1100 + cut_table::LINGER_SECONDS - 1), nullptr);
  EXPECT_EQ(cuts.find(k1, 1100 + cut_table::LINGER_SECONDS), nullptr);
  // The entry ends at the earlier of its old expiry, 1600, and 1598 plus the linger time.
  cuts.ended(k2, 1598);  // 2 s left: stays 2 s
  EXPECT_EQ(cuts.expires(k2), std::optional<std::int64_t>(1600));
  cuts.ended(key(false, "198.18.0.1", "198.18.0.2", 3, 80).key, 1100);  // no entry: nothing
  // k2 alone: k1 has expired, and ending an unknown key added no entry.
  EXPECT_EQ(cuts.size(), 1u);
}

TEST(CutTable, LimitsComeFromTheEnvironment) {
  setenv("CUT_TABLE_SIZE", "7", 1);
  setenv("CUT_TIMEOUT", "nonsense", 1);
  testing::internal::CaptureStderr();
  const cut_table::limits l = cut_table::limits_from_env();
  const std::string err = testing::internal::GetCapturedStderr();
  // Unset again so that later tests in this process do not read them.
  unsetenv("CUT_TABLE_SIZE");
  unsetenv("CUT_TIMEOUT");
  EXPECT_EQ(l.capacity, 7u);
  EXPECT_EQ(l.timeout_seconds, cut_table::DEFAULT_LIMITS.timeout_seconds);
  // The whole output is compared, which also shows that the valid size was taken without a
  // warning.
  EXPECT_EQ(err, "[warning] [cut_table] CUT_TIMEOUT is not between 1 and 31536000, using 600\n");
}

}  // namespace
