// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/packet_layers.hpp"

#include <tins/ip.h>
#include <tins/ip_address.h>
#include <tins/ipv6.h>
#include <tins/ipv6_address.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace nfq {

// Turns parsed packets and followed TCP streams into a transport layer, endpoint text or a
// fixed-size key. Text for streams, keys and datagrams goes through one formatter, so a connection
// reads the same whichever form it comes from. stream_key_of and the key overload of
// stream_identifier mirror each other: both copy raw address bytes, and the key's ipv6 flag says
// which layout they have. No state is kept here.
Tins::PDU* find_transport_layer(Tins::PDU* pdu) {
  while (pdu != nullptr) {
    if (pdu->pdu_type() == Tins::PDU::TCP || pdu->pdu_type() == Tins::PDU::UDP) return pdu;
    pdu = pdu->inner_pdu();
  }
  return nullptr;
}

namespace {
template <typename Address>
std::string endpoint_text(const Address& address, std::uint16_t port) {
  // No brackets are put round an IPv6 address: ::1 with port 80 reads "::1:80", so the port is
  // what follows the last colon.
  std::ostringstream out;
  out << address << ':' << port;
  return out.str();
}
}  // namespace

std::string client_endpoint(const Tins::TCPIP::Stream& stream) {
  return stream.is_v6() ? endpoint_text(stream.client_addr_v6(), stream.client_port())
                        : endpoint_text(stream.client_addr_v4(), stream.client_port());
}

std::string server_endpoint(const Tins::TCPIP::Stream& stream) {
  return stream.is_v6() ? endpoint_text(stream.server_addr_v6(), stream.server_port())
                        : endpoint_text(stream.server_addr_v4(), stream.server_port());
}

std::string stream_identifier(const Tins::TCPIP::Stream& stream) {
  return client_endpoint(stream) + " - " + server_endpoint(stream);
}

stream_key stream_key_of(const Tins::TCPIP::Stream& stream) {
  stream_key key;
  key.ipv6 = stream.is_v6();
  if (key.ipv6) {
    const Tins::IPv6Address client = stream.client_addr_v6();
    const Tins::IPv6Address server = stream.server_addr_v6();
    // std::copy checks no bound: the key's arrays must have room for the 16 bytes of an IPv6
    // address.
    std::copy(client.begin(), client.end(), key.client_addr.begin());
    std::copy(server.begin(), server.end(), key.server_addr.begin());
  } else {
    // IPv4Address converts to (and from) the address in network byte order.
    const auto client = static_cast<std::uint32_t>(stream.client_addr_v4());
    const auto server = static_cast<std::uint32_t>(stream.server_addr_v4());
    std::memcpy(key.client_addr.data(), &client, 4);
    std::memcpy(key.server_addr.data(), &server, 4);
  }
  key.client_port = stream.client_port();
  key.server_port = stream.server_port();
  return key;
}

std::string stream_identifier(const stream_key& key) {
  if (key.ipv6) {
    return endpoint_text(Tins::IPv6Address(key.client_addr.data()), key.client_port) + " - " +
           endpoint_text(Tins::IPv6Address(key.server_addr.data()), key.server_port);
  }
  std::uint32_t client = 0;
  std::uint32_t server = 0;
  // Copied rather than read through a cast pointer, as a byte array need not be aligned for a
  // 32-bit read.
  std::memcpy(&client, key.client_addr.data(), 4);
  std::memcpy(&server, key.server_addr.data(), 4);
  return endpoint_text(Tins::IPv4Address(client), key.client_port) + " - " +
         endpoint_text(Tins::IPv4Address(server), key.server_port);
}

std::string datagram_endpoints(const Tins::PDU& network, const Tins::UDP& udp) {
  if (network.pdu_type() == Tins::PDU::IP) {
    const auto& ip = static_cast<const Tins::IP&>(network);
    return endpoint_text(ip.src_addr(), udp.sport()) + " - " + endpoint_text(ip.dst_addr(), udp.dport());
  }
  // Whatever is not IPv4 is taken to be IPv6 and the cast checks nothing, so the caller must pass
  // one of the two.
  const auto& ip = static_cast<const Tins::IPv6&>(network);
  return endpoint_text(ip.src_addr(), udp.sport()) + " - " + endpoint_text(ip.dst_addr(), udp.dport());
}

}  // namespace nfq
