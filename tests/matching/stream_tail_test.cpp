// SPDX-License-Identifier: GPL-2.0-or-later
// The ring of a connection's last bytes: what it holds after payloads of
// every size against its capacity, with the wrap at the end of the ring.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "matching/stream_tail.hpp"

namespace {

// Each table case feeds payloads into a fresh tail and also appends them to a plain string, whose
// suffixes are the expected answers. This helper joins the pieces that `last` hands to its
// callback, so a test compares one string wherever the ring wraps. It also fails on an empty piece
// or on more than two, as a range that wraps once has two contiguous runs.
std::string last_of(const nfq::stream_tail& tail, std::size_t n) {
  std::string out;
  int pieces = 0;
  tail.last(n, [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    out += piece;
    ++pieces;
  });
  EXPECT_LE(pieces, 2);
  return out;
}

TEST(StreamTail, HoldsTheLastBytesKept) {
  const struct {
    const char* why;
    std::size_t capacity;
    std::vector<std::size_t> payloads;  // sizes, kept in turn
  } cases[] = {
      {"less than the ring", 8, {3, 2}},
      {"exactly the ring", 8, {3, 5}},
      {"wrapping at the end of the ring", 8, {5, 5, 5}},
      {"one payload longer than the ring", 8, {2, 20}},
      {"a payload as long as the ring, after others", 8, {3, 8}},
      {"many small ones", 5, {1, 1, 1, 1, 1, 1, 1, 2, 3}},
      {"empty payloads", 4, {0, 3, 0, 2}},
      {"a small ring grown by doubling", 128, {3, 20, 40, 70, 10}},
      {"grown to a capacity that is no power of two, then wrapping", 40, {10, 20, 15, 30}},
      {"grown straight to full size by a long payload", 64, {5, 100, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    nfq::stream_tail tail(c.capacity);
    std::string all;
    char next = 'a';
    for (const std::size_t size : c.payloads) {
      std::string payload;
      // The letters run on across payloads, and no case reaches 256 bytes, so each byte is
      // distinct within its case and a misplaced one shows.
      for (std::size_t i = 0; i < size; ++i) payload += next++;
      tail.keep(payload);
      all += payload;
    }
    // For {5, 5, 5} and capacity 8, 15 bytes go in and 8 stay: "hijklmno".
    const std::size_t held = std::min(all.size(), c.capacity);
    EXPECT_EQ(tail.held(), held);
    EXPECT_EQ(tail.lost(), all.size() > c.capacity);
    EXPECT_LE(tail.ring_size(), c.capacity);
    // Runs one past the capacity: asking for more than is held must give just what is held.
    for (std::size_t n = 0; n <= c.capacity + 1; ++n) {
      EXPECT_EQ(last_of(tail, n), all.substr(all.size() - std::min(n, held))) << n;
    }
  }
}

TEST(StreamTail, NoRingKeepsNothing) {
  nfq::stream_tail tail(0);
  tail.keep("");
  EXPECT_FALSE(tail.lost());
  tail.keep("abc");
  EXPECT_EQ(tail.held(), 0U);
  EXPECT_TRUE(tail.lost());
  EXPECT_EQ(last_of(tail, 3), "");
}

}  // namespace
