// SPDX-License-Identifier: GPL-2.0-or-later
// The HTTP endpoint that serves the metrics on /metrics.
//
// Only made when METRICS_ADDR is set: without it nothing listens. The address
// is bound when the server is made, so that a bad one fails start-up; what it
// serves is registered once the queues run, and serving starts then.
//
// One thread of its own serves every connection without blocking on any: a
// client that sends its request slowly, never finishes it, or does not read
// the answer holds nothing but its own connection, which ends at
// METRICS_TIMEOUT; at METRICS_MAX_CONNECTIONS the oldest connection is closed
// for a new one, so that slow clients cannot keep scrapes out. Only
// "GET /metrics" is answered (200); anything else gets 400, 404 or 405, and
// every answer closes its connection. Workers are never waited for: a scrape
// reads their counters as they stand.
//
//   metrics_server server(parse_metrics_address("127.0.0.1:9100"));   // throws if it cannot bind
//   server.serve(std::make_shared<filter_metrics>(active, queues));
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace prometheus {
class Collectable;
class Counter;
class Registry;
}  // namespace prometheus

namespace nfq {

// Checks METRICS_ADDR's HOST:PORT: an IPv4 address (0.0.0.0 for every
// address), then a port from 1 to 65535. Returns it as the server takes it;
// throws std::invalid_argument (contract::error::bad_metrics_address).
std::string parse_metrics_address(std::string_view value);

// A file descriptor with one owner, closed by its destructor; move-only.
class owned_fd {
 public:
  owned_fd() = default;
  explicit owned_fd(int fd) noexcept : fd_(fd) {}
  ~owned_fd() noexcept { reset(); }
  owned_fd(owned_fd&& other) noexcept : fd_(other.release()) {}
  owned_fd& operator=(owned_fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  owned_fd(const owned_fd&) = delete;
  owned_fd& operator=(const owned_fd&) = delete;

  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor (once: the slot is emptied first).
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// The connections the serving thread holds open (metrics_server.cpp).
class metrics_connections;

class metrics_server {
 public:
  struct limits {
    // Connections open at once (METRICS_MAX_CONNECTIONS, 1 to 4096).
    std::uint32_t max_connections = 64;
    // Seconds a connection may take from its accept to the last byte of its
    // answer: request, idle and send time-out in one (METRICS_TIMEOUT, 1 to 300).
    std::uint32_t timeout_seconds = 5;
    // Bytes of a request's head; a longer one is refused with 400.
    std::size_t max_request = 8192;

    static limits from_env();
  };

  // Listens on `address` (from parse_metrics_address); throws std::runtime_error
  // (contract::error::metrics_bind_failed) when it cannot.
  explicit metrics_server(const std::string& address, limits l = limits::from_env());
  // Stops the serving thread and closes every connection.
  ~metrics_server();
  metrics_server(const metrics_server&) = delete;
  metrics_server& operator=(const metrics_server&) = delete;

  // Serves `metrics` (and the server's own counters) on /metrics from now
  // on; the server keeps it alive. Once.
  void serve(std::shared_ptr<prometheus::Collectable> metrics);

 private:
  void run();
  // Accepts every connection waiting, making room at the bound.
  void accept_waiting(metrics_connections& open);
  // Reads from, answers or closes one connection, after epoll's `events`.
  void on_event(metrics_connections& open, std::uint64_t tag, std::uint32_t events);
  // The answer to a request head, counted.
  std::string reply_to(std::string_view request);

  limits limits_;
  owned_fd listener_;
  owned_fd epoll_;
  owned_fd stop_;  // an eventfd: written once by the destructor
  std::shared_ptr<prometheus::Collectable> served_;
  std::shared_ptr<prometheus::Registry> own_;
  prometheus::Counter* scrapes_ = nullptr;
  prometheus::Counter* evicted_ = nullptr;
  prometheus::Counter* timed_out_ = nullptr;
  prometheus::Counter* refused_ = nullptr;
  std::thread thread_;
};

}  // namespace nfq
