// SPDX-License-Identifier: GPL-2.0-or-later
// The key of one TCP connection, for every table that keys connections:
// the tracker's connections and the cut table (by their endpoints) and the
// matcher's streams (by their endpoints and who is the client). Both
// endpoints in a fixed order, the lower address and port first, in network
// byte order (an IPv4 address in the first 4 bytes), so that segments of
// either direction give the same key; `client_is_low` says which endpoint
// is the client. Compact and compared as its fields; its text
// ("<client>:<port> - <server>:<port>", packet/ground/packet_layers.hpp) is made
// only when a line is written. A plain value, used on any thread.
//
//   const flow_key endpoints = key_of(packet, at).key;     // client_is_low false
//   const flow_key stream = endpoints.with_client(true);   // the low endpoint is the client
//   matcher.forget(stream.swapped());                      // the other reading of the roles
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace nfq {

struct flow_key {
  using address = std::array<std::uint8_t, 16>;

  address low_addr{};
  address high_addr{};
  std::uint16_t low_port = 0;
  std::uint16_t high_port = 0;
  bool ipv6 = false;
  bool client_is_low = false;

  bool operator==(const flow_key&) const = default;

  // The key of the connection from `client` to `server`.
  static flow_key between(const address& client, std::uint16_t client_port, const address& server,
                          std::uint16_t server_port, bool ipv6);

  // The same endpoints with the client at the low endpoint (`low`) or the high one.
  flow_key with_client(bool low) const {
    flow_key out = *this;
    out.client_is_low = low;
    return out;
  }
  // The same endpoints with the roles the other way round.
  flow_key swapped() const { return with_client(!client_is_low); }

  const address& client_addr() const { return client_is_low ? low_addr : high_addr; }
  const address& server_addr() const { return client_is_low ? high_addr : low_addr; }
  std::uint16_t client_port() const { return client_is_low ? low_port : high_port; }
  std::uint16_t server_port() const { return client_is_low ? high_port : low_port; }
};

struct flow_key_hash {
  std::size_t operator()(const flow_key& key) const noexcept;
};

}  // namespace nfq
