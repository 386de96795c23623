// SPDX-License-Identifier: GPL-2.0-or-later
// Everything one queue's worker owns besides its endpoint: the matcher, and
// the packet handler (with its TCP tracker) that uses it.
//
// Made on the main thread by the queue block's handler factory, then used
// only by the worker:
//
//   block.start([&](queue_endpoint& e) {
//     return std::make_unique<queue_context>(e, std::make_unique<hyperscan_matcher>(active));
//   });
#pragma once

#include <memory>

#include "control/counters.hpp"
#include "matching/matcher.hpp"
#include "packet/packet_handler.hpp"
#include "queue/queue_endpoint.hpp"

namespace nfq {

class alignas(64) queue_context final : public message_handler {
 public:
  queue_context(queue_endpoint& endpoint, std::unique_ptr<nfq::matcher> m)
      : matcher_(std::move(m)), handler_(endpoint, *matcher_, counters_) {
    matcher_->count_into(counters_);
  }
  queue_context(const queue_context&) = delete;
  queue_context& operator=(const queue_context&) = delete;

  void begin_batch() override { handler_.begin_batch(); }
  int handle(const nlmsghdr* msg) override { return handler_.handle(msg); }
  void idle() override { handler_.idle(); }
  void end_batch() override { handler_.end_batch(); }
  packet_handler& handler() noexcept { return handler_; }
  nfq::matcher& matcher() noexcept { return *matcher_; }
  const queue_counters& counters() const noexcept { return counters_; }

 private:
  queue_counters counters_;                // declared first: the handler counts into it
  std::unique_ptr<nfq::matcher> matcher_;  // declared before the handler, which uses it
  packet_handler handler_;
};

}  // namespace nfq
