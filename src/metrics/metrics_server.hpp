// SPDX-License-Identifier: GPL-2.0-or-later
// The HTTP endpoint that serves the metrics on /metrics (prometheus-cpp's
// exposer, on its own threads).
//
// Only made when METRICS_ADDR is set: without it nothing listens. The address
// is bound when the server is made, so that a bad one fails start-up; what it
// serves is registered once the queues run.
//
//   metrics_server server(parse_metrics_address("127.0.0.1:9100"));   // throws if it cannot bind
//   server.serve(std::make_shared<filter_metrics>(active, queues));
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace prometheus {
class Collectable;
class Exposer;
}  // namespace prometheus

namespace nfq {

// Checks METRICS_ADDR's HOST:PORT: an IPv4 address (0.0.0.0 for every
// address), then a port from 1 to 65535. Returns it as the server takes it;
// throws std::invalid_argument (contract::error::bad_metrics_address).
std::string parse_metrics_address(std::string_view value);

class metrics_server {
 public:
  // Listens on `address` (from parse_metrics_address); throws std::runtime_error
  // (contract::error::metrics_bind_failed) when it cannot.
  explicit metrics_server(const std::string& address);
  ~metrics_server();
  metrics_server(const metrics_server&) = delete;
  metrics_server& operator=(const metrics_server&) = delete;

  // Serves `metrics` on /metrics; the server keeps it alive.
  void serve(std::shared_ptr<prometheus::Collectable> metrics);

 private:
  std::unique_ptr<prometheus::Exposer> exposer_;
  std::shared_ptr<prometheus::Collectable> served_;  // the exposer only holds a weak_ptr
};

}  // namespace nfq
