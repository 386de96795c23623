// SPDX-License-Identifier: GPL-2.0-or-later
#include "queue/netlink_socket.hpp"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <utility>

#include "control/contract.hpp"

namespace nfq {

// Either the socket is open and bound when this returns, or it throws. A constructor that throws
// gets no destructor call, so the bind failure has to close the socket itself.
netlink_socket::netlink_socket() : socket_(mnl_socket_open(NETLINK_NETFILTER)) {
  if (socket_ == nullptr) throw netlink_error(errno, contract::error::socket_open);
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first because closing the socket may overwrite errno, and the exception should report
    // why the bind failed.
    const int error = errno;
    mnl_socket_close(std::exchange(socket_, nullptr));
    throw netlink_error(error, contract::error::socket_bind);
  }
  // Readable only after the bind: with MNL_SOCKET_AUTOPID the kernel picks the port id then.
  portid_ = mnl_socket_get_portid(socket_);
}

netlink_socket::~netlink_socket() noexcept {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

// The source is left with a null socket, so its destructor closes nothing and its fd() returns -1.
netlink_socket::netlink_socket(netlink_socket&& other) noexcept
    : socket_(std::exchange(other.socket_, nullptr)), portid_(std::exchange(other.portid_, 0)) {}

netlink_socket& netlink_socket::operator=(netlink_socket&& other) noexcept {
  // Without this test a self-move would close the socket and then keep the closed handle.
  if (this != &other) {
    if (socket_ != nullptr) mnl_socket_close(socket_);
    socket_ = std::exchange(other.socket_, nullptr);
    portid_ = std::exchange(other.portid_, 0);
  }
  return *this;
}

int netlink_socket::fd() const noexcept {
  return socket_ == nullptr ? -1 : mnl_socket_get_fd(socket_);
}

// MSG_PEEK leaves the datagram queued for the next receive, and MSG_DONTWAIT keeps the call from
// blocking. An empty queue and an error both give false.
bool netlink_socket::has_waiting() const noexcept {
  char byte = 0;
  return recv(fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT | MSG_TRUNC) > 0;
}

void netlink_socket::set_option(int option, int value) {
  if (mnl_socket_setsockopt(socket_, option, &value, sizeof(value)) < 0) {
    throw netlink_error(errno, contract::error::socket_option);
  }
}

// SO_RCVBUFFORCE can exceed the system's limit but needs CAP_NET_ADMIN; without it the plain
// option is tried, which the kernel silently caps. The size is therefore read back, and the result
// may be smaller than `bytes`.
int netlink_socket::raise_receive_buffer(int bytes) {
  const int fd = this->fd();
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) < 0 &&
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) < 0) {
    throw netlink_error(errno, contract::error::socket_option);
  }
  int taken = 0;
  socklen_t length = sizeof(taken);
  if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &taken, &length) < 0) {
    throw netlink_error(errno, contract::error::socket_option);
  }
  // The kernel doubles the value asked for, to cover its bookkeeping.
  return taken / 2;
}

void netlink_socket::send(const void* messages, std::size_t length) {
  if (mnl_socket_sendto(socket_, messages, length) < 0) {
    throw netlink_error(errno, contract::error::socket_send);
  }
}

// For a single message, whose header already holds its full length; the other overload takes the
// length from the caller and can carry several messages in one buffer.
void netlink_socket::send(const nlmsghdr* msg) {
  if (mnl_socket_sendto(socket_, msg, msg->nlmsg_len) < 0) {
    throw netlink_error(errno, contract::error::socket_send);
  }
}

std::size_t netlink_socket::receive(void* buf, std::size_t size) {
  const ssize_t n = mnl_socket_recvfrom(socket_, buf, size);
  if (n < 0) throw netlink_error(errno, contract::error::socket_receive);
  return static_cast<std::size_t>(n);
}

// Returns how many entries of `msgs` were filled, from the front. The caller sets up the buffers
// beforehand, and the kernel writes each entry's length and flags.
std::size_t netlink_socket::receive_batch(mmsghdr* msgs, unsigned count, bool wait) {
  int n = 0;
  do {
    // MSG_WAITFORONE blocks until one datagram is there, then takes what else is queued, up to
    // `count`, without waiting for more. A signal's interruption restarts the call.
    n = recvmmsg(fd(), msgs, count, wait ? MSG_WAITFORONE : MSG_DONTWAIT, nullptr);
  } while (n < 0 && errno == EINTR);
  // An empty queue is a normal result only when the caller chose not to wait; with `wait` set the
  // same errno is thrown as an error.
  if (n < 0 && !wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (n < 0) throw netlink_error(errno, contract::error::socket_receive);
  for (int i = 0; i < n; ++i) {
    // As mnl_socket_recvfrom: a datagram cut short by the buffer is unusable.
    if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0) {
      // One cut datagram fails the whole batch, even if the others arrived complete. recvmmsg
      // reports the cut only in the flags, so errno holds nothing useful and ENOSPC is given
      // explicitly.
      throw netlink_error(ENOSPC, contract::error::socket_receive);
    }
  }
  return static_cast<std::size_t>(n);
}

}  // namespace nfq
