// SPDX-License-Identifier: GPL-2.0-or-later
// The payload matcher of the filter: Hyperscan with the active rule set.
//
// Scans each record's payload with the database for the record's direction
// and answers accept or block (naming the rule; its caller writes the
// "BLOCKED <token>" line). A rule that only alerts is noted in the record
// (its caller writes "ALERT <token>") and the scan goes on: it neither
// blocks nor hides a later match of a rule that does. Rules are compiled
// single-match, so in stream mode an alert-only rule reports once per
// connection and direction (once more at most after a reload that opens new
// matchers for the connection); in block mode, and for datagrams, once per
// payload that holds it. It owns one queue's scratch spaces and stream matchers and is used
// only by that queue's worker. Scratch spaces and stream matchers belong to
// the rule set they were made for and are held together with a reference to
// it, so none can outlive its database. (The streams of a followed TCP
// connection under the rules followed sit in the slot its tracker keeps
// with it, matching/stream_slot.hpp: a tracker goes before its matcher, and
// a reload that stops following a rule set first takes its streams back.)
//
// A reload never opens a gap in stream mode. A direction whose rules did not
// change keeps its database (rules/rule_set.hpp), and its streams carry on.
// Otherwise the matchers of the rule set replaced are kept beside the new
// ones: a connection open across the reload goes on being scanned by both,
// and a match of an older matcher counts only when its rule (direction,
// expression, case) has been in force ever since that matcher was opened.
// A reload that only removes or reorders rules opens no new matchers: the
// ones open go on alone, counting only the rules still in force.
// A rule in force that the reload widened (the same expression made
// caseless) counts the matches of the older matchers too: its new form
// matches all the old one did.
// Kept matchers go when their connection ends, when none of their rules is in
// force any more, or at the bound `kept_rule_sets` (per direction), where the
// connections that still need the oldest of them are cut at their next data
// (or, with `fail_open`, go on without it).
//
// A rule the reload added has no older matcher. For it each connection keeps
// the tail of its data (`tail_bytes` per direction, matching/stream_tail.hpp),
// and the first matcher a connection opens after a reload is fed the last
// max_width - 1 bytes of it (the widest bounded rule of the new rule set)
// before the new data, its matches there unreported: a pattern of bounded
// width split across the reload is then seen whole. Hyperscan reports each
// rule once per stream, so when a rule matched whole inside the tail (in data
// that passed before it was in force) that stream goes on only as a bridge,
// for the next max_width - 1 bytes, beside a fresh one. A connection whose tail
// is shorter than the new rules need, data lost, is cut at that data (or,
// with `fail_open`, matched from what is kept).
//
//   hyperscan_matcher m(active, matcher_settings::from_env());
//   payload_record record{payload, key, direction::client, true};
//   bool accept = m.match(record);
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "control/counters.hpp"
#include "matching/matcher.hpp"
#include "matching/stream_tail.hpp"
#include "rules/active_rules.hpp"
#include "rules/hyperscan.hpp"

namespace nfq {

// Allocates a scratch space for `db` into an empty slot; a filled slot is left
// untouched. Throws hyperscan_error("Cannot alloc scratch").
void allocate_scratch(const hs_database_t* db, scratch_ptr& slot);

struct matcher_settings {
  // Older rule sets whose stream matchers are kept per direction
  // (RELOAD_KEPT_RULE_SETS, 0 to 64).
  std::size_t kept_rule_sets = 4;
  // At that bound: false cuts the connections that still need the oldest
  // one; true lets them go on without it (RELOAD_FAIL_OPEN=1).
  bool fail_open = false;
  // Bytes of each connection's data kept per direction for a rule a reload
  // adds (RELOAD_TAIL_BYTES, 0 to 65536; 0 keeps none: an added rule then
  // applies only to the data after the reload). Also with `fail_open`: a
  // connection that lost more of its past than a new rule needs goes on.
  std::size_t tail_bytes = 128;

  // Read once per process; an unusable value gives one warning and the default.
  static matcher_settings from_env();
};

class hyperscan_matcher final : public matcher {
 public:
  explicit hyperscan_matcher(const active_rules& rules, matcher_settings settings = {});
  hyperscan_matcher(const hyperscan_matcher&) = delete;
  hyperscan_matcher& operator=(const hyperscan_matcher&) = delete;

  // Throws hyperscan_error when Hyperscan fails to allocate, open or scan,
  // after one "[error] [filter_callback] ..." line.
  bool match(payload_record& record) override;
  // Follows the active rule set; from the first call on, match() uses the
  // rule set followed here instead of checking on every payload.
  void begin_batch() override;
  // Closes the connection's stream matchers in both directions, kept ones included.
  void forget(const flow_key& stream) override;
  void forget(const flow_key& stream, stream_slot& slot) override;
  void add_slots(const void* owner, slot_walk walk) override;
  void remove_slots(const void* owner) override;
  void count_into(queue_counters& counters) override { counters_ = &counters; }
  // The stream of the rule set followed, compressed (hs_compress_stream);
  // lost when the connection has streams of kept rule sets, its current
  // generation goes on with an older database, or it is to be cut.
  carry export_stream(nfq::direction d, const flow_key& stream, std::string& out) override;
  carry export_stream(nfq::direction d, const flow_key& stream, const stream_slot& slot,
                      std::string& out) override;
  // Expanded with the database of the active rule set (hs_expand_stream).
  bool import_stream(nfq::direction d, const flow_key& stream, std::string_view state) override;
  void export_counts(std::vector<rule_count>& out) override;
  void import_counts(const std::vector<rule_count>& in) override;
  void reserve_streams(std::size_t n) override;

  // Blocks, and alerts of alert-only rules, per rule of the rule set
  // followed; read by the metrics endpoint.
  const rule_counters& blocks() const noexcept { return blocks_; }
  const rule_counters& alerts() const noexcept { return alerts_; }

  // What the matcher holds right now.
  const rule_set* followed_rules() const noexcept { return followed_.get(); }
  bool has_scratch(direction d) const noexcept { return side(d).current.scratch != nullptr; }
  // Streams of the rule set followed (those slots hold found by a walk of them).
  std::size_t open_streams(direction d) const;
  bool has_stream(direction d, const flow_key& stream) const {
    return current_entry(d, stream) != nullptr;
  }
  // Older rule sets kept in one direction, and their streams.
  std::size_t kept_rule_sets(direction d) const noexcept { return side(d).kept.size(); }
  std::size_t kept_streams(direction d) const noexcept;
  // The tail kept of one direction of a connection, or null.
  const stream_tail* tail(direction d, const flow_key& stream) const {
    return find_tail(side(d), stream, current_entry(d, stream));
  }
  // Whether the connection's stream in one direction still has a bridge: the
  // stream fed its tail, kept beside a fresh one after a rule matched there.
  bool has_bridge(direction d, const flow_key& stream) const {
    const stream_entry* found = current_entry(d, stream);
    return found != nullptr && found->bridged;
  }

 private:
  // The streams of a generation that no slot holds: a datagram's, a SYN's
  // data before its connection is followed, a connection matched with its
  // roles both ways, imported ones until their first data, and every
  // stream of a kept rule set.
  using stream_map = std::unordered_map<flow_key, stream_entry, flow_key_hash>;
  // The stream fed the tail, when a rule matched whole there, scanned beside
  // the entry's stream for `left` more bytes (a reload's, for a few bytes:
  // kept apart from the entries).
  struct bridge {
    stream_ptr stream;
    std::uint32_t left = 0;
  };

  // One direction's matching under one rule set. `rules` goes first, so it is
  // freed after the matchers and the scratch space made for its database.
  struct generation {
    std::shared_ptr<const rule_set> rules;
    const hs_database_t* db = nullptr;
    scratch_ptr scratch;
    stream_map streams;
    std::unordered_map<flow_key, bridge, flow_key_hash> bridges;
    // Match id -> the id of the same rule in the rule set followed, or
    // `not_in_force` once the rule has been out of force. Empty for a
    // current generation made for the rule set followed: every id counts.
    std::vector<unsigned int> in_force;
  };
  struct side_state {
    generation current;
    std::vector<std::unique_ptr<generation>> kept;  // oldest first
    // The tails of TCP connections that no entry holds: data in a direction
    // without rules, or a connection whose entries' generations went before
    // it opened one under the rule set followed. Freed with the connection.
    std::unordered_map<flow_key, stream_tail, flow_key_hash> tails;
  };

  side_state& side(direction d) noexcept { return sides_[static_cast<std::size_t>(d)]; }
  const side_state& side(direction d) const noexcept { return sides_[static_cast<std::size_t>(d)]; }
  void follow(const std::shared_ptr<const rule_set>& next);
  void follow_side(direction d, const std::shared_ptr<const rule_set>& next);
  void give_up_oldest(side_state& s);
  stream_entry& entry_for(side_state& s, const flow_key& stream);
  stream_entry& open_entry(side_state& s, const flow_key& stream);
  bool feed_tail(side_state& s, stream_entry& entry, payload_record& record);
  // Gives a new entry of the current generation the connection's tail: the
  // one its newest entry or `tails` holds, else a new one.
  void take_tail(side_state& s, const flow_key& stream, stream_entry& entry);
  // Before `g` goes: the tails its entries hold move to `tails`.
  static void keep_tails(side_state& s, generation& g);
  // The tail of `stream`: the one its current entry holds (`current`, when it
  // has one), else a kept rule set's or the side's.
  static const stream_tail* find_tail(const side_state& s, const flow_key& stream,
                                      const stream_entry* current);
  // The current generation's entry of `stream`, in its map or a slot (walked).
  const stream_entry* current_entry(direction d, const flow_key& stream) const;
  // The entry of a record with a slot: the slot's, else one the map holds
  // for it (taken into the slot), else a new one; `opened` says which.
  stream_entry& slot_entry(side_state& s, payload_record& record, bool& opened);
  // Before the current generation of direction `d` stops being current: the
  // streams slots hold for it go into its map.
  void take_back_slots(direction d);
  carry export_entry(side_state& s, const flow_key& stream, const stream_entry* found,
                     std::string& out);
  static void close_entry(stream_entry& entry);
  bool block(payload_record& record, unsigned int id);
  void report_alerts(payload_record& record);
  void kept_streams_changed(std::ptrdiff_t by);

  active_rules::view rules_;
  matcher_settings settings_;
  std::shared_ptr<const rule_set> followed_;
  side_state sides_[2];
  // The callers' walks of their slots, by owner.
  std::vector<std::pair<const void*, slot_walk>> slot_walks_;
  // Connections that needed a kept rule set given up at the bound: cut at their next data.
  std::unordered_set<flow_key, flow_key_hash> to_cut_;
  std::ptrdiff_t kept_streams_ = 0;
  rule_counters blocks_;
  rule_counters alerts_;
  // Match ids of alert-only rules found while one record is matched; kept
  // for its capacity.
  std::vector<unsigned int> alert_ids_;
  queue_counters unattached_;  // counted into until count_into() is called
  queue_counters* counters_ = &unattached_;
  bool batched_ = false;
};

}  // namespace nfq
