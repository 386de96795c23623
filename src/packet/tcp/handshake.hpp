// SPDX-License-Identifier: GPL-2.0-or-later
// The handshake of a TCP connection as the filter saw it: what the SYN and
// the SYN-ACK offered (sequence number, window, scale, timestamp), taken in
// one place for a new connection, a half-open one and one that reuses the
// endpoints of an established one; and the state both ends start from once
// it completes. Owned by the connection's entry in the tracker of one queue.
//
//   h.take_syn(read_syn(syn));
//   h.syn_seen = true;
//   h.take_synack(read_syn(synack));
//   if (h.complete()) h.agree(client_end, server_end);
#pragma once

#include <tins/tcp.h>

#include <cstdint>
#include <optional>

#include "packet/tcp/tcp_end.hpp"

namespace nfq {

// What one end offered on its SYN or SYN-ACK.
struct syn_fields {
  std::uint32_t isn = 0;
  std::uint16_t window = 0;            // unscaled, as a SYN's always is
  std::uint8_t shift = NO_SCALE;       // the window scale offered
  std::optional<std::uint32_t> tsval;  // its timestamp option's TSval
};

// The fields of a SYN or a SYN-ACK.
syn_fields read_syn(const Tins::TCP& tcp);

struct handshake {
  syn_fields client;  // from the SYN
  syn_fields server;  // from the SYN-ACK
  bool syn_seen = false;
  bool synack_seen = false;
  std::uint16_t syn_data = 0;  // bytes on the SYN, matched as the client's first

  // A SYN of a new attempt: the client's offer, whose answer is still to come.
  void take_syn(const syn_fields& syn) {
    client = syn;
    synack_seen = false;
    syn_data = 0;
  }
  // The server's answer.
  void take_synack(const syn_fields& synack) {
    server = synack;
    synack_seen = true;
  }
  // Both the SYN and a SYN-ACK answering it were seen: the SYN's sender is
  // the client, and both ends' offers are known.
  bool complete() const { return syn_seen && synack_seen; }
  // The windows, scales and timestamp checks the ends start with after a
  // complete handshake: scaled only when both offered a scale, timestamps
  // checked when both offered them (RFC 7323), each receiver starting from
  // the one on its peer's SYN.
  void agree(tcp_end& client_end, tcp_end& server_end) const;
};

}  // namespace nfq
