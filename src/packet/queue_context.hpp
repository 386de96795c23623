// SPDX-License-Identifier: GPL-2.0-or-later
// Everything one queue's worker owns besides its endpoint: the matcher, and
// the packet handler (with its TCP tracker) that uses it, whose verdicts go
// out on the endpoint's socket. The one place where the packet layer meets
// the queue.
//
// Made on the main thread by the queue block's handler factory, then used
// only by the worker:
//
//   block.start([&](queue_endpoint& e) {
//     return std::make_unique<queue_context>(e, std::make_unique<hyperscan_matcher>(active));
//   });
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <utility>

#include "control/counters.hpp"
#include "matching/matcher.hpp"
#include "packet/packet_handler.hpp"
#include "queue/queue_endpoint.hpp"

namespace nfq {

class alignas(64) queue_context final : public message_handler {
 public:
  queue_context(queue_endpoint& endpoint, std::unique_ptr<nfq::matcher> m,
                packet_handler::settings s = packet_handler::settings::from_env())
      : sink_(endpoint),
        matcher_(std::move(m)),
        handler_(sink_, *matcher_, counters_, for_queue(s, endpoint)) {
    matcher_->count_into(counters_);
  }
  queue_context(const queue_context&) = delete;
  queue_context& operator=(const queue_context&) = delete;

  void begin_batch() override { handler_.begin_batch(); }
  int handle(const nlmsghdr* msg) override {
    return handler_.handle(msg) ? MNL_CB_OK : MNL_CB_ERROR;
  }
  void idle() override {
    handler_.idle();
    export_if_asked();
  }
  void end_batch() override {
    sink_.light_bytes(handler_.batch_datagram_bytes());
    export_if_asked();
  }
  // A handover to the next filter: at its next quiet point (the end of a
  // batch, or idle) the worker writes its queue's state (the matcher
  // following the active rules first), hands its connections to `part` a
  // part at a time and the rest to `done`, on its own thread. Asked from
  // any thread, once.
  using export_done = std::function<void(handover::queue_state&&, tcp_tracker::handover_count)>;
  void ask_export(export_done done, tcp_tracker::part_sink part = {}) {
    export_done_ = std::move(done);
    export_part_ = std::move(part);
    export_by_ = std::chrono::steady_clock::now() + EXPORT_DRAIN;
    export_asked_.store(true, std::memory_order_release);
  }
  // How long a worker asked to write its state first answers the packets its
  // queue still holds from before the queue rules moved: those that come
  // after its state went are dropped.
  static constexpr std::chrono::milliseconds EXPORT_DRAIN{1000};
  packet_handler& handler() noexcept { return handler_; }
  nfq::matcher& matcher() noexcept { return *matcher_; }
  const queue_counters& counters() const noexcept { return counters_; }

 private:
  // Verdicts go out on the endpoint's socket (a failed send throws netlink_error).
  class endpoint_sink final : public verdict_sink {
   public:
    explicit endpoint_sink(queue_endpoint& endpoint) : endpoint_(endpoint) {}
    void put(const nlmsghdr* verdict) override { endpoint_.send(verdict); }
    void light_bytes(std::size_t bytes) noexcept { endpoint_.light_bytes(bytes); }
    bool packets_waiting() const noexcept { return endpoint_.socket().has_waiting(); }

   private:
    queue_endpoint& endpoint_;
  };
  // The kernel passes this queue's packets uninspected when it is full.
  static packet_handler::settings for_queue(packet_handler::settings s,
                                            const queue_endpoint& endpoint) {
    s.tcp.fail_open = s.tcp.fail_open || endpoint.settings().fail_open;
    return s;
  }

  void export_if_asked() {
    if (!export_asked_.load(std::memory_order_acquire)) return;
    if (sink_.packets_waiting() && std::chrono::steady_clock::now() < export_by_) return;
    if (!export_asked_.exchange(false, std::memory_order_acquire)) return;
    matcher_->begin_batch();
    handover::queue_state state;
    const tcp_tracker::handover_count count = handler_.export_state(state, export_part_);
    export_done_(std::move(state), count);
  }

  endpoint_sink sink_;
  queue_counters counters_;                // declared first: the handler counts into it
  std::unique_ptr<nfq::matcher> matcher_;  // declared before the handler, which uses it
  packet_handler handler_;
  std::atomic<bool> export_asked_{false};
  export_done export_done_;  // both written before export_asked_ is set
  tcp_tracker::part_sink export_part_;
  std::chrono::steady_clock::time_point export_by_;
};

}  // namespace nfq
