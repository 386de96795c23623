// SPDX-License-Identifier: GPL-2.0-or-later
// A netfilter netlink socket with one owner.
//
// Opened and bound by the constructor, closed by the destructor; move-only.
// Failures throw netlink_error, which carries errno and whose message is the
// name of the call that failed. Used by one thread at a time, but for
// sends, which a verdict sender thread makes while the worker receives (the
// kernel takes sends and receives on one socket from different threads).
//
//   netlink_socket socket;                       // NETLINK_NETFILTER, bound, port id chosen
//   socket.send(msg);                            // a whole netlink message
//   std::size_t n = socket.receive(buf.data(), buf.size());
//   std::size_t k = socket.receive_batch(msgs, 64);  // what is queued, waiting only for the first
#pragma once

#include <libmnl/libmnl.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <system_error>

namespace nfq {

// A failed socket call: code() is the errno value, what() the call's name.
class netlink_error : public std::system_error {
 public:
  netlink_error(int error, const char* call)
      : std::system_error(error, std::generic_category(), call), call_(call) {}
  const char* what() const noexcept override { return call_; }

 private:
  const char* call_;
};

class netlink_socket {
 public:
  // Opens a NETLINK_NETFILTER socket and binds it to a port id of its own.
  netlink_socket();
  ~netlink_socket() noexcept;
  netlink_socket(netlink_socket&& other) noexcept;
  netlink_socket& operator=(netlink_socket&& other) noexcept;
  netlink_socket(const netlink_socket&) = delete;
  netlink_socket& operator=(const netlink_socket&) = delete;

  std::uint32_t portid() const noexcept { return portid_; }
  int fd() const noexcept;
  // True when a message waits to be received (nothing is taken).
  bool has_waiting() const noexcept;

  // Sets an integer option at level SOL_NETLINK.
  void set_option(int option, int value);
  // Asks for a receive buffer of `bytes` (SO_RCVBUFFORCE, or SO_RCVBUF
  // within the system's limit when forcing is not allowed); returns the size
  // the kernel took, as the caller counts it (half of what getsockopt shows).
  int raise_receive_buffer(int bytes);
  void send(const nlmsghdr* msg);
  // Sends `length` bytes of concatenated netlink messages in one datagram.
  void send(const void* messages, std::size_t length);
  // Receives one datagram into `buf`; returns its length.
  std::size_t receive(void* buf, std::size_t size);
  // Receives up to `count` datagrams, one into each of `msgs` (recvmmsg with
  // MSG_WAITFORONE: blocks for the first only; without `wait` it blocks
  // not at all, and returns 0 when nothing is queued); returns how many
  // arrived and sets each one's msg_len. A truncated datagram throws ENOSPC.
  std::size_t receive_batch(mmsghdr* msgs, unsigned count, bool wait = true);

 private:
  mnl_socket* socket_ = nullptr;
  std::uint32_t portid_ = 0;
};

}  // namespace nfq
