// SPDX-License-Identifier: GPL-2.0-or-later
// Helpers over parsed packets and followed TCP streams, used by the packet
// handler and the stream handlers on a worker thread.
//
//   const Tins::PDU* l4 = find_transport_layer(&ip);       // outermost TCP or UDP layer
//   std::string id = stream_identifier(stream);             // "10.0.0.1:5000 - 10.0.0.2:80"
//   stream_key key = stream_key_of(stream);                 // the same, as bytes
#pragma once

#include <tins/pdu.h>
#include <tins/udp.h>
#include <tins/tcp_ip/stream.h>

#include <string>

#include "matching/matcher.hpp"

namespace nfq {

// The first TCP or UDP layer from `pdu` inward, or null.
Tins::PDU* find_transport_layer(Tins::PDU* pdu);

std::string client_endpoint(const Tins::TCPIP::Stream& stream);
std::string server_endpoint(const Tins::TCPIP::Stream& stream);
// "<client address>:<port> - <server address>:<port>"
std::string stream_identifier(const Tins::TCPIP::Stream& stream);
// The same text for a stream's key.
std::string stream_identifier(const stream_key& key);
// The matcher's key of a followed stream.
stream_key stream_key_of(const Tins::TCPIP::Stream& stream);

// "<source address>:<port> - <destination address>:<port>" of a datagram,
// given its network layer and its UDP layer.
std::string datagram_endpoints(const Tins::PDU& network, const Tins::UDP& udp);

}  // namespace nfq
