// A queue held by a socket of its own, as another process would hold it: the
// "someone else's queue" of the endpoint and queue-block tests.
//
//   held_queue other(1002);             // throws std::runtime_error if it cannot bind
//   bool free = held_queue::is_free(1002);
#pragma once

// netinet/in.h before any linux/ header: the kernel headers then skip their own copies.
#include <netinet/in.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

class held_queue {
 public:
  // Binds `queue` with an acknowledged BIND; a refusal closes the socket and throws.
  explicit held_queue(std::uint16_t queue) : nl_(mnl_socket_open(NETLINK_NETFILTER)) {
    if (nl_ == nullptr) throw std::runtime_error("netlink socket");
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) fail("netlink bind");
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* msg = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, queue);
    nfq_nlmsg_cfg_put_cmd(msg, AF_INET, NFQNL_CFG_CMD_BIND);
    msg->nlmsg_flags |= NLM_F_ACK;
    if (mnl_socket_sendto(nl_, msg, msg->nlmsg_len) < 0) fail("send bind");
    const ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
    if (n < 0 || mnl_cb_run(buf.data(), static_cast<std::size_t>(n), 0,
                            mnl_socket_get_portid(nl_), nullptr, nullptr) < 0) {
      fail("queue " + std::to_string(queue) + " cannot be bound");
    }
  }
  ~held_queue() { mnl_socket_close(nl_); }
  held_queue(const held_queue&) = delete;
  held_queue& operator=(const held_queue&) = delete;

  // True when `queue` can be bound right now (and releases it again).
  static bool is_free(std::uint16_t queue) {
    try {
      held_queue probe(queue);
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    mnl_socket_close(nl_);
    throw std::runtime_error(what);
  }
  mnl_socket* nl_;
};
