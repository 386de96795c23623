// One netfilter queue: its netlink socket, the bind handshake, the queue's
// parameters and the receive loop.
//
// Constructed on the main thread (binding and configuring the queue, or
// throwing queue_busy when another socket owns it); from then on used only by
// the worker thread that runs `run`. What is done with each message is the
// handler's business (packet/packet_handler.hpp):
//
//   queue_endpoint endpoint(1000);
//   std::thread worker([&] { endpoint.run(handler); });
#pragma once

// netinet/in.h before any linux/ header: the kernel headers then skip their own copies.
#include <netinet/in.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink_queue.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "queue/netlink_socket.hpp"

namespace nfq {

// The queue is owned by another socket.
class queue_busy : public std::runtime_error {
 public:
  queue_busy();
};

// What a worker does with each netlink message it receives.
class message_handler {
 public:
  virtual ~message_handler() = default;
  // Returns MNL_CB_OK to go on with the datagram, MNL_CB_ERROR to give it up.
  virtual int handle(const nlmsghdr* msg) = 0;
  // Called by `run` when no message came for IDLE_INTERVAL_MS, for work that
  // must not wait for the next packet (verdicts held past their time-out).
  virtual void idle() {}
};

// How long a worker waits in receive before it calls its handler's `idle`.
inline constexpr int IDLE_INTERVAL_MS = 1000;

class queue_endpoint {
 public:
  // Binds queue `number` and asks for whole packets. Throws queue_busy,
  // netlink_error, or std::runtime_error on an unexpected kernel answer.
  explicit queue_endpoint(std::uint16_t number);
  // Unbinds the queue; the socket closes with it.
  ~queue_endpoint() noexcept;
  queue_endpoint(const queue_endpoint&) = delete;
  queue_endpoint& operator=(const queue_endpoint&) = delete;

  std::uint16_t number() const noexcept { return number_; }
  std::uint32_t portid() const noexcept { return socket_.portid(); }
  std::size_t receive_buffer_size() const noexcept { return buffer_.size(); }
  netlink_socket& socket() noexcept { return socket_; }

  void send(const nlmsghdr* msg) { socket_.send(msg); }
  // Hands each message of one received datagram to `handler`; returns
  // mnl_cb_run's result (MNL_CB_OK, or MNL_CB_ERROR when the handler stopped).
  int dispatch(const void* datagram, std::size_t length, message_handler& handler);
  // The worker loop: receive, dispatch, forever (and `idle` when nothing came
  // for IDLE_INTERVAL_MS); returns only by throwing.
  [[noreturn]] void run(message_handler& handler);

 private:
  void send_command(nfqnl_msg_config_cmds command);

  std::uint16_t number_;
  netlink_socket socket_;
  // Largest packet the kernel copies (0xffff) plus room for the netlink
  // headers and attributes around it.
  std::vector<char> buffer_;
};

}  // namespace nfq
