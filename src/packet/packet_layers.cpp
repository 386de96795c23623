#include "packet/packet_layers.hpp"

#include <tins/ip.h>
#include <tins/ip_address.h>
#include <tins/ipv6.h>
#include <tins/ipv6_address.h>

#include <sstream>

namespace nfq {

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

std::string datagram_endpoints(const Tins::PDU& network, const Tins::UDP& udp) {
  if (network.pdu_type() == Tins::PDU::IP) {
    const auto& ip = static_cast<const Tins::IP&>(network);
    return endpoint_text(ip.src_addr(), udp.sport()) + " - " + endpoint_text(ip.dst_addr(), udp.dport());
  }
  const auto& ip = static_cast<const Tins::IPv6&>(network);
  return endpoint_text(ip.src_addr(), udp.sport()) + " - " + endpoint_text(ip.dst_addr(), udp.dport());
}

}  // namespace nfq
