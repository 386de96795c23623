// SPDX-License-Identifier: GPL-2.0-or-later
// The queue endpoint and its socket against the real kernel, in the test
// process's own network namespace: binding, the busy test, the receive
// buffer's size, and what destruction gives back.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "packet/queued_packet.hpp"
#include "queue/queue_endpoint.hpp"
#include "queue/verdicts.hpp"
#include "support/queue_binding.hpp"

namespace {

using Queue = nfq::queue_endpoint;
using held_queue = nfq::test::bound_queue;

// Ends `run` once it has seen `wanted` messages, noting where each one lay.
struct batch_probe final : nfq::message_handler {
  struct done {};
  explicit batch_probe(std::size_t wanted) : wanted_(wanted) {}
  void begin_batch() override { ++batches; }
  int handle(const nlmsghdr* msg) override {
    addresses.push_back(reinterpret_cast<std::uintptr_t>(msg));
    // Reads the headers in place, as the worker does: under UBSan a
    // misaligned slot stops here.
    if (nfq::read_queued_packet(msg)) ++packets;
    if (addresses.size() == wanted_) throw done{};
    return MNL_CB_OK;
  }
  std::size_t batches = 0;
  std::size_t packets = 0;
  std::vector<std::uintptr_t> addresses;

 private:
  std::size_t wanted_;
};

std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(NetfilterQueueEndpoint, BindsAFreeQueue) {
  Queue q(1000);
  EXPECT_EQ(q.number(), 1000);
  EXPECT_GE(q.socket().fd(), 0);
  EXPECT_EQ(q.portid(), q.socket().portid());
  EXPECT_NE(q.portid(), 0u);
  // Nobody else can take it while we hold it.
  EXPECT_THROW(held_queue other(1000), std::runtime_error);
}

TEST(NetfilterQueueEndpoint, BufferSizeFollowsThePageSize) {
  const long page = sysconf(_SC_PAGESIZE);
  const std::uint64_t unaligned =
      page >= 8192 ? 69631 : static_cast<std::uint64_t>(page) / 2 + 65535;
  // Rounded up so that every slot of a batch starts aligned.
  const std::uint64_t expected = (unaligned + 15) / 16 * 16;
  Queue q(1000);
  EXPECT_EQ(q.receive_buffer_size(), expected);
  if (page == 4096) {
    EXPECT_EQ(q.receive_buffer_size(), 67584u);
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
    } catch (const nfq::queue_busy& e) {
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

// The socket has one owner: a move hands the descriptor over, and only the
// last owner closes it.
TEST(NetlinkSocket, MovesAndClosesOnce) {
  const std::size_t fds_before = open_fds();
  {
    nfq::netlink_socket a;
    const int fd = a.fd();
    EXPECT_GE(fd, 0);
    EXPECT_NE(a.portid(), 0u);
    nfq::netlink_socket b(std::move(a));
    EXPECT_EQ(a.fd(), -1);  // NOLINT(bugprone-use-after-move): the moved-from state is defined
    EXPECT_EQ(b.fd(), fd);
    nfq::netlink_socket c;
    c = std::move(b);  // c's own socket is closed here
    EXPECT_EQ(c.fd(), fd);
    EXPECT_EQ(open_fds(), fds_before + 1);
  }
  EXPECT_EQ(open_fds(), fds_before);
}

// Clears CAP_NET_ADMIN from the calling thread's effective set (capabilities
// are per thread), as for a filter started without it.
void drop_net_admin_in_this_thread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
  data[CAP_NET_ADMIN / 32].effective &= ~(1u << (CAP_NET_ADMIN % 32));
  ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

// The receive buffer is what the settings ask for, forced past the system's
// limit when the process may; otherwise it falls back to that limit, and the
// size the kernel took is what the caller learns (to warn about).
TEST(NetlinkSocket, ReceiveBufferIsForcedOrFallsBackToTheSystemLimit) {
  long rmem_max = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> rmem_max;
  ASSERT_GT(rmem_max, 0);
  const int asked = static_cast<int>(std::max<long>(rmem_max * 4, 8 << 20));
  {
    nfq::netlink_socket s;
    EXPECT_EQ(s.raise_receive_buffer(asked), asked);
  }
  Queue q(1003, nfq::queue_settings{64, asked, 1024, false});
  EXPECT_EQ(q.socket_buffer_size(), asked);

  int granted = 0;
  std::thread unprivileged([&] {
    drop_net_admin_in_this_thread();
    nfq::netlink_socket s;
    granted = s.raise_receive_buffer(asked);
  });
  unprivileged.join();
  EXPECT_EQ(granted, rmem_max);
}

}  // namespace

namespace {

// Real traffic in one batch: the datagrams are queued before the worker
// runs, so one receive takes them all, one slot each, and every slot's
// netlink headers are aligned.
TEST(NetfilterQueueEndpoint, EverySlotOfABatchIsAligned) {
  ASSERT_EQ(std::system("ip link set lo up && iptables -A OUTPUT -o lo -p udp --dport 9999 "
                        "-j NFQUEUE --queue-num 1000"),
            0);
  nfq::queue_settings settings;
  settings.batch_size = 8;
  Queue q(1000, settings);
  const int sender = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(sender, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Odd lengths, so that no slot boundary falls on an aligned message by luck.
  for (int i = 0; i < 8; ++i) {
    const std::string payload(static_cast<std::size_t>(101 + 2 * i), 'x');
    ASSERT_EQ(sendto(sender, payload.data(), payload.size(), MSG_DONTWAIT,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(payload.size()));
  }
  close(sender);
  batch_probe probe(8);
  EXPECT_THROW(q.run(probe), batch_probe::done);
  EXPECT_EQ(probe.packets, 8U);
  EXPECT_LT(probe.batches, 8U);  // at least one receive took several datagrams
  for (const std::uintptr_t at : probe.addresses) {
    EXPECT_EQ(at % alignof(std::max_align_t), 0U) << at;
  }
}

}  // namespace

namespace {

std::size_t messages_in(std::string_view bytes) {
  std::size_t n = 0;
  const auto* nlh = reinterpret_cast<const nlmsghdr*>(bytes.data());
  int left = static_cast<int>(bytes.size());
  for (; mnl_nlmsg_ok(nlh, left); nlh = mnl_nlmsg_next(nlh, &left)) ++n;
  return n;
}

// Inside a batch verdicts leave VERDICTS_PER_SEND at a time, the rest at
// its end; none is lost or sent twice. The ids are never queued: the
// kernel's refusals go unread here.
TEST(NetfilterQueueEndpoint, BatchVerdictsLeaveInSendsOfTheirSize) {
  struct row {
    unsigned per_send;
    std::size_t verdicts;
    std::size_t left_for_the_end;
  };
  const row rows[] = {
      {1, 5, 0},    // each one at once
      {3, 7, 1},    // two full sends, one left
      {3, 6, 0},    // the last send full: nothing left
      {64, 10, 10}, // all at the end
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.per_send);
    nfq::queue_settings settings;
    settings.verdicts_per_send = r.per_send;
    Queue q(1000, settings);
    nfq::verdict_buffer buf;
    q.begin_batch();
    for (std::uint32_t id = 1; id <= r.verdicts; ++id) {
      q.send(nfq::build_verdict_message(buf, 1000, id, nfq::packet_verdict{}));
      EXPECT_EQ(messages_in(q.queued()), id % r.per_send) << id;
    }
    EXPECT_EQ(messages_in(q.queued()), r.left_for_the_end);
    q.end_batch();
    EXPECT_TRUE(q.queued().empty());
  }
}

}  // namespace
