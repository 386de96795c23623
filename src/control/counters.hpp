// SPDX-License-Identifier: GPL-2.0-or-later
// Per-queue counters: written by the queue's worker, read by anyone (the
// metrics endpoint, tests).
//
// Each counter has one writer, so an increment is a relaxed load and store
// of its own value: no lock prefix and no cache line shared with another
// worker (each queue's block is aligned to its own lines). Readers see every
// value eventually, never a torn one.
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

// Everything one queue counts. Names say what is counted; the metrics
// endpoint gives them their exported names.
struct alignas(64) queue_counters {
  // Received from the kernel.
  counter packets_received;
  counter bytes_received;
  counter malformed_packets;  // accepted unchanged because they could not be read
  // Verdicts given.
  counter verdicts_accepted;   // accepted as they came
  counter verdicts_dropped;
  counter verdicts_rewritten;  // accepted with replaced bytes (cuts, trims, MSS)
  // Packets longer than the kernel's copy.
  counter truncated_packets_dropped;
  counter truncated_segments_trimmed;
  counter mss_clamped;
  // Cut connections.
  counter cut_segments_dropped;  // later data of a cut connection
  counter cuts_repeated;         // the cut segment sent again, cut again
  counter cut_table_evictions;
  // TCP connections followed.
  gauge connections_open;
  counter connections_opened;
  counter connections_closed;
  // IP fragments held until their datagram is whole.
  counter fragments_held;
  counter fragment_datagrams_reassembled;
  counter fragment_datagrams_overlapping;  // dropped whole
  counter fragment_datagrams_timed_out;    // still incomplete after FRAG_TIMEOUT, dropped
  counter fragment_datagrams_evicted;      // oldest first, at FRAG_MAX_BYTES
  counter fragment_datagrams_invalid;      // too long, copied in part or malformed, dropped
  gauge fragment_bytes_held;
  gauge half_open;                 // SYN seen, handshake not complete
  counter half_open_evicted;       // forgotten for room at TCP_MAX_CONNECTIONS
  counter half_open_expired;       // TCP_HALF_OPEN_TIMEOUT
  counter idle_expired;            // followed connections ended by TCP_IDLE_TIMEOUT
  counter syn_refused;             // SYNs dropped: the table is full of followed connections
  counter midstream_refused;       // data of unknown connections dropped, likewise
  counter midstream_pickups;       // connections first seen without their handshake
  counter rst_ignored;             // RSTs the receiver would not act on, passed
  counter buffer_overflow_cuts;    // more out-of-order data than the receiver holds
  counter inconsistent_data_cuts;  // held out-of-order data sent again with other bytes
  counter unacked_data_dropped;    // data without ACK, which receivers discard
  counter bad_checksum_dropped;    // TCP segments with a wrong checksum, which receivers discard
  counter old_timestamp_dropped;   // TCP segments that fail PAWS, which receivers discard
  counter bad_ack_dropped;         // TCP segments acknowledging unsent or too old data, likewise
  counter beyond_window_dropped;   // TCP data starting past the receiver's window, likewise
  counter urgent_cleared;          // segments whose URG flag or pointer was cleared
  counter syn_data;                // SYNs carrying data (TCP Fast Open), matched
  counter endpoints_reused;        // a confirmed new SYN ended the old connection
  counter cuts_sent;               // cut segments sent from the filter's raw socket
  counter cut_sends_failed;        // ... that could not be sent (the packets stay dropped)
  // Stream matchers of older rule sets, kept for connections open across a reload.
  gauge reload_kept_streams;
  counter reload_split_blocks;      // blocks found by such a matcher: a match begun before a reload
  counter reload_limit_cuts;        // connections cut at RELOAD_KEPT_RULE_SETS
  counter reload_limit_given_up;    // matchers given up there instead, with RELOAD_FAIL_OPEN=1
  counter ip_option_dropped;       // packets with IP options their receiver discards them for
  counter ip_routing_dropped;      // IPv6 packets with a routing header their receiver discards
  counter ip_header_dropped;       // IPv6 extension headers out of order or cut short
  counter fragment_after_release_dropped;  // fragments of a datagram already released
  counter fragment_released_forgotten;     // released datagrams' identities forgotten early, at FRAG_MAX_BYTES
  counter midstream_unconfirmed_dropped;   // picked-up data held back until its receiver confirms where it stands
  counter midstream_reanchored;    // picked-up streams moved to where their receiver stands
  counter midstream_confirm_timeouts;  // picked-up streams taken as they began at TCP_PICKUP_CONFIRM_TIMEOUT
  counter passed_bytes_rewritten;  // segments whose bytes were made those that passed first
  counter passed_bytes_cuts;       // likewise, but the packet could not carry it: connection cut
  counter unacked_full_dropped;    // new data dropped: no room to keep it (TCP_UNACKED_BUDGET)
  gauge unacked_bytes;             // bytes kept of passed, unacknowledged data
  counter rst_not_taken;           // RSTs the connection went on after
  counter rst_ended;               // connections that ended with a RST
  counter fail_open_taken_up;      // streams taken up where the receiver stood (FAIL_OPEN)
  counter aggregates_received;     // GSO aggregates queued whole (QUEUE_GSO=1)
  counter aggregates_udp_dropped;  // UDP aggregates: their datagrams' bounds are unknown
  counter aggregates_truncated_dropped;  // longer than the copy, off the input path
  counter aggregates_rewrite_dropped;    // a rewrite (not a cut) off the input path
  counter unheld_data_removed;     // segments sent on without data the filter no longer held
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
