// SPDX-License-Identifier: GPL-2.0-or-later
// Benchmark reference: binds queues FIRST..LAST (one thread each) and accepts
// every packet with the same verdict message the filter sends (verdict plus
// conntrack mark), doing nothing else. Prints "QUEUES <first> <last>" when
// ready and runs until killed. Queued like the filter's queues (aggregates
// segmented by the kernel); ACCEPT_ALL_GSO=1 takes aggregates whole instead.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

#include "queue/verdicts.hpp"
#include "support/queue_binding.hpp"

namespace {

struct server {
  nfq::netlink_socket* socket;
  nfq::verdict_buffer verdict;
};

int on_packet(const nlmsghdr* nlh, void* data) {
  auto* s = static_cast<server*>(data);
  nlattr* attrs[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(nlh, attrs) < 0 || attrs[NFQA_PACKET_HDR] == nullptr) return MNL_CB_ERROR;
  const auto* ph =
      static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attrs[NFQA_PACKET_HDR]));
  const auto* gen = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
  const nlmsghdr* v = nfq::build_verdict_message(s->verdict, ntohs(gen->res_id),
                                                 ntohl(ph->packet_id), nfq::packet_verdict{});
  s->socket->send(v);
  return MNL_CB_OK;
}

void serve(nfq::netlink_socket* socket) {
  auto s = std::make_unique<server>();
  s->socket = socket;
  std::vector<char> buf(0xffff + 4096);
  for (;;) {
    const std::size_t n = socket->receive(buf.data(), buf.size());
    if (mnl_cb_run(buf.data(), n, 0, socket->portid(), on_packet, s.get()) < 0) std::abort();
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: accept_all FIRST LAST" << std::endl;
    return 2;
  }
  const long first = std::strtol(argv[1], nullptr, 10);
  const long last = std::strtol(argv[2], nullptr, 10);
  const char* gso = std::getenv("ACCEPT_ALL_GSO");
  const auto binding = gso != nullptr && std::string(gso) == "1"
                           ? nfq::test::bound_queue::copy_aggregates
                           : nfq::test::bound_queue::copy_packets;
  std::vector<std::unique_ptr<nfq::test::bound_queue>> queues;
  std::vector<std::thread> workers;
  for (long q = first; q <= last; ++q) {
    queues.push_back(
        std::make_unique<nfq::test::bound_queue>(static_cast<std::uint16_t>(q), binding));
    workers.emplace_back(serve, &queues.back()->socket());
  }
  std::cout << "QUEUES " << first << ' ' << last << std::endl;
  for (auto& w : workers) w.join();
}
