// SPDX-License-Identifier: GPL-2.0-or-later
#include "rules/active_rules.hpp"

#include <chrono>
#include <utility>

namespace nfq {

active_rules::active_rules(std::shared_ptr<const rule_set> initial) : rules_(std::move(initial)) {}

void active_rules::publish(std::shared_ptr<const rule_set> next) {
  std::shared_ptr<const rule_set> old;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    old = std::exchange(rules_, std::move(next));
    generation_.fetch_add(1, std::memory_order_release);
  }
  // `old` goes here, outside the lock: freeing its databases takes a while.
}

void active_rules::replace(const std::vector<std::string>& tokens) {
  const std::shared_ptr<const rule_set> active = get();
  const bool stream = active == nullptr || active->stream_mode();
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<const rule_set> next;
  try {
    // Directions whose rules did not change keep their database, so that
    // open streams carry on with it.
    next = std::make_shared<const rule_set>(tokens, stream, active.get());
  } catch (...) {
    reloads_failed_.add();
    throw;
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
  last_compile_seconds_.store(took.count(), std::memory_order_relaxed);
  publish(std::move(next));
  reloads_done_.add();
}

std::shared_ptr<const rule_set> active_rules::get() const {
  const std::lock_guard<std::mutex> lock(mutex_);
  return rules_;
}

active_rules::view::view(const active_rules& source) : source_(&source) { refresh(); }

void active_rules::view::refresh() {
  std::shared_ptr<const rule_set> next;
  {
    const std::lock_guard<std::mutex> lock(source_->mutex_);
    next = source_->rules_;
    generation_ = source_->generation_.load(std::memory_order_relaxed);
  }
  // The copy held until now may be the last one: it goes outside the lock.
  rules_.swap(next);
}

}  // namespace nfq
