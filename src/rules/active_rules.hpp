// SPDX-License-Identifier: GPL-2.0-or-later
// The active rule set: published by the main thread, followed by every worker.
//
// The main thread replaces the rule set under a mutex and then bumps a
// generation number. Each worker keeps a view with its own copy of the
// shared_ptr and the generation it was taken at; per packet it only reads the
// generation (one atomic load, no write to a shared cache line) and takes the
// mutex only when the number has moved on.
//
//   active_rules active(std::make_shared<const rule_set>(true));   // main thread
//   active.publish(std::make_shared<const rule_set>(tokens, true));
//
//   active_rules::view rules(active);                               // one per worker
//   const rule_set& now = rules.current();
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "control/counters.hpp"
#include "rules/rule_set.hpp"

namespace nfq {

class active_rules {
 public:
  explicit active_rules(std::shared_ptr<const rule_set> initial);
  active_rules(const active_rules&) = delete;
  active_rules& operator=(const active_rules&) = delete;

  // Makes `next` the active rule set; workers pick it up with their next packet.
  void publish(std::shared_ptr<const rule_set> next);
  // Builds a rule set from `tokens` in the mode of the active one and
  // publishes it; throws (and keeps the active one) when it does not build.
  // A direction whose rules are unchanged keeps the active one's database.
  // Counts the reload as done or failed and times the build.
  void replace(const std::vector<std::string>& tokens);
  // A copy of the handle to the active rule set.
  std::shared_ptr<const rule_set> get() const;

  // What the metrics endpoint shows; readable from any thread.
  // The active rule set's version: 1 at start, one more per publish.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  std::uint64_t reloads_done() const noexcept { return reloads_done_.get(); }
  std::uint64_t reloads_failed() const noexcept { return reloads_failed_.get(); }
  // Seconds the last rule set built by `replace` took to compile (0 before the first).
  double last_compile_seconds() const noexcept {
    return last_compile_seconds_.load(std::memory_order_relaxed);
  }

  // One worker's copy of the active rule set; used by that worker only.
  class view {
   public:
    explicit view(const active_rules& source);

    // The active rule set, refreshed if it was replaced since the last call.
    const std::shared_ptr<const rule_set>& current() {
      if (source_->generation_.load(std::memory_order_acquire) != generation_) refresh();
      return rules_;
    }

   private:
    void refresh();

    const active_rules* source_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<const rule_set> rules_;
  };

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const rule_set> rules_;     // guarded by mutex_
  std::atomic<std::uint64_t> generation_{1};  // written under mutex_
  // Written by the thread that calls `replace` (the main thread).
  counter reloads_done_;
  counter reloads_failed_;
  std::atomic<double> last_compile_seconds_{0.0};
};

}  // namespace nfq
