// SPDX-License-Identifier: GPL-2.0-or-later
// The queue block's search against the real kernel, in the test process's own
// network namespace. Queues "held elsewhere" are bound on sockets of their own
// before the block is built. Workers are started only in a death test's child
// process: started workers are never stopped.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "queue/queue_block.hpp"
#include "support/queue_binding.hpp"

namespace {

using Block = nfq::queue_block;
using held_queue = nfq::test::bound_queue;

bool is_free(std::uint16_t queue) { return held_queue::is_free(queue); }

struct block_case {
  const char* why;
  std::vector<std::uint16_t> held;
  std::uint16_t seq_len;
  std::uint16_t first;  // expected block, when it is found
  std::uint16_t last;
};

void PrintTo(const block_case& c, std::ostream* os) { *os << c.why; }

class QueueBlockSearch : public testing::TestWithParam<block_case> {};

TEST_P(QueueBlockSearch, FindsTheBlockPastHeldQueues) {
  const block_case& c = GetParam();
  std::vector<std::unique_ptr<held_queue>> held;
  for (std::uint16_t q : c.held) held.push_back(std::make_unique<held_queue>(q));

  std::optional<Block> block;
  block.emplace(c.seq_len);
  EXPECT_EQ(block->first(), c.first);
  EXPECT_EQ(block->last(), c.last);
  ASSERT_EQ(block->size(), c.seq_len);
  for (std::size_t i = 0; i < block->size(); ++i) {
    EXPECT_EQ(block->endpoint(i).number(), c.first + i) << "index " << i;
  }
  EXPECT_FALSE(block->started());
  // Queues tried in failed attempts were given back.
  for (std::uint16_t q = 1000; q < c.first; ++q) {
    bool was_held = false;
    for (std::uint16_t h : c.held) was_held |= h == q;
    if (!was_held) {
      EXPECT_TRUE(is_free(q)) << "queue " << q << " still bound";
    }
  }
  // And the block's own queues are released with it.
  block.reset();
  for (std::uint16_t q = c.first; q <= c.last; ++q) EXPECT_TRUE(is_free(q)) << "queue " << q;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, QueueBlockSearch,
    testing::Values(
        // all free: the block starts at 1000
        block_case{"single", {}, 1, 1000, 1000}, block_case{"four free", {}, 4, 1000, 1003},
        // a failure at index 0 moves by the whole length: 1001 is skipped though free
        block_case{"first held", {1000}, 2, 1002, 1003},
        // fails at index 2 (moves by 2 to 1002), then at index 0 (moves by 4)
        block_case{"worked example", {1002}, 4, 1006, 1009},
        // the last queue of the first attempt: moves by 1 to 1003, which fits
        block_case{"last of block held", {1002}, 3, 1003, 1005},
        // 1000 fails at index 1 -> 1002, fails at 2 -> 1003, fails at 1 -> 1005
        block_case{"two holes", {1001, 1004}, 3, 1005, 1007}),
    [](const testing::TestParamInfo<block_case>& param_info) {
      std::string name = param_info.param.why;
      for (char& ch : name) {
        if (ch == ' ') ch = '_';
      }
      return name;
    });

TEST(QueueBlock, ZeroLengthIsRejected) {
  try {
    Block block(0);
    FAIL() << "built a block of no queues";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "seq_len <= 0");
  }
}

// QUEUE_GSO=1 with SEGMENT_QUEUES: the last queues of the block are bound
// without GSO, the others as the settings say; at least one keeps GSO.
TEST(QueueBlock, LastQueuesAreBoundSegmenting) {
  nfq::queue_settings gso;
  gso.gso = true;
  Block block(4, gso, 2);
  EXPECT_EQ(block.first_segmenting(), block.first() + 2U);
  EXPECT_EQ(block.segmenting(), 2);
  const bool expected[] = {true, true, false, false};
  for (std::size_t i = 0; i < block.size(); ++i) {
    EXPECT_EQ(block.endpoint(i).settings().gso, expected[i]) << "index " << i;
  }
  for (const std::uint16_t segmenting : {std::uint16_t{4}, std::uint16_t{5}}) {
    try {
      Block whole(4, gso, segmenting);
      ADD_FAILURE() << segmenting << " segmenting queues of 4";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "queue block: the segmenting queues must leave at least one queue");
    }
  }
  EXPECT_TRUE(is_free(1004)) << "a refused block bound queues";
}

// The search never passes queue 65535: the limit is checked before every
// attempt (the first included) and after every advance.
TEST(QueueBlock, TooManyQueues) {
  struct limit_case {
    const char* why;
    std::vector<std::uint16_t> held;
    std::uint16_t seq_len;
  };
  const limit_case cases[] = {
      // 1000 + 64537 > 65536: nothing is tried at all
      {"first attempt too long", {}, 64537},
      {"largest length", {}, 65535},
      // fails at index 0 -> 33269; 33269 + 32269 > 65536
      {"second attempt too long", {1000}, 32269},
      // fails at index 1 -> 1000 + 39999; past the end: 1000 must be given back
      {"advance after a partial attempt", {1001}, 40000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::unique_ptr<held_queue>> held;
    for (std::uint16_t q : c.held) held.push_back(std::make_unique<held_queue>(q));
    try {
      Block block(c.seq_len);
      ADD_FAILURE() << "found a block of " << c.seq_len;
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "NFQueueSequence: too many queues!");
    }
    // Whatever an attempt bound was given back.
    for (const std::uint16_t q : std::vector<std::uint16_t>{1000, 1001, 1002}) {
      if (std::find(c.held.begin(), c.held.end(), q) == c.held.end()) {
        EXPECT_TRUE(is_free(q)) << "queue " << q;
      }
    }
  }
}

class throwing_handler final : public nfq::message_handler {
 public:
  int handle(const nlmsghdr*) override { throw std::runtime_error("handler gave up"); }
};

// An exception that escapes a worker's loop ends the whole process with
// status 1 after one fatal line naming the worker's queue.
TEST(QueueBlockDeathTest, EscapingWorkerExceptionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Block block(1);
        block.start([](nfq::queue_endpoint&) { return std::make_unique<throwing_handler>(); });
        // Any message reaches the handler: sent straight to the worker's socket
        // from another netlink socket (as root this is allowed).
        nfq::netlink_socket other;
        nlmsghdr msg{};
        msg.nlmsg_len = sizeof msg;
        msg.nlmsg_type = NLMSG_MIN_TYPE;
        sockaddr_nl to{};
        to.nl_family = AF_NETLINK;
        to.nl_pid = block.endpoint(0).portid();
        if (sendto(other.fd(), &msg, sizeof msg, 0, reinterpret_cast<const sockaddr*>(&to),
                   sizeof to) != static_cast<ssize_t>(sizeof msg)) {
          std::_Exit(3);
        }
        for (;;) pause();
      },
      testing::ExitedWithCode(1), "\\[fatal\\] \\[worker 1000\\] handler gave up\n");
}

}  // namespace
