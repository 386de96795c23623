// SPDX-License-Identifier: GPL-2.0-or-later
// Benchmark comparison point: the accept_all loop with batching, showing what
// the kernel allows a queue consumer. Binds queues FIRST..LAST (one thread
// each), receives up to BATCH packets per recvmmsg (MSG_WAITFORONE: only what
// is already queued, a lone packet is not held back) into separate buffers,
// and sends the verdicts of a batch in one sendmsg of concatenated netlink
// messages, each its own NFQNL_MSG_VERDICT with the conntrack mark, as the
// filter sends them. The receive buffer is raised to 16 MiB. Prints
// "QUEUES <first> <last>" when ready and runs until killed. Queued like the
// filter's queues (aggregates segmented by the kernel); ACCEPT_ALL_GSO=1 takes
// aggregates whole instead.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
// The kernel's queue header goes first: it shares its include guard with the
// older copy that libnetfilter_queue.h pulls in.
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include <memory>
#include <string>
#include <vector>

#include "support/queue_binding.hpp"

namespace {
// Packets taken per recvmmsg.
constexpr unsigned BATCH = 64;
// Largest packet message: the copy range (0xffff) plus netlink and queue attributes.
constexpr std::size_t PACKET_BUFFER = 0xffff + 4096;
// One verdict message (header, verdict, nested mark) is 44 bytes; room to spare.
constexpr std::size_t VERDICT_ROOM = 128;
// Socket receive buffer asked for: a flood's backlog fits instead of being dropped.
constexpr int RCVBUF_BYTES = 16 << 20;

struct Batch {
  std::vector<char> verdicts = std::vector<char>(BATCH * VERDICT_ROOM);
  std::size_t used = 0;
};

// Appends the accept verdict of one packet to the batch's send buffer.
int on_packet(const nlmsghdr* nlh, void* data) {
  auto* batch = static_cast<Batch*>(data);
  nlattr* attrs[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(nlh, attrs) < 0 || attrs[NFQA_PACKET_HDR] == nullptr) return MNL_CB_ERROR;
  if (batch->used + VERDICT_ROOM > batch->verdicts.size()) return MNL_CB_ERROR;
  const auto* ph =
      static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attrs[NFQA_PACKET_HDR]));
  const auto* gen = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
  nlmsghdr* v =
      nfq_nlmsg_put(batch->verdicts.data() + batch->used, NFQNL_MSG_VERDICT, ntohs(gen->res_id));
  nfq_nlmsg_verdict_put(v, static_cast<int>(ntohl(ph->packet_id)), NF_ACCEPT);
  nlattr* nest = mnl_attr_nest_start(v, NFQA_CT);
  mnl_attr_put_u32(v, CTA_MARK, htonl(42));
  mnl_attr_nest_end(v, nest);
  batch->used += MNL_ALIGN(v->nlmsg_len);
  return MNL_CB_OK;
}

void raise_rcvbuf(int fd, long queue) {
  int size = RCVBUF_BYTES;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size)) == 0) return;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size)) < 0) {
    std::cerr << "accept_all_batched: queue " << queue
              << ": receive buffer not raised: " << std::strerror(errno) << std::endl;
    return;
  }
  socklen_t len = sizeof(size);
  getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &len);
  // SO_RCVBUF is capped by net.core.rmem_max (and the kernel doubles the value asked).
  std::cerr << "accept_all_batched: queue " << queue << ": receive buffer " << size
            << " bytes (SO_RCVBUFFORCE refused, capped by net.core.rmem_max)" << std::endl;
}

void serve(nfq::netlink_socket* nl) {
  std::vector<char> space(BATCH * PACKET_BUFFER);
  iovec iovs[BATCH];
  mmsghdr msgs[BATCH];
  std::memset(msgs, 0, sizeof(msgs));
  for (unsigned i = 0; i < BATCH; ++i) {
    iovs[i] = {space.data() + i * PACKET_BUFFER, PACKET_BUFFER};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int fd = nl->fd();
  const unsigned portid = nl->portid();
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  Batch batch;
  for (;;) {
    const int n = recvmmsg(fd, msgs, BATCH, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    batch.used = 0;
    for (int i = 0; i < n; ++i) {
      if (mnl_cb_run(space.data() + static_cast<std::size_t>(i) * PACKET_BUFFER, msgs[i].msg_len, 0,
                     portid, on_packet, &batch) < 0) {
        std::abort();
      }
    }
    if (batch.used == 0) continue;
    iovec out{batch.verdicts.data(), batch.used};
    msghdr msg{};
    msg.msg_name = &kernel;
    msg.msg_namelen = sizeof(kernel);
    msg.msg_iov = &out;
    msg.msg_iovlen = 1;
    if (sendmsg(fd, &msg, 0) < 0) std::abort();
  }
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: accept_all_batched FIRST LAST" << std::endl;
    return 2;
  }
  const long first = std::strtol(argv[1], nullptr, 10);
  const long last = std::strtol(argv[2], nullptr, 10);
  const char* gso = std::getenv("ACCEPT_ALL_GSO");
  const bool whole_aggregates = gso != nullptr && std::string(gso) == "1";
  const auto binding = whole_aggregates ? nfq::test::bound_queue::copy_aggregates
                                        : nfq::test::bound_queue::copy_packets;
  std::vector<std::unique_ptr<nfq::test::bound_queue>> queues;
  std::vector<std::thread> workers;
  for (long q = first; q <= last; ++q) {
    queues.push_back(
        std::make_unique<nfq::test::bound_queue>(static_cast<std::uint16_t>(q), binding));
    raise_rcvbuf(queues.back()->socket().fd(), q);
    workers.emplace_back(serve, &queues.back()->socket());
  }
  std::cout << "QUEUES " << first << ' ' << last << std::endl;
  for (auto& w : workers) w.join();
}
