// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers over parsed packets, and the one text of a TCP connection, used
// by the packet handler and the TCP tracker on a worker thread.
//
//   const Tins::PDU* l4 = find_transport_layer(&ip);       // outermost TCP or UDP layer
//   std::string id = stream_identifier(key);                // "10.0.0.1:5000 - 10.0.0.2:80"
#pragma once

#include <tins/pdu.h>
#include <tins/udp.h>

#include <string>

#include "matching/matcher.hpp"

namespace nfq {

// The first TCP or UDP layer from `pdu` inward, or null.
Tins::PDU* find_transport_layer(Tins::PDU* pdu);

// "<client address>:<port> - <server address>:<port>": a connection as
// the "[+]" and block lines name it.
std::string stream_identifier(const flow_key& key);

// "<source address>:<port> - <destination address>:<port>" of a datagram,
// given its network layer and its UDP layer.
std::string datagram_endpoints(const Tins::PDU& network, const Tins::UDP& udp);

}  // namespace nfq
