// SPDX-License-Identifier: GPL-2.0-or-later
// Packets for the handler's unit tests: a libtins packet as the bytes the
// kernel would queue, and a stand-in for the raw sockets that keeps what the
// handler sends of its own (a cut that cannot replace the packet it cuts).
//
//   Tins::IP ip("198.18.0.2", "198.18.0.1");
//   ip /= Tins::UDP(5000, 4000) / Tins::RawPDU("data");
//   packet_message(1000, 1, bytes_of(ip));
//   s.sender = &sent;                             // sent_packets sent;
#pragma once

#include <tins/pdu.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "packet/packet_handler.hpp"
#include "packet/raw_sender.hpp"

namespace nfq::test {

inline std::string bytes_of(Tins::PDU& pdu) {
  const Tins::PDU::serialization_type b = pdu.serialize();
  return std::string(b.begin(), b.end());
}

class sent_packets final : public packet_sender {
 public:
  bool send(const std::uint8_t* packet, std::size_t length, std::uint32_t scope) noexcept override {
    packets.emplace_back(reinterpret_cast<const char*>(packet), length);
    scopes.push_back(scope);
    return true;
  }
  std::vector<std::string> packets;
  std::vector<std::uint32_t> scopes;
};

// The handler's settings from the environment, its own packets kept by
// `sent` instead of leaving by raw sockets (unit tests send nothing).
inline packet_handler::settings sending_to(sent_packets& sent) {
  packet_handler::settings s = packet_handler::settings::from_env();
  s.sender = &sent;
  return s;
}

}  // namespace nfq::test
