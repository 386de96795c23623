// SPDX-License-Identifier: GPL-2.0-or-later
#include "metrics/metrics_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <prometheus/exposer.h>

#include <charconv>
#include <exception>
#include <stdexcept>

#include "control/contract.hpp"

namespace nfq {

std::string parse_metrics_address(std::string_view value) {
  const auto bad = [value] {
    return std::invalid_argument(contract::error::bad_metrics_address(value));
  };
  const std::size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) throw bad();
  std::string host(value.substr(0, colon));
  const std::string_view port = value.substr(colon + 1);

  unsigned int number = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number == 0 ||
      number > 65535) {
    throw bad();
  }
  // Debian's civetweb is built without IPv6: only IPv4 addresses can be served.
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) != 1) throw bad();
  return std::string(value);
}

metrics_server::metrics_server(const std::string& address) {
  try {
    // prometheus-cpp's two serving threads: one client that holds its
    // connection open does not stop the scrapes.
    exposer_ = std::make_unique<prometheus::Exposer>(address, 2);
  } catch (const std::exception& error) {
    throw std::runtime_error(contract::error::metrics_bind_failed(address, error.what()));
  }
}

metrics_server::~metrics_server() = default;

void metrics_server::serve(std::shared_ptr<prometheus::Collectable> metrics) {
  served_ = std::move(metrics);
  exposer_->RegisterCollectable(served_);
}

}  // namespace nfq
