// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/queue_binding.hpp"

// netinet/in.h before any linux/ header: the kernel headers then skip their own copies.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace nfq::test {

bound_queue::bound_queue(std::uint16_t queue, mode m) : number_(queue) {
  // Set before binding: packets may overrun the socket before anyone reads it.
  socket_.set_option(NETLINK_NO_ENOBUFS, 1);
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
  nlmsghdr* msg = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, queue);
  nfq_nlmsg_cfg_put_cmd(msg, AF_INET, NFQNL_CFG_CMD_BIND);
  msg->nlmsg_flags |= NLM_F_ACK;
  socket_.send(msg);
  const std::size_t n = socket_.receive(buf.data(), buf.size());
  if (mnl_cb_run(buf.data(), n, 0, socket_.portid(), nullptr, nullptr) < 0) {
    throw std::runtime_error("queue " + std::to_string(queue) + " cannot be bound");
  }
  if (m != bind_only) {
    msg = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, queue);
    nfq_nlmsg_cfg_put_params(msg, NFQNL_COPY_PACKET, 0xffff);
    mnl_attr_put_u32(msg, NFQA_CFG_FLAGS, htonl(m == copy_aggregates ? NFQA_CFG_F_GSO : 0));
    mnl_attr_put_u32(msg, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO));
    socket_.send(msg);
  }
}

bool bound_queue::is_free(std::uint16_t queue) {
  try {
    bound_queue probe(queue);
    return true;
  } catch (const std::runtime_error&) {
    return false;
  }
}

}  // namespace nfq::test
