// The queue endpoint against the real kernel, in the test process's own
// network namespace: binding, the busy test, the receive buffer's size, and
// what destruction gives back.
#include <gtest/gtest.h>
#include <hs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "held_queue.hpp"
#include "netfilter_queue.hpp"

namespace {

bool never_called(packet_info&) {
  ADD_FAILURE() << "no packet reaches the matcher in these tests";
  return true;
}
using Queue = NetfilterQueue<never_called>;

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(NetfilterQueueEndpoint, BindsAFreeQueue) {
  Queue q(1000);
  EXPECT_EQ(q.queue_num, 1000);
  EXPECT_NE(q.buf, nullptr);
  EXPECT_NE(q.sctx.nl, nullptr);
  EXPECT_EQ(q.portid, mnl_socket_get_portid(q.sctx.nl));
  EXPECT_NE(q.portid, 0u);
  // Nobody else can take it while we hold it.
  EXPECT_THROW(held_queue other(1000), std::runtime_error);
}

TEST(NetfilterQueueEndpoint, BufferSizeFollowsThePageSize) {
  const long page = sysconf(_SC_PAGESIZE);
  const std::uint64_t expected = page >= 8192 ? 69631 : static_cast<std::uint64_t>(page) / 2 + 65535;
  Queue q(1000);
  EXPECT_EQ(q.BUF_SIZE, expected);
  if (page == 4096) {
    EXPECT_EQ(q.BUF_SIZE, 67583u);
  }
}

// A queue owned by another socket reads as busy, whoever the owner is, and
// the failed endpoint leaves no socket behind.
TEST(NetfilterQueueEndpoint, QueueHeldElsewhereIsBusy) {
  struct holder_case {
    const char* why;
    bool held_by_endpoint;  // false: held by a plain bound socket (the tools' way)
  };
  const holder_case cases[] = {
      {"another process's bare bind", false},
      {"a second endpoint on the same number", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::unique_ptr<Queue> owner_q;
    std::unique_ptr<held_queue> owner_s;
    if (c.held_by_endpoint) {
      owner_q = std::make_unique<Queue>(1001);
    } else {
      owner_s = std::make_unique<held_queue>(1001);
    }
    const std::size_t fds_before = open_fds();
    try {
      Queue q(1001);
      ADD_FAILURE() << "bound a queue that is held elsewhere";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "queueid is already busy");
    }
    EXPECT_EQ(open_fds(), fds_before);
  }
}

// Destruction unbinds and closes: the same number is free again right away,
// for an endpoint as well as for any other socket.
TEST(NetfilterQueueEndpoint, DestructionFreesTheQueue) {
  const std::size_t fds_before = open_fds();
  { Queue q(1002); }
  EXPECT_EQ(open_fds(), fds_before);
  { Queue again(1002); }
  EXPECT_NO_THROW(held_queue other(1002));
}

// Hyperscan's stream and scratch allocations, counted through its hooks.
int stream_allocs = 0, stream_frees = 0, scratch_allocs = 0, scratch_frees = 0;
void* count_stream_alloc(std::size_t n) { ++stream_allocs; return std::malloc(n); }
void count_stream_free(void* p) { ++stream_frees; std::free(p); }
void* count_scratch_alloc(std::size_t n) { ++scratch_allocs; return std::malloc(n); }
void count_scratch_free(void* p) { ++scratch_frees; std::free(p); }

class EndpointWithStreams : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hs_set_stream_allocator(count_stream_alloc, count_stream_free), HS_SUCCESS);
    ASSERT_EQ(hs_set_scratch_allocator(count_scratch_alloc, count_scratch_free), HS_SUCCESS);
    hs_compile_error_t* error = nullptr;
    ASSERT_EQ(hs_compile("abc", 0, HS_MODE_STREAM, nullptr, &db, &error), HS_SUCCESS);
    stream_allocs = stream_frees = scratch_allocs = scratch_frees = 0;
  }
  void TearDown() override { hs_free_database(db); }

  // Opens `in` + `out` stream matchers in `q`'s maps, each part way into a
  // match ("ab" of "abc"), and both scratch spaces.
  void fill(Queue& q, int in, int out) {
    ASSERT_EQ(hs_alloc_scratch(db, &q.sctx.in_scratch), HS_SUCCESS);
    ASSERT_EQ(hs_alloc_scratch(db, &q.sctx.out_scratch), HS_SUCCESS);
    const auto open = [&](stream_ctx::matcher_map& map, hs_scratch_t* scratch, int n) {
      for (int i = 0; i < n; ++i) {
        hs_stream_t* s = nullptr;
        ASSERT_EQ(hs_open_stream(db, 0, &s), HS_SUCCESS);
        ASSERT_EQ(hs_scan_stream(s, "ab", 2, 0, scratch, nullptr, nullptr), HS_SUCCESS);
        map.emplace("10.0.0.1:" + std::to_string(4000 + i) + " - 10.0.0.2:80", s);
      }
    };
    open(q.sctx.in_hs_streams, q.sctx.in_scratch, in);
    open(q.sctx.out_hs_streams, q.sctx.out_scratch, out);
  }

  hs_database_t* db = nullptr;
};

TEST_F(EndpointWithStreams, ClearClosesEveryMatcherAndEmptiesTheMaps) {
  Queue q(1003);
  fill(q, 3, 2);
  q._clear();
  EXPECT_TRUE(q.sctx.in_hs_streams.empty());
  EXPECT_TRUE(q.sctx.out_hs_streams.empty());
  EXPECT_EQ(q.sctx.in_scratch, nullptr);
  EXPECT_EQ(q.sctx.out_scratch, nullptr);
  EXPECT_EQ(q.sctx.nl, nullptr);
  EXPECT_EQ(q.buf, nullptr);
  EXPECT_EQ(stream_frees, stream_allocs);
  EXPECT_EQ(stream_allocs, 5);
  EXPECT_EQ(scratch_frees, scratch_allocs);
}

// The same through the destructor; the sanitizer build shows any leak.
TEST_F(EndpointWithStreams, DestructorReleasesMatchersAndScratches) {
  auto q = std::make_unique<Queue>(1003);
  fill(*q, 2, 4);
  q.reset();
  EXPECT_EQ(stream_allocs, 6);
  EXPECT_EQ(stream_frees, stream_allocs);
  EXPECT_EQ(scratch_frees, scratch_allocs);
  EXPECT_NO_THROW(held_queue other(1003));
}

}  // namespace
