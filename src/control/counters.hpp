// SPDX-License-Identifier: GPL-2.0-or-later
// Per-queue counters: written by the queue's worker, read by anyone (the
// metrics endpoint, tests).
//
// Each counter has one writer, so an increment is a relaxed load and store
// of its own value: no lock prefix and no cache line shared with another
// worker (each queue's block is aligned to its own lines). Readers see every
// value eventually, never a torn one. Which counters a queue has, and the
// metrics they are exported as, is one list: control/queue_counters.inc.
//
//   queue_counters& c = context.counters();
//   c.packets_received.add();
//   std::uint64_t n = c.packets_received.get();   // from any thread
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nfq {

class counter {
 public:
  void add(std::uint64_t n = 1) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class gauge {
 public:
  void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  void add(std::int64_t n) noexcept {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::int64_t get() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Everything one queue counts: the fields and their exported names are
// declared once, in control/queue_counters.inc.
struct alignas(64) queue_counters {
#define COUNTER(field, name, help) counter field;
#define GAUGE(field, name, help) gauge field;
#define FAMILY(family, name, label, help)
#define SERIES(family, field, value) counter field;
#include "control/queue_counters.inc"
};

// Blocks per rule of one queue: one counter per rule of the rule set the
// worker follows, indexed by side (0 client, 1 server) and match id.
//
// The worker calls `follow` when it takes up a new rule set (a rule kept
// keeps its count) and `add` per block, without a lock: the table pointer
// changes only in `follow`, under the mutex that readers hold while they
// visit. Tokens named twice share one count in `visit`.
//
//   blocks.follow({"1C61"}, {"1S62"});   // worker, on a new rule set
//   blocks.add(0, 0);                    // worker, client rule 0 matched
//   blocks.visit([](std::string_view token, std::uint64_t n) { ... });   // any thread
class rule_counters {
 public:
  void follow(std::vector<std::string> client, std::vector<std::string> server) {
    auto next = std::make_unique<table>();
    next->client_rules = client.size();
    next->tokens = std::move(client);
    next->tokens.insert(next->tokens.end(), std::make_move_iterator(server.begin()),
                        std::make_move_iterator(server.end()));
    next->counts = std::make_unique<counter[]>(next->tokens.size());
    if (table_ != nullptr) {
      std::unordered_map<std::string_view, std::uint64_t> kept;
      for (std::size_t i = 0; i < table_->tokens.size(); ++i) {
        const std::uint64_t n = table_->counts[i].get();
        if (n != 0) kept[table_->tokens[i]] += n;
      }
      // A token named twice carries its count over once, to its first id.
      for (std::size_t j = 0; j < next->tokens.size() && !kept.empty(); ++j) {
        const auto found = kept.find(next->tokens[j]);
        if (found == kept.end()) continue;
        next->counts[j].add(found->second);
        kept.erase(found);
      }
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    table_.swap(next);
    // The old table goes here, outside the lock.
  }

  // A match id beyond the followed rules (a rule set `follow` was not told
  // of) is not counted.
  void add(std::size_t side, unsigned int id) noexcept {
    if (table_ == nullptr) return;
    const std::size_t at = side == 0 ? id : table_->client_rules + id;
    if ((side == 0 && id >= table_->client_rules) || at >= table_->tokens.size()) return;
    table_->counts[at].add();
  }

  // Counts carried from another process following the same rules, by the
  // rule's place (client rules, then server rules); a place beyond them is
  // not counted.
  void add_at(std::size_t at, std::uint64_t n) noexcept {
    if (table_ != nullptr && at < table_->tokens.size()) table_->counts[at].add(n);
  }
  // Each rule's count by its place, on the worker (the table's writer).
  template <typename Visitor>
  void visit_places(Visitor&& f) const {
    if (table_ == nullptr) return;
    for (std::size_t i = 0; i < table_->tokens.size(); ++i) f(i, table_->counts[i].get());
  }

  template <typename Visitor>
  void visit(Visitor&& f) const {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (table_ == nullptr) return;
    for (std::size_t i = 0; i < table_->tokens.size(); ++i) {
      f(std::string_view(table_->tokens[i]), table_->counts[i].get());
    }
  }

 private:
  struct table {
    std::vector<std::string> tokens;  // client rules, then server rules
    std::size_t client_rules = 0;
    std::unique_ptr<counter[]> counts;
  };
  mutable std::mutex mutex_;      // held by `follow` to swap and by `visit`
  std::unique_ptr<table> table_;  // written only by the worker
};

}  // namespace nfq
