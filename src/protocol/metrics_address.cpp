// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/metrics_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <string>

namespace nfq::protocol {

bool is_metrics_address(std::string_view value) {
  // The last colon splits host from port, so "::1:9464" gives the host "::1", which inet_pton
  // refuses for AF_INET.
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string host(value.substr(0, colon));
  const std::string_view port = value.substr(colon + 1);
  unsigned int number = 0;
  // Parsing stops at the first non-digit, so "80x" leaves `end` short of the port's end and is
  // refused.
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 ||
      number > 65535)
    return false;
  in_addr v4{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

}  // namespace nfq::protocol
