// SPDX-License-Identifier: GPL-2.0-or-later
// The payload matcher of the filter: Hyperscan with the active rule set.
//
// Scans each record's payload with the database for the record's direction
// and answers accept or block (after one "BLOCKED <token>" line on standard
// output). It owns one queue's scratch spaces and stream matchers and is used
// only by that queue's worker. Scratch spaces and stream matchers belong to
// the rule set they were made for and are held together with a reference to
// it, so none can outlive its database; when the active rule set is replaced
// they are dropped and the next data opens fresh ones.
//
//   hyperscan_matcher m(active);
//   payload_record record{payload, key, direction::client, true};
//   bool accept = m.match(record);
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <unordered_map>

#include "control/counters.hpp"
#include "matching/matcher.hpp"
#include "rules/active_rules.hpp"
#include "rules/hyperscan.hpp"

namespace nfq {

// Allocates a scratch space for `db` into an empty slot; a filled slot is left
// untouched. Throws hyperscan_error("Cannot alloc scratch").
void allocate_scratch(const hs_database_t* db, scratch_ptr& slot);

class hyperscan_matcher final : public matcher {
 public:
  explicit hyperscan_matcher(const active_rules& rules);
  hyperscan_matcher(const hyperscan_matcher&) = delete;
  hyperscan_matcher& operator=(const hyperscan_matcher&) = delete;

  // Throws hyperscan_error when Hyperscan fails to allocate, open or scan,
  // after one "[error] [filter_callback] ..." line.
  bool match(payload_record& record) override;
  // Follows the active rule set; from the first call on, match() uses the
  // rule set followed here instead of checking on every payload.
  void begin_batch() override;
  // Closes the connection's stream matchers in both directions.
  void forget(const stream_key& stream) override;

  // Blocks per rule of the rule set followed; read by the metrics endpoint.
  const rule_counters& blocks() const noexcept { return blocks_; }

  // What the matcher holds right now.
  const rule_set* followed_rules() const noexcept { return state_.rules.get(); }
  bool has_scratch(direction d) const noexcept { return state_.scratch[index(d)] != nullptr; }
  std::size_t open_streams(direction d) const noexcept { return state_.streams[index(d)].size(); }
  bool has_stream(direction d, const stream_key& stream) const {
    return state_.streams[index(d)].count(stream) != 0;
  }

 private:
  using stream_map = std::unordered_map<stream_key, stream_ptr, stream_key_hash>;

  // Everything made for one rule set. Members go in reverse order, so the
  // matchers and scratch spaces are freed before the rule set they point into.
  struct rule_state {
    std::shared_ptr<const rule_set> rules;
    scratch_ptr scratch[2];
    stream_map streams[2];
  };

  static std::size_t index(direction d) noexcept { return static_cast<std::size_t>(d); }
  void follow(const std::shared_ptr<const rule_set>& current);
  hs_stream_t* stream_for(direction d, const stream_key& stream, const hs_database_t* db);

  active_rules::view rules_;
  rule_state state_;
  rule_counters blocks_;
  bool batched_ = false;
};

}  // namespace nfq
