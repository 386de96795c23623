// SPDX-License-Identifier: GPL-2.0-or-later
// A queue held by a socket of its own, as another process would hold it: the
// "someone else's queue" of the endpoint and queue-block tests, and the
// binding of the test tools (queue_holder, accept_all).
//
//   bound_queue other(1002);                 // throws std::runtime_error if it cannot bind
//   bool free = bound_queue::is_free(1002);
//   bound_queue served(1000, bound_queue::copy_packets);   // and asks for whole packets
#pragma once

#include <cstdint>

#include "queue/netlink_socket.hpp"

namespace nfq::test {

class bound_queue {
 public:
  enum mode { bind_only, copy_packets, copy_aggregates };

  // Binds `queue` with an acknowledged BIND; throws std::runtime_error when
  // it is refused. With copy_packets it also asks for whole packets, with
  // the filter's flags (aggregates segmented by the kernel); copy_aggregates
  // takes GSO aggregates whole instead.
  explicit bound_queue(std::uint16_t queue, mode m = bind_only);

  // True when `queue` can be bound right now (and releases it again).
  static bool is_free(std::uint16_t queue);

  std::uint16_t number() const noexcept { return number_; }
  netlink_socket& socket() noexcept { return socket_; }

 private:
  std::uint16_t number_;
  netlink_socket socket_;
};

}  // namespace nfq::test
