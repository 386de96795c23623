// SPDX-License-Identifier: GPL-2.0-or-later
#include "matching/flow_key.hpp"

#include <tuple>

namespace nfq {

flow_key flow_key::between(const address& client, std::uint16_t client_port, const address& server,
                           std::uint16_t server_port, bool ipv6) {
  flow_key out;
  out.ipv6 = ipv6;
  // Ports decide only between equal addresses; for identical endpoints the flag is false.
  out.client_is_low = std::tie(client, client_port) < std::tie(server, server_port);
  out.low_addr = out.client_is_low ? client : server;
  out.high_addr = out.client_is_low ? server : client;
  out.low_port = out.client_is_low ? client_port : server_port;
  out.high_port = out.client_is_low ? server_port : client_port;
  return out;
}

std::size_t flow_key_hash::operator()(const flow_key& key) const noexcept {
  // FNV-1a over the key's fields.
  std::uint64_t h = 1469598103934665603ULL;
  const auto mix = [&h](const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  };
  // For IPv4 only the first four address bytes count, so the remaining ones do not affect the
  // hash.
  const std::size_t address_bytes = key.ipv6 ? 16 : 4;
  mix(key.low_addr.data(), address_bytes);
  mix(key.high_addr.data(), address_bytes);
  // Shifts make the bytes independent of host order: port 8080 gives 0x1F, 0x90.
  const std::uint8_t rest[5] = {
      static_cast<std::uint8_t>(key.low_port >> 8), static_cast<std::uint8_t>(key.low_port),
      static_cast<std::uint8_t>(key.high_port >> 8), static_cast<std::uint8_t>(key.high_port),
      static_cast<std::uint8_t>(key.client_is_low)};
  mix(rest, sizeof rest);
  return static_cast<std::size_t>(h);
}

}  // namespace nfq
