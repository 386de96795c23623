#include "queue/netlink_socket.hpp"

#include <linux/netlink.h>

#include <cerrno>
#include <utility>

#include "control/contract.hpp"

namespace nfq {

netlink_socket::netlink_socket() : socket_(mnl_socket_open(NETLINK_NETFILTER)) {
  if (socket_ == nullptr) throw netlink_error(errno, contract::error::socket_open);
  if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    const int error = errno;
    mnl_socket_close(std::exchange(socket_, nullptr));
    throw netlink_error(error, contract::error::socket_bind);
  }
  portid_ = mnl_socket_get_portid(socket_);
}

netlink_socket::~netlink_socket() noexcept {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

netlink_socket::netlink_socket(netlink_socket&& other) noexcept
    : socket_(std::exchange(other.socket_, nullptr)), portid_(std::exchange(other.portid_, 0)) {}

netlink_socket& netlink_socket::operator=(netlink_socket&& other) noexcept {
  if (this != &other) {
    if (socket_ != nullptr) mnl_socket_close(socket_);
    socket_ = std::exchange(other.socket_, nullptr);
    portid_ = std::exchange(other.portid_, 0);
  }
  return *this;
}

int netlink_socket::fd() const noexcept { return socket_ == nullptr ? -1 : mnl_socket_get_fd(socket_); }

void netlink_socket::set_option(int option, int value) {
  if (mnl_socket_setsockopt(socket_, option, &value, sizeof(value)) < 0) {
    throw netlink_error(errno, contract::error::socket_option);
  }
}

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

}  // namespace nfq
