// SPDX-License-Identifier: GPL-2.0-or-later
// What the packet handler asks of a payload matcher.
//
// The packet handler and the TCP tracker hand each payload to a matcher as a
// payload_record and act on its answer; which matcher it is is decided at run
// time (hyperscan_matcher in the filter, probes in tests). A matcher belongs
// to one queue and is used only by that queue's worker thread.
//
//   payload_record record{payload, flow_key{}, direction::client, false};
//   const bool accept = m.match(record);
//   for (const rule_alert& a : record.alerts) report(a);  // its ALERT line
//   if (!accept) drop(record.blocked_rule);  // and write its BLOCKED line
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "control/counters.hpp"
#include "matching/flow_key.hpp"
#include "matching/stream_slot.hpp"
#include "rules/rule_token.hpp"

namespace nfq {

// A match of an alert-only rule: reported ("ALERT <token>"), the data passes.
struct rule_alert {
  std::string token;  // the rule's token, as the controller sent it
  flow_key stream{};  // the connection as it was matched; all zero for datagrams
  nfq::direction direction = direction::client;
};

// One payload to match, with what the matcher needs to know about it.
struct payload_record {
  // The transport payload: what the matcher scans. A view of bytes that live
  // at least as long as the record is in use (the received packet, the
  // follower's delivery); nothing is copied for matching.
  std::string_view payload;
  flow_key stream{};                             // the connection, for TCP; all zero for datagrams
  nfq::direction direction = direction::client;  // whose data; datagrams are client data
  bool is_tcp = false;
  // Set by the matcher on a block: the rule token that matched (or, for a
  // connection cut at a reload bound, contract::text::reload_limit_cut or
  // reload_tail_cut).
  std::string blocked_rule = {};
  // Set by the matcher on a block: true when a rule matched, whose
  // "BLOCKED <token>" line the caller writes (in order with the lines of
  // the connection); false for a cut without a rule, which has none.
  bool rule_matched = false;
  // Added to by the matcher: the alert-only rules that matched, each once
  // per record, whether or not the payload was blocked too. The caller
  // clears it for each packet and reports them before a block.
  std::vector<rule_alert> alerts = {};
  // The room the caller keeps with the connection for its matcher state in
  // the reading of `stream` (stream_slot.hpp); null for datagrams, and for
  // a connection's data matched with its roles the other way round too.
  stream_slot* slot = nullptr;
};

class matcher {
 public:
  virtual ~matcher() = default;

  // A batch of packets begins: the moment to pick up a replaced rule set.
  // A matcher never told of batches checks on every match.
  virtual void begin_batch() {}

  // True: accept. False: block; `record.blocked_rule` names the rule and
  // `record.rule_matched` says whether a "BLOCKED <token>" line is due.
  // Either way, matches of alert-only rules are added to `record.alerts`:
  // they never block, nor end the scan for the other rules.
  virtual bool match(payload_record& record) = 0;
  // The connection `stream` has ended or been cut: drop what is kept for it.
  virtual void forget(const flow_key& stream) = 0;
  // The same, with the slot the caller kept for it (emptied).
  virtual void forget(const flow_key& stream, stream_slot& slot) {
    slot = stream_slot{};
    forget(stream);
  }
  // Calls `visit(stream, slot)` for every slot a caller keeps (the key is
  // the reading the slot is handed with). A reload walks them: the streams
  // of a rule set that stops being followed go where the matcher keeps
  // older ones. Each caller adds its own, by its address, and removes it
  // before its slots go.
  using slot_visit = std::function<void(const flow_key&, stream_slot&)>;
  using slot_walk = std::function<void(const slot_visit&)>;
  virtual void add_slots(const void* /*owner*/, slot_walk /*walk*/) {}
  virtual void remove_slots(const void* /*owner*/) {}
  // The queue's counters, for what the matcher counts itself; called once,
  // before the first packet, by the queue context that owns both.
  virtual void count_into(queue_counters& /*counters*/) {}

  // For a handover to the next filter (packet/tcp/handover_state.hpp): what the
  // stream matcher of `stream` in direction `d` holds, written to `out`.
  // `lost` when it cannot be carried (it needs rule sets kept across a
  // reload, or is to be cut); `none` when there is none (no rules, block
  // mode, a matcher without streams).
  enum class carry : std::uint8_t { none, carried, lost };
  virtual carry export_stream(nfq::direction /*d*/, const flow_key& /*stream*/,
                              std::string& /*out*/) {
    return carry::none;
  }
  // The same for a connection with the slot the caller kept for it.
  virtual carry export_stream(nfq::direction d, const flow_key& stream, const stream_slot& /*slot*/,
                              std::string& out) {
    return export_stream(d, stream, out);
  }
  // Opens the stream matcher of `stream` in direction `d` from what
  // export_stream wrote under the same rules; false when it cannot.
  virtual bool import_stream(nfq::direction /*d*/, const flow_key& /*stream*/,
                             std::string_view /*state*/) {
    return false;
  }
  // Room for `n` more streams in each direction, before that many imports.
  virtual void reserve_streams(std::size_t /*n*/) {}
  // The rules' block and alert counts, by the rule's place in the rule set
  // (client rules, then server rules); only the rules with a count. The next
  // filter follows the same rule set, so a place names the same rule there.
  struct rule_count {
    std::uint32_t at = 0;
    std::uint64_t blocks = 0, alerts = 0;
  };
  virtual void export_counts(std::vector<rule_count>& /*out*/) {}
  virtual void import_counts(const std::vector<rule_count>& /*in*/) {}
};

}  // namespace nfq
