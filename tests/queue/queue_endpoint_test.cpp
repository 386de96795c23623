// SPDX-License-Identifier: GPL-2.0-or-later
// The queue endpoint and its socket against the real kernel, in the test
// process's own network namespace: binding, the busy test, the receive
// buffer's size, and what destruction gives back.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "packet/ground/queued_packet.hpp"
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
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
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
// kernel's refusals go unread here. The sender thread cuts its datagrams
// the same way.
TEST(NetfilterQueueEndpoint, BatchVerdictsLeaveInSendsOfTheirSize) {
  struct row {
    unsigned per_send;
    std::size_t verdicts;
    std::size_t left_for_the_end;
  };
  const row rows[] = {
      {1, 5, 0},     // each one at once
      {3, 7, 1},     // two full sends, one left
      {3, 6, 0},     // the last send full: nothing left
      {64, 10, 10},  // all at the end
  };
  for (const bool sender_thread : {false, true}) {
    for (const row& r : rows) {
      SCOPED_TRACE(testing::Message()
                   << "per send " << r.per_send << ", sender thread " << sender_thread);
      nfq::queue_settings settings;
      settings.verdicts_per_send = r.per_send;
      settings.sender_thread = sender_thread;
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
}

// The packet ids of the verdicts the kernel refused, in the order of its
// answers (which is the order it took the verdicts in); what is queued on
// the socket now, without waiting.
std::vector<std::uint32_t> refused_ids(Queue& q) {
  std::vector<std::uint32_t> ids;
  std::vector<char> buf(q.receive_buffer_size());
  for (;;) {
    const ssize_t n = recv(q.socket().fd(), buf.data(), buf.size(), MSG_DONTWAIT);
    if (n <= 0) return ids;
    const auto* answer = reinterpret_cast<const nlmsghdr*>(buf.data());
    int left = static_cast<int>(n);
    for (; mnl_nlmsg_ok(answer, left); answer = mnl_nlmsg_next(answer, &left)) {
      if (answer->nlmsg_type != NLMSG_ERROR) continue;
      const auto* refusal = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(answer));
      EXPECT_EQ(refusal->error, -ENOENT);
      // The refused message comes back whole behind the error.
      const nlmsghdr* refused = &refusal->msg;
      const auto* attr =
          static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(refused, sizeof(nfgenmsg)));
      int attrs = static_cast<int>(refused->nlmsg_len) -
                  static_cast<int>(MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(nfgenmsg)));
      for (; mnl_attr_ok(attr, attrs); attr = mnl_attr_next(attr)) {
        attrs -= static_cast<int>(MNL_ALIGN(attr->nla_len));
        if (mnl_attr_get_type(attr) != NFQA_VERDICT_HDR) continue;
        const auto* hdr = static_cast<const nfqnl_msg_verdict_hdr*>(mnl_attr_get_payload(attr));
        ids.push_back(ntohl(hdr->id));
      }
    }
  }
}

// Every verdict reaches the kernel once and in order, whether the worker
// sends it or the sender thread: long verdicts (a rewritten packet each) fill
// a batch's buffer after a few, so that they leave in many hand-overs, the
// ring of the sender wrapping around several times while the worker waits
// for room. Batches of small packets or of datagrams, which the worker sends
// itself when nothing is in flight, never leave ahead of the ones handed over before them,
// also when the sender busy-polls for its batches.
TEST(NetfilterQueueEndpoint, EveryVerdictReachesTheKernelOnceInOrder) {
  const std::vector<char> rewritten(30000, 'r');
  struct batch {
    std::size_t verdicts;
    std::size_t received;  // bytes of packets, which decide who sends the batch
    std::size_t light;     // of them, bytes of datagrams, which do not
  };
  constexpr std::size_t BIG = 1 << 20;
  const batch batches[] = {{1, BIG, 0}, {40, BIG, 0}, {3, 0, 0},      {64, BIG, 0},
                           {5, 0, 0},   {30, BIG, 0}, {20, BIG, BIG}, {10, BIG, 0}};
  for (const auto& [sender_thread, busy_poll_us] :
       {std::pair{false, 0U}, {true, 0U}, {true, 1000U}}) {
    SCOPED_TRACE(testing::Message() << (sender_thread ? "sender thread" : "worker sends")
                                    << ", busy poll " << busy_poll_us << " us");
    nfq::queue_settings settings;
    settings.sender_thread = sender_thread;
    settings.busy_poll_us = busy_poll_us;
    Queue q(1000, settings);
    nfq::verdict_buffer buf;
    std::vector<std::uint32_t> sent;
    std::uint32_t id = 0;
    for (const auto [in_batch, received, light] : batches) {
      q.begin_batch(received);
      q.light_bytes(light);
      for (std::size_t i = 0; i < in_batch; ++i) {
        sent.push_back(++id);
        const bool long_one = id % 4 != 0;
        q.send(nfq::build_verdict_message(
            buf, 1000, id,
            nfq::packet_verdict{NF_ACCEPT, long_one ? rewritten.data() : nullptr,
                                long_one ? static_cast<std::uint32_t>(rewritten.size()) : 0}));
      }
      q.end_batch();
    }
    q.wait_sent();
    EXPECT_EQ(refused_ids(q), sent);
  }
}

// A send the kernel refuses (longer than the socket's send buffer) throws
// netlink_error "mnl_socket_send" on the worker's thread, as without the
// sender thread, from the send at the batch's end or from the next
// hand-over; the endpoint still comes apart cleanly.
TEST(NetfilterQueueEndpoint, AFailedSendReachesTheWorker) {
  const std::vector<char> rewritten(30000, 'r');
  for (const bool sender_thread : {false, true}) {
    SCOPED_TRACE(sender_thread ? "sender thread" : "worker sends");
    nfq::queue_settings settings;
    settings.sender_thread = sender_thread;
    settings.sender_min_bytes = 0;  // every batch handed over
    Queue q(1000, settings);
    const int small = 4096;
    ASSERT_EQ(setsockopt(q.socket().fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
    nfq::verdict_buffer buf;
    const auto long_verdict = [&](std::uint32_t id) {
      return nfq::build_verdict_message(
          buf, 1000, id,
          nfq::packet_verdict{NF_ACCEPT, rewritten.data(),
                              static_cast<std::uint32_t>(rewritten.size())});
    };
    bool thrown = false;
    try {
      q.begin_batch();
      q.send(long_verdict(1));
      q.end_batch();
      q.wait_sent();
    } catch (const nfq::netlink_error& e) {
      thrown = true;
      EXPECT_EQ(e.code().value(), EMSGSIZE);
      EXPECT_STREQ(e.what(), "mnl_socket_send");
    }
    EXPECT_TRUE(thrown);
    if (sender_thread) {
      // Nothing is sent after the failure; each later batch throws again.
      q.begin_batch();
      q.send(long_verdict(2));
      EXPECT_THROW(q.end_batch(), nfq::netlink_error);
    }
  }
}

// Accepts every packet and ends `run` by throwing once it has seen
// `wanted`: their verdicts are then still queued in the endpoint.
struct accept_then_stop final : nfq::message_handler {
  struct done {};
  accept_then_stop(Queue& q, std::size_t wanted) : q_(q), wanted_(wanted) {}
  int handle(const nlmsghdr* msg) override {
    const std::optional<nfq::queued_packet> packet = nfq::read_queued_packet(msg);
    if (!packet) return MNL_CB_ERROR;
    q_.send(nfq::build_verdict_message(buf_, packet->queue, packet->id, nfq::packet_verdict{}));
    if (++seen_ == wanted_) throw done{};
    return MNL_CB_OK;
  }

 private:
  Queue& q_;
  std::size_t wanted_;
  std::size_t seen_ = 0;
  nfq::verdict_buffer buf_;
};

// A UDP socket bound to 127.0.0.1:`port`, and that address.
struct loopback_receiver {
  int fd = -1;
  sockaddr_in at{};
  explicit loopback_receiver(std::uint16_t port) : fd(socket(AF_INET, SOCK_DGRAM, 0)) {
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at), 0);
  }
  ~loopback_receiver() { close(fd); }
  loopback_receiver(const loopback_receiver&) = delete;
  loopback_receiver& operator=(const loopback_receiver&) = delete;

  // Datagrams that arrive, up to `wanted`, each within 2 s of the last.
  std::size_t arrivals(std::size_t wanted) const {
    const timeval wait{2, 0};
    EXPECT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait), 0);
    std::size_t arrived = 0;
    char byte = 0;
    while (arrived < wanted && recv(fd, &byte, 1, 0) == 1) ++arrived;
    return arrived;
  }
};

// Verdicts queued when the worker stops mid-batch leave before the queue is
// unbound (which would drop their packets): every datagram arrives.
TEST(NetfilterQueueEndpoint, VerdictsQueuedAtDestructionStillLeave) {
  ASSERT_EQ(std::system("ip link set lo up && iptables -A OUTPUT -o lo -p udp --dport 9997 "
                        "-j NFQUEUE --queue-num 1004"),
            0);
  for (const bool sender_thread : {false, true}) {
    SCOPED_TRACE(sender_thread ? "sender thread" : "worker sends");
    const loopback_receiver receiver(9997);
    constexpr int datagrams = 16;
    {
      nfq::queue_settings settings;
      settings.sender_thread = sender_thread;
      Queue q(1004, settings);
      const int sender = socket(AF_INET, SOCK_DGRAM, 0);
      ASSERT_GE(sender, 0);
      for (int i = 0; i < datagrams; ++i) {
        ASSERT_EQ(sendto(sender, "x", 1, MSG_DONTWAIT,
                         reinterpret_cast<const sockaddr*>(&receiver.at), sizeof receiver.at),
                  1);
      }
      close(sender);
      accept_then_stop handler(q, datagrams);
      EXPECT_THROW(q.run(handler), accept_then_stop::done);
    }
    EXPECT_EQ(receiver.arrivals(datagrams), datagrams);
  }
  EXPECT_EQ(std::system("iptables -D OUTPUT -o lo -p udp --dport 9997 -j NFQUEUE --queue-num 1004"),
            0);
}

// A busy-polling worker takes the packets that come while it polls and the
// ones that come after it went to sleep in receive; each verdict leaves.
TEST(NetfilterQueueEndpoint, ABusyPollingWorkerTakesPacketsWhileAndAfterPolling) {
  ASSERT_EQ(std::system("ip link set lo up && iptables -A OUTPUT -o lo -p udp --dport 9996 "
                        "-j NFQUEUE --queue-num 1005"),
            0);
  const loopback_receiver receiver(9996);
  // Gaps inside the poll and far past it.
  const std::chrono::microseconds gaps[] = {
      std::chrono::microseconds(0), std::chrono::microseconds(300), std::chrono::milliseconds(50),
      std::chrono::microseconds(100), std::chrono::milliseconds(20)};
  {
    nfq::queue_settings settings;
    settings.busy_poll_us = 2000;
    Queue q(1005, settings);
    accept_then_stop handler(q, std::size(gaps));
    std::thread worker([&] { EXPECT_THROW(q.run(handler), accept_then_stop::done); });
    const int sender = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(sender, 0);
    for (const auto gap : gaps) {
      std::this_thread::sleep_for(gap);
      EXPECT_EQ(sendto(sender, "x", 1, 0, reinterpret_cast<const sockaddr*>(&receiver.at),
                       sizeof receiver.at),
                1);
    }
    close(sender);
    worker.join();
  }
  EXPECT_EQ(receiver.arrivals(std::size(gaps)), std::size(gaps));
  EXPECT_EQ(std::system("iptables -D OUTPUT -o lo -p udp --dport 9996 -j NFQUEUE --queue-num 1005"),
            0);
}

}  // namespace
