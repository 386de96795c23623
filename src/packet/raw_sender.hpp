// SPDX-License-Identifier: GPL-2.0-or-later
// Sends whole IP packets the filter wrote itself (a cut's FIN|ACK) as packets
// of their own, through raw sockets opened at start: for the cases where a
// verdict cannot carry them in place of a queued packet (the kernel drops a
// queued IP fragment handed back as a packet that is no longer one).
//
// The packets leave from this namespace's own output path with the addresses
// they hold (IP_HDRINCL; an IPPROTO_RAW socket has it), so that the receiver
// takes them as coming from the connection's sender. Each worker owns one
// sender; nothing is shared.
//
//   raw_sender sender;                  // both sockets, or none when not permitted
//   if (!sender.send(bytes, length, ifindex)) count_the_failure();
#pragma once

#include <cstddef>
#include <cstdint>

namespace nfq {

// Where packets of the filter's own go; tests put a recorder in its place.
class packet_sender {
 public:
  // Sends the IPv4 or IPv6 packet in the first `length` bytes to the
  // destination its header names; an IPv6 destination that needs a scope
  // (link-local) takes interface `scope`. False when it could not be sent.
  virtual bool send(const std::uint8_t* packet, std::size_t length,
                    std::uint32_t scope) noexcept = 0;

 protected:
  ~packet_sender() = default;
};

class raw_sender final : public packet_sender {
 public:
  // Opens an IPv4 and an IPv6 raw socket; a family whose socket cannot be
  // opened (no CAP_NET_RAW, no IPv6) makes every send of that family fail.
  raw_sender() noexcept;
  ~raw_sender();
  raw_sender(const raw_sender&) = delete;
  raw_sender& operator=(const raw_sender&) = delete;

  bool send(const std::uint8_t* packet, std::size_t length, std::uint32_t scope) noexcept override;

 private:
  int v4_ = -1;
  int v6_ = -1;
};

}  // namespace nfq
