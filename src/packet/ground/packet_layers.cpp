// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/ground/packet_layers.hpp"

#include <arpa/inet.h>
#include <tins/ip.h>
#include <tins/ip_address.h>
#include <tins/ipv6.h>
#include <tins/ipv6_address.h>

#include <array>
#include <sstream>

namespace nfq {

// Finds the TCP or UDP layer of a parsed packet and renders connections and datagrams as text. A
// connection's addresses come as raw 16-byte arrays from its key, a datagram's from its parsed
// headers, so the two take separate formatters. Both put a bare colon between address and port,
// without brackets for IPv6.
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
  std::ostringstream out;
  out << address << ':' << port;
  return out.str();
}

// For IPv4 only the first four of the 16 bytes are read, so the address must sit at the front of
// the array.
std::string address_text(const std::array<std::uint8_t, 16>& address, bool ipv6) {
  if (ipv6) return Tins::IPv6Address(address.data()).to_string();
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, address.data(), text, sizeof text);
  return text;
}
}  // namespace

std::string stream_identifier(const flow_key& key) {
  const auto end_text = [&key](const flow_key::address& address, std::uint16_t port) {
    return address_text(address, key.ipv6) + ':' + std::to_string(port);
  };
  return end_text(key.client_addr(), key.client_port()) + " - " +
         end_text(key.server_addr(), key.server_port());
}

std::string datagram_endpoints(const Tins::PDU& network, const Tins::UDP& udp) {
  if (network.pdu_type() == Tins::PDU::IP) {
    const auto& ip = static_cast<const Tins::IP&>(network);
    return endpoint_text(ip.src_addr(), udp.sport()) + " - " +
           endpoint_text(ip.dst_addr(), udp.dport());
  }
  // Whatever is not IPv4 is cast to IPv6 unchecked: callers must pass one of these two layers.
  const auto& ip = static_cast<const Tins::IPv6&>(network);
  return endpoint_text(ip.src_addr(), udp.sport()) + " - " +
         endpoint_text(ip.dst_addr(), udp.dport());
}

}  // namespace nfq
