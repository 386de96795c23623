// SPDX-License-Identifier: GPL-2.0-or-later
// Which side of a connection sent the data: the client (the side that opened
// it; token letter 'C') or the server ('S'). A datagram counts as client data.
//
//   direction_name(direction::server)   // "server"
#pragma once

#include <cstdint>
#include <string_view>

namespace nfq::protocol {

enum class direction : std::uint8_t { client = 0, server = 1 };

constexpr std::string_view direction_name(direction d) noexcept {
  return d == direction::client ? "client" : "server";
}

}  // namespace nfq::protocol
