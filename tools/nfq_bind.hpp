// Minimal queue binding shared by the test tools (not by the filter itself).
#pragma once

// netinet/in.h before any linux/ header: the kernel headers then skip their own copies.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// Opens a socket, binds `queue` to it and asks for whole packets, GSO
// aggregates segmented by the kernel as the filter asks (or whole when `gso`).
// Throws on failure.
inline mnl_socket* bind_queue(std::uint16_t queue, bool gso = false) {
  mnl_socket* nl = mnl_socket_open(NETLINK_NETFILTER);
  if (nl == nullptr) throw std::runtime_error("netlink socket");
  // Closes the socket on every failure below.
  const auto fail = [nl](const std::string& what) {
    mnl_socket_close(nl);
    throw std::runtime_error(what);
  };
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) fail("netlink bind");
  // Set before binding: packets may overrun the socket before a worker reads it.
  int one = 1;
  mnl_socket_setsockopt(nl, NETLINK_NO_ENOBUFS, &one, sizeof(one));
  std::vector<char> buf(8192);
  nlmsghdr* msg = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, queue);
  nfq_nlmsg_cfg_put_cmd(msg, AF_INET, NFQNL_CFG_CMD_BIND);
  msg->nlmsg_flags |= NLM_F_ACK;
  if (mnl_socket_sendto(nl, msg, msg->nlmsg_len) < 0) fail("send bind");
  const ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
  if (n < 0 || mnl_cb_run(buf.data(), static_cast<size_t>(n), 0, mnl_socket_get_portid(nl),
                          nullptr, nullptr) < 0) {
    fail("queue " + std::to_string(queue) + " cannot be bound");
  }
  msg = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, queue);
  nfq_nlmsg_cfg_put_params(msg, NFQNL_COPY_PACKET, 0xffff);
  mnl_attr_put_u32(msg, NFQA_CFG_FLAGS, htonl(gso ? NFQA_CFG_F_GSO : 0));
  mnl_attr_put_u32(msg, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO));
  if (mnl_socket_sendto(nl, msg, msg->nlmsg_len) < 0) fail("send params");
  return nl;
}
