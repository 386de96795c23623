// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/raw_sender.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "packet/ip/ip_header.hpp"

namespace nfq {

// Opens one raw socket per IP family and sends ready-made packets through the one that matches the
// packet's version field. A socket that failed to open stays negative, which send tests before use
// and the destructor before closing.
raw_sender::raw_sender() noexcept
    : v4_(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)),
      v6_(::socket(AF_INET6, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW)) {}

raw_sender::~raw_sender() {
  if (v4_ >= 0) ::close(v4_);
  if (v6_ >= 0) ::close(v6_);
}

bool raw_sender::send(const std::uint8_t* packet, std::size_t length,
                      std::uint32_t scope) noexcept {
  // The length is tested first, so that the version is read only from a packet long enough for
  // that header.
  if (length >= ip::IPV4_HEADER && ip::version(packet) == 4 && v4_ >= 0) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The destination address stands at byte 16 of an IPv4 header, and at byte 24 of an IPv6 one.
    std::memcpy(&to.sin_addr, packet + 16, 4);
    return ::sendto(v4_, packet, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(length);
  }
  if (length >= ip::IPV6_HEADER && ip::version(packet) == 6 && v6_ >= 0) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    std::memcpy(&to.sin6_addr, packet + 24, 16);
    to.sin6_scope_id = scope;  // the kernel heeds it only where the address needs one
    return ::sendto(v6_, packet, length, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(length);
  }
  return false;
}

}  // namespace nfq
