// Benchmark reference: binds queues FIRST..LAST (one thread each) and accepts
// every packet with the same verdict message the filter sends (verdict plus
// conntrack mark), doing nothing else. Prints "QUEUES <first> <last>" when
// ready and runs until killed. Queued like the filter's queues (aggregates
// segmented by the kernel); ACCEPT_ALL_GSO=1 takes aggregates whole instead.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <linux/netfilter/nfnetlink_conntrack.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "nfq_bind.hpp"

namespace {
int on_packet(const nlmsghdr* nlh, void* data) {
  auto* nl = static_cast<mnl_socket*>(data);
  nlattr* attrs[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(nlh, attrs) < 0 || attrs[NFQA_PACKET_HDR] == nullptr) return MNL_CB_ERROR;
  const auto* ph = static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attrs[NFQA_PACKET_HDR]));
  const auto* gen = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
  char buf[512];
  nlmsghdr* v = nfq_nlmsg_put(buf, NFQNL_MSG_VERDICT, ntohs(gen->res_id));
  nfq_nlmsg_verdict_put(v, static_cast<int>(ntohl(ph->packet_id)), NF_ACCEPT);
  nlattr* nest = mnl_attr_nest_start(v, NFQA_CT);
  mnl_attr_put_u32(v, CTA_MARK, htonl(42));
  mnl_attr_nest_end(v, nest);
  if (mnl_socket_sendto(nl, v, v->nlmsg_len) < 0) return MNL_CB_ERROR;
  return MNL_CB_OK;
}

void serve(mnl_socket* nl) {
  std::vector<char> buf(0xffff + 4096);
  const unsigned portid = mnl_socket_get_portid(nl);
  for (;;) {
    const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0) std::abort();
    if (mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, portid, on_packet, static_cast<void*>(nl)) < 0) std::abort();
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
  const bool whole_aggregates = gso != nullptr && std::string(gso) == "1";
  std::vector<std::thread> workers;
  for (long q = first; q <= last; ++q) {
    mnl_socket* nl = bind_queue(static_cast<std::uint16_t>(q), whole_aggregates);
    workers.emplace_back(serve, nl);
  }
  std::cout << "QUEUES " << first << ' ' << last << std::endl;
  for (auto& w : workers) w.join();
}
