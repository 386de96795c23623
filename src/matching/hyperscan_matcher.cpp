// SPDX-License-Identifier: GPL-2.0-or-later
#include "matching/hyperscan_matcher.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "control/settings.hpp"

namespace nfq {

namespace {

constexpr unsigned int not_in_force = ~0U;

struct first_match {
  // For a kept rule set's matcher: its match ids in the rule set followed.
  const unsigned int* in_force = nullptr;
  // The rule set followed's rules of the direction scanned, and where the
  // match ids of its alert-only rules are noted (each once).
  const std::vector<rule>* rules = nullptr;
  std::vector<unsigned int>* alerts = nullptr;
  unsigned int id = 0;
  bool found = false;
};

int on_match(unsigned int id, unsigned long long /*from*/, unsigned long long /*to*/,
             unsigned int /*flags*/, void* context) {
  auto* match = static_cast<first_match*>(context);
  if (match->in_force != nullptr) {
    const unsigned int now = match->in_force[id];
    // A rule no longer in force: go on (each rule reports once per stream).
    if (now == not_in_force) return 0;
    id = now;
  }
  if ((*match->rules)[id].decoded.alert_only) {
    // Reported, and the scan goes on for the rules that block.
    if (std::find(match->alerts->begin(), match->alerts->end(), id) == match->alerts->end()) {
      match->alerts->push_back(id);
    }
    return 0;
  }
  match->found = true;
  match->id = id;
  return 1;  // the first match decides: stop the scan
}

// A match in a connection's tail, data that passed before the reload: not
// reported, only noted when its rule is in force (it reports no more).
int on_tail_match(unsigned int id, unsigned long long /*from*/, unsigned long long /*to*/,
                  unsigned int /*flags*/, void* context) {
  auto* match = static_cast<first_match*>(context);
  if (match->in_force == nullptr || match->in_force[id] != not_in_force) match->found = true;
  return 0;
}

void check_scan(hs_error_t rc) {
  if (rc == HS_SUCCESS || rc == HS_SCAN_TERMINATED) return;
  log_line("error", contract::where::matcher, contract::text::scan_failed);
  throw hyperscan_error(contract::error::scan);
}

std::vector<std::string> tokens_of(const rule_set& rules, direction d) {
  std::vector<std::string> tokens;
  for (const rule& r : rules.rules(d)) tokens.push_back(r.token);
  return tokens;
}

// One direction's rules of a rule set by what they are: the first match id
// of each (expression, case).
class rule_index {
 public:
  explicit rule_index(const std::vector<rule>& rules) {
    for (std::size_t i = 0; i < rules.size(); ++i) {
      const decoded_rule& r = rules[i].decoded;
      ids_[kind(r.case_sensitive, r.alert_only)].emplace(r.expression,
                                                         static_cast<unsigned int>(i));
    }
  }
  // The same rule.
  unsigned int find(const decoded_rule& r) const {
    return find(r.expression, r.case_sensitive, r.alert_only);
  }
  // A rule that matches all `r` matches, with the same action: the same
  // rule, else the same expression made caseless.
  unsigned int find_wider(const decoded_rule& r) const {
    const unsigned int id = find(r);
    return id != not_in_force || !r.case_sensitive ? id : find(r.expression, false, r.alert_only);
  }

 private:
  static std::size_t kind(bool case_sensitive, bool alert_only) noexcept {
    return (case_sensitive ? 1 : 0) + (alert_only ? 2 : 0);
  }
  unsigned int find(std::string_view expression, bool case_sensitive, bool alert_only) const {
    const auto& ids = ids_[kind(case_sensitive, alert_only)];
    const auto found = ids.find(expression);
    return found == ids.end() ? not_in_force : found->second;
  }

  std::unordered_map<std::string_view, unsigned int> ids_[4];
};

// Brings a generation's table of rules in force (`in_force`, for `rules`, its
// rule set's rules of one direction) to the rule set `now`: a rule in force
// until now gets the id there of a rule that matches all it does (itself, or
// itself made caseless), or leaves force for good. An empty table, a current
// generation's, counts every rule. Returns whether any is left.
bool remap(std::vector<unsigned int>& in_force, const std::vector<rule>& rules,
           const rule_index& now) {
  if (in_force.empty()) in_force.assign(rules.size(), 0);
  bool any = false;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (in_force[i] != not_in_force) in_force[i] = now.find_wider(rules[i].decoded);
    any |= in_force[i] != not_in_force;
  }
  return any;
}

// Whether every rule of `next` is among the rules in force of a generation:
// then its streams find all that new ones would, and more. A rule made
// caseless is a new rule here: it finds more.
bool covers(const std::vector<unsigned int>& in_force, const std::vector<rule>& rules,
            const rule_index& now, const std::vector<rule>& next) {
  if (next.empty()) return false;
  std::vector<bool> found(next.size(), false);
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (!in_force.empty() && in_force[i] == not_in_force) continue;
    const unsigned int id = now.find(rules[i].decoded);
    if (id != not_in_force) found[id] = true;
  }
  for (const rule& r : next) {
    if (!found[now.find(r.decoded)]) return false;
  }
  return true;
}

template <typename Node>
bool close_stream(Node node) {
  if (node.empty()) return false;
  if (hs_close_stream(node.mapped().stream.release(), nullptr, nullptr, nullptr) != HS_SUCCESS) {
    log_line("error", contract::where::stream_close, contract::text::stream_close_failed);
    throw hyperscan_error(contract::error::stream_close);
  }
  return true;
}

}  // namespace

matcher_settings matcher_settings::from_env() {
  matcher_settings s;
  s.kept_rule_sets = static_cast<std::size_t>(
      env_integer("RELOAD_KEPT_RULE_SETS", 0, 64, s.kept_rule_sets, contract::where::matcher));
  s.fail_open = env_switch("RELOAD_FAIL_OPEN", s.fail_open, contract::where::matcher,
                           contract::text::bad_reload_fail_open);
  s.tail_bytes = static_cast<std::size_t>(env_integer(
      "RELOAD_TAIL_BYTES", 0, stream_tail::max_capacity, s.tail_bytes, contract::where::matcher));
  return s;
}

void allocate_scratch(const hs_database_t* db, scratch_ptr& slot) {
  if (slot != nullptr) return;
  hs_scratch_t* raw = nullptr;
  if (hs_alloc_scratch(db, &raw) != HS_SUCCESS) throw hyperscan_error(contract::error::scratch);
  slot.reset(raw);
}

hyperscan_matcher::hyperscan_matcher(const active_rules& rules, matcher_settings settings)
    : rules_(rules), settings_(settings) {}

std::size_t hyperscan_matcher::open_streams(direction d) const {
  std::size_t n = side(d).current.streams.size();
  const auto i = static_cast<std::size_t>(d);
  for (const auto& [owner, walk] : slot_walks_) {
    walk([&](const flow_key&, stream_slot& slot) { n += slot.entry(i).stream != nullptr ? 1 : 0; });
  }
  return n;
}

const stream_entry* hyperscan_matcher::current_entry(direction d, const flow_key& stream_id) const {
  const auto found = side(d).current.streams.find(stream_id);
  if (found != side(d).current.streams.end()) return &found->second;
  const stream_entry* held = nullptr;
  const auto i = static_cast<std::size_t>(d);
  for (const auto& [owner, walk] : slot_walks_) {
    walk([&](const flow_key& key, stream_slot& slot) {
      if (key == stream_id && slot.entry(i).stream != nullptr) held = &slot.entry(i);
    });
  }
  return held;
}

void hyperscan_matcher::add_slots(const void* owner, slot_walk walk) {
  slot_walks_.emplace_back(owner, std::move(walk));
}

void hyperscan_matcher::remove_slots(const void* owner) {
  std::erase_if(slot_walks_, [owner](const auto& w) { return w.first == owner; });
}

void hyperscan_matcher::take_back_slots(direction d) {
  side_state& s = side(d);
  const auto i = static_cast<std::size_t>(d);
  // One rehash at most, not one at each doubling.
  s.current.streams.reserve(s.current.streams.size() + open_streams(d));
  for (const auto& [owner, walk] : slot_walks_) {
    walk([&](const flow_key& key, stream_slot& slot) {
      stream_entry& entry = slot.entry(i);
      if (entry.stream == nullptr) return;
      s.current.streams.insert_or_assign(key, std::move(entry));
      entry = stream_entry{};
    });
  }
}

std::size_t hyperscan_matcher::kept_streams(direction d) const noexcept {
  std::size_t n = 0;
  for (const auto& g : side(d).kept) n += g->streams.size();
  return n;
}

void hyperscan_matcher::kept_streams_changed(std::ptrdiff_t by) {
  kept_streams_ += by;
  counters_->reload_kept_streams.set(kept_streams_);
}

void hyperscan_matcher::follow(const std::shared_ptr<const rule_set>& next) {
  if (next == followed_) return;
  for (const direction d : {direction::client, direction::server}) follow_side(d, next);
  followed_ = next;
  blocks_.follow(tokens_of(*next, direction::client), tokens_of(*next, direction::server));
  alerts_.follow(tokens_of(*next, direction::client), tokens_of(*next, direction::server));
}

void hyperscan_matcher::follow_side(direction d, const std::shared_ptr<const rule_set>& next) {
  side_state& s = side(d);
  const hs_database_t* db = next->database(d);
  if (db == s.current.db && s.current.in_force.empty()) {
    // The same rules in the same order (the database is shared): the streams
    // carry on, and the match ids of kept rule sets still point at them.
    s.current.rules = next;
    return;
  }
  generation fresh;
  fresh.rules = next;
  fresh.db = db;
  if (db != nullptr) allocate_scratch(db, fresh.scratch);

  if (next->stream_mode()) {
    const rule_index now(next->rules(d));
    // (A rule set of the other mode, which only tests install, never covers.)
    if (s.current.db != nullptr && s.current.rules->stream_mode() &&
        covers(s.current.in_force, s.current.rules->rules(d), now, next->rules(d))) {
      // Nothing new to look for (rules removed or reordered): the streams go
      // on alone with the database they were opened on, their matches
      // counted only for rules still in force, as a kept rule set's are.
      remap(s.current.in_force, s.current.rules->rules(d), now);
      std::erase_if(s.kept, [&](const std::unique_ptr<generation>& g) {
        const bool any = remap(g->in_force, g->rules->rules(d), now);
        if (!any) {
          kept_streams_changed(-static_cast<std::ptrdiff_t>(g->streams.size()));
          keep_tails(s, *g);
        }
        return !any;
      });
      return;
    }
    std::erase_if(s.kept, [&](const std::unique_ptr<generation>& g) {
      // None of its rules in force any more: nothing it could find counts.
      const bool any = remap(g->in_force, g->rules->rules(d), now);
      if (!any) {
        kept_streams_changed(-static_cast<std::ptrdiff_t>(g->streams.size()));
        keep_tails(s, *g);
      }
      return !any;
    });
    // From here on the new rule set's generation is the current one, and
    // the old one's streams are all in its table.
    take_back_slots(d);
    auto old = std::make_unique<generation>(std::exchange(s.current, std::move(fresh)));
    if (old->db != nullptr) {
      old->streams.erase(flow_key{});  // the datagram matcher: nothing carries over
      if (remap(old->in_force, old->rules->rules(d), now) && !old->streams.empty()) {
        kept_streams_changed(static_cast<std::ptrdiff_t>(old->streams.size()));
        s.kept.push_back(std::move(old));
      } else {
        keep_tails(s, *old);
      }
    }
    while (s.kept.size() > settings_.kept_rule_sets) give_up_oldest(s);
    // Streams of the rule set replaced that are not kept are closed here, with `old`.
    return;
  }
  take_back_slots(d);  // closed with the old generation
  s.current = std::move(fresh);
  // Block mode: nothing carries over.
  s.tails.clear();
  for (const auto& g : s.kept) {
    for (auto& [key, entry] : g->streams) entry.tailed = false;
  }
}

void hyperscan_matcher::give_up_oldest(side_state& s) {
  const std::unique_ptr<generation> oldest = std::move(s.kept.front());
  s.kept.erase(s.kept.begin());
  keep_tails(s, *oldest);
  const std::size_t n = oldest->streams.size();
  kept_streams_changed(-static_cast<std::ptrdiff_t>(n));
  if (settings_.fail_open) {
    counters_->reload_limit_given_up.add(n);
  } else {
    for (const auto& entry : oldest->streams) to_cut_.insert(entry.first);
  }
  log_warning_limited(
      contract::where::matcher,
      contract::text::kept_rule_set_given_up(n, settings_.kept_rule_sets, !settings_.fail_open));
}

namespace {

stream_ptr open_stream(const hs_database_t* db) {
  hs_stream_t* raw = nullptr;
  if (hs_open_stream(db, 0, &raw) != HS_SUCCESS) {
    log_line("error", contract::where::matcher, contract::text::stream_open_failed);
    throw hyperscan_error(contract::error::stream_open);
  }
  return stream_ptr(raw);
}

}  // namespace

stream_entry& hyperscan_matcher::entry_for(side_state& s, const flow_key& stream_id) {
  const auto found = s.current.streams.find(stream_id);
  return found != s.current.streams.end() ? found->second : open_entry(s, stream_id);
}

stream_entry& hyperscan_matcher::open_entry(side_state& s, const flow_key& stream_id) {
  stream_entry entry;
  entry.stream = open_stream(s.current.db);
  for (const auto& g : s.kept) entry.carried |= g->streams.count(stream_id) != 0;
  return s.current.streams.emplace(stream_id, std::move(entry)).first->second;
}

void hyperscan_matcher::take_tail(side_state& s, const flow_key& stream_id, stream_entry& entry) {
  entry.tailed = true;
  for (auto g = s.kept.rbegin(); g != s.kept.rend(); ++g) {
    const auto found = (*g)->streams.find(stream_id);
    if (found == (*g)->streams.end() || !found->second.tailed) continue;
    entry.tail = std::move(found->second.tail);
    found->second.tailed = false;
    return;
  }
  if (!s.tails.empty()) {
    auto node = s.tails.extract(stream_id);
    if (!node.empty()) {
      entry.tail = std::move(node.mapped());
      return;
    }
  }
  entry.tail = stream_tail(settings_.tail_bytes);
}

void hyperscan_matcher::keep_tails(side_state& s, generation& g) {
  for (auto& [key, entry] : g.streams) {
    if (entry.tailed) s.tails.insert_or_assign(key, std::move(entry.tail));
    entry.tailed = false;
  }
}

stream_entry& hyperscan_matcher::slot_entry(side_state& s, payload_record& record, bool& opened) {
  stream_entry& entry = record.slot->entry(static_cast<std::size_t>(record.direction));
  opened = false;
  if (entry.stream != nullptr) return entry;
  // One the map holds for it: opened for the data on its SYN, or imported.
  if (!s.current.streams.empty()) {
    auto node = s.current.streams.extract(record.stream);
    if (!node.empty()) {
      entry = std::move(node.mapped());
      return entry;
    }
  }
  entry = stream_entry{};
  entry.stream = open_stream(s.current.db);
  for (const auto& g : s.kept) entry.carried |= g->streams.count(record.stream) != 0;
  opened = true;
  return entry;
}

const stream_tail* hyperscan_matcher::find_tail(const side_state& s, const flow_key& stream_id,
                                                const stream_entry* current) {
  const auto held = [&](const generation& g) -> const stream_tail* {
    const auto found = g.streams.find(stream_id);
    return found != g.streams.end() && found->second.tailed ? &found->second.tail : nullptr;
  };
  if (current != nullptr && current->tailed) return &current->tail;
  for (auto g = s.kept.rbegin(); g != s.kept.rend(); ++g) {
    if (const stream_tail* t = held(**g)) return t;
  }
  const auto found = s.tails.find(stream_id);
  return found == s.tails.end() ? nullptr : &found->second;
}

bool hyperscan_matcher::feed_tail(side_state& s, stream_entry& entry, payload_record& record) {
  const unsigned int width = s.current.rules->max_width(record.direction);
  const std::size_t need = width > 1 ? width - 1 : 0;
  const stream_tail& tail = entry.tail;
  if (need == 0) return true;
  if (need > tail.held() && tail.lost()) {
    // Part of what a new rule may need is gone: nothing of it passes unmatched.
    counters_->reload_tail_short.add();
    log_warning_limited(contract::where::matcher,
                        contract::text::reload_tail_short(tail.held(), need, tail.capacity(),
                                                          !settings_.fail_open));
    if (!settings_.fail_open) {
      record.blocked_rule = contract::text::reload_tail_cut;
      record.rule_matched = false;
      return false;
    }
  }
  counters_->reload_tails_fed.add();
  first_match in_tail;
  if (!s.current.in_force.empty()) in_tail.in_force = s.current.in_force.data();
  tail.last(need, [&](std::string_view piece) {
    check_scan(hs_scan_stream(entry.stream.get(), piece.data(),
                              static_cast<unsigned int>(piece.size()), 0, s.current.scratch.get(),
                              on_tail_match, &in_tail));
  });
  if (in_tail.found) {
    // That rule reports no more in the stream fed: it bridges the reload
    // while a fresh stream looks for everything from here on.
    bridge& b = s.current.bridges[record.stream];
    b.stream = std::exchange(entry.stream, open_stream(s.current.db));
    b.left = static_cast<std::uint32_t>(need);
    entry.bridged = true;
  }
  return true;
}

void hyperscan_matcher::begin_batch() {
  batched_ = true;
  follow(rules_.current());
}

bool hyperscan_matcher::block(payload_record& record, unsigned int id) {
  const std::string_view token = followed_->token(record.direction, id);
  blocks_.add(static_cast<std::size_t>(record.direction), id);
  record.blocked_rule = token;
  record.rule_matched = true;
  return false;
}

bool hyperscan_matcher::match(payload_record& record) {
  if (!batched_) follow(rules_.current());
  alert_ids_.clear();  // a scan that failed may have left some
  if (record.is_tcp && !to_cut_.empty() && to_cut_.erase(record.stream) != 0) {
    // It needed a kept rule set given up at the bound: nothing of it passes unmatched.
    counters_->reload_limit_cuts.add();
    record.blocked_rule = contract::text::reload_limit_cut;
    record.rule_matched = false;
    return false;
  }
  side_state& s = side(record.direction);
  const hs_database_t* db = s.current.db;
  if (db == nullptr) {
    // No rules here, yet a reload may add some: the tail is kept all the same.
    if (record.is_tcp && settings_.tail_bytes != 0 && followed_->stream_mode()) {
      s.tails.try_emplace(record.stream, settings_.tail_bytes).first->second.keep(record.payload);
    }
    return true;
  }

  first_match match;
  if (!s.current.in_force.empty()) match.in_force = s.current.in_force.data();
  match.rules = &followed_->rules(record.direction);
  match.alerts = &alert_ids_;
  hs_scratch_t* scratch = s.current.scratch.get();
  const char* data = record.payload.data();
  const auto length = static_cast<unsigned int>(record.payload.size());

  if (!followed_->stream_mode()) {
    check_scan(hs_scan(db, data, length, 0, scratch, on_match, &match));
  } else if (!record.is_tcp) {
    // A datagram is a whole message by itself: in stream mode it runs through
    // the queue's one UDP matcher, which is reset after each datagram so that
    // no state carries over and end-anchored patterns see the datagram's end.
    hs_stream_t* stream = entry_for(s, record.stream).stream.get();
    check_scan(hs_scan_stream(stream, data, length, 0, scratch, on_match, &match));
    check_scan(hs_reset_stream(stream, 0, scratch, on_match, &match));
  } else {
    bool fresh = false;
    stream_entry* opened = nullptr;
    if (record.slot != nullptr) {
      opened = &slot_entry(s, record, fresh);
    } else if (const auto known = s.current.streams.find(record.stream);
               known != s.current.streams.end()) {
      opened = &known->second;
    } else {
      opened = &open_entry(s, record.stream);
      fresh = true;
    }
    if (fresh && settings_.tail_bytes != 0) {
      take_tail(s, record.stream, *opened);
      // Data before this matcher was opened: the connection is open across a reload.
      if (opened->tail.held() != 0 && !feed_tail(s, *opened, record)) return false;
    }
    stream_entry& entry = *opened;
    check_scan(hs_scan_stream(entry.stream.get(), data, length, 0, scratch, on_match, &match));
    if (entry.bridged) {
      const auto b = s.current.bridges.find(record.stream);
      if (!match.found) {
        check_scan(
            hs_scan_stream(b->second.stream.get(), data, length, 0, scratch, on_match, &match));
      }
      // A match begun in the tail ends within its bridge's bytes.
      if (length >= b->second.left) {
        s.current.bridges.erase(b);
        entry.bridged = false;
      } else {
        b->second.left -= length;
      }
    }
    if (!match.found && entry.carried) {
      // The connection was open across a reload: its older matchers see what
      // began before it.
      bool any = false;
      for (const auto& g : s.kept) {
        const auto found = g->streams.find(record.stream);
        if (found == g->streams.end()) continue;
        any = true;
        first_match kept{g->in_force.data(), match.rules, &alert_ids_};
        check_scan(hs_scan_stream(found->second.stream.get(), data, length, 0, g->scratch.get(),
                                  on_match, &kept));
        if (kept.found) {
          counters_->reload_split_blocks.add();
          match = kept;
          break;
        }
      }
      entry.carried = any;
    }
    if (!match.found && entry.tailed) entry.tail.keep(record.payload);
  }

  if (!alert_ids_.empty()) report_alerts(record);
  if (!match.found) return true;
  return block(record, match.id);
}

namespace {
// A carried stream: the compressed Hyperscan stream, then the connection's
// tail (whether bytes were lost from it, its length, its bytes, oldest first).
void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xff));
}
bool get32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i)
    v = (v << 8) | static_cast<std::uint8_t>(in[static_cast<std::size_t>(i)]);
  in.remove_prefix(4);
  return true;
}
}  // namespace

hyperscan_matcher::carry hyperscan_matcher::export_stream(direction d, const flow_key& stream_id,
                                                          std::string& out) {
  side_state& s = side(d);
  const auto found = s.current.streams.find(stream_id);
  return export_entry(s, stream_id, found == s.current.streams.end() ? nullptr : &found->second,
                      out);
}

hyperscan_matcher::carry hyperscan_matcher::export_stream(direction d, const flow_key& stream_id,
                                                          const stream_slot& slot,
                                                          std::string& out) {
  const stream_entry& held = slot.entry(static_cast<std::size_t>(d));
  if (held.stream == nullptr) return export_stream(d, stream_id, out);
  return export_entry(side(d), stream_id, &held, out);
}

hyperscan_matcher::carry hyperscan_matcher::export_entry(side_state& s, const flow_key& stream_id,
                                                         const stream_entry* found,
                                                         std::string& out) {
  if (to_cut_.count(stream_id) != 0) return carry::lost;
  if (found == nullptr) {
    for (const auto& g : s.kept) {
      if (g->streams.count(stream_id) != 0) return carry::lost;
    }
    return carry::none;
  }
  // The next filter compiles the rules in force: a stream that needs more than
  // them (a kept rule set, a database from before a reload) is not carried.
  if (found->carried || !s.current.in_force.empty()) return carry::lost;
  std::size_t used = 0;
  const hs_stream_t* stream = found->stream.get();
  hs_error_t rc = hs_compress_stream(stream, nullptr, 0, &used);
  if (rc != HS_INSUFFICIENT_SPACE && rc != HS_SUCCESS) return carry::lost;
  std::string compressed(used, '\0');
  rc = hs_compress_stream(stream, compressed.data(), compressed.size(), &used);
  if (rc != HS_SUCCESS) return carry::lost;
  compressed.resize(used);
  out.clear();
  put32(out, static_cast<std::uint32_t>(compressed.size()));
  out += compressed;
  const stream_tail* t = find_tail(s, stream_id, found);
  out.push_back(static_cast<char>(t == nullptr ? 0 : t->lost() ? 2 : 1));
  put32(out, t == nullptr ? 0 : static_cast<std::uint32_t>(t->held()));
  if (t != nullptr) t->last(t->held(), [&out](std::string_view piece) { out += piece; });
  return carry::carried;
}

bool hyperscan_matcher::import_stream(direction d, const flow_key& stream_id,
                                      std::string_view state) {
  follow(rules_.current());
  side_state& s = side(d);
  if (s.current.db == nullptr || !followed_->stream_mode()) return false;
  std::uint32_t length = 0, held = 0;
  if (!get32(state, length) || state.size() < length) return false;
  const std::string_view compressed = state.substr(0, length);
  state.remove_prefix(length);
  if (state.empty()) return false;
  const auto kind = static_cast<std::uint8_t>(state.front());
  state.remove_prefix(1);
  if (kind > 2 || !get32(state, held) || state.size() != held) return false;
  hs_stream_t* raw = nullptr;
  if (hs_expand_stream(s.current.db, &raw, compressed.data(), compressed.size()) != HS_SUCCESS) {
    return false;
  }
  stream_ptr opened(raw);
  stream_entry entry;
  entry.stream = std::move(opened);
  if (kind != 0) {
    // The tail as the last filter kept it; one that held more than this
    // filter keeps counts as having lost bytes, as it would have here.
    entry.tail = stream_tail(settings_.tail_bytes);
    entry.tailed = true;
    if (kind == 2) entry.tail.mark_lost();
    entry.tail.keep(state);
  }
  s.current.bridges.erase(stream_id);
  s.current.streams.insert_or_assign(stream_id, std::move(entry));
  return true;
}

void hyperscan_matcher::report_alerts(payload_record& record) {
  for (const unsigned int id : alert_ids_) {
    alerts_.add(static_cast<std::size_t>(record.direction), id);
    const std::string_view token = followed_->token(record.direction, id);
    const bool seen =
        std::any_of(record.alerts.begin(), record.alerts.end(), [&](const rule_alert& a) {
          return a.direction == record.direction && a.stream == record.stream && a.token == token;
        });
    if (!seen)
      record.alerts.push_back(rule_alert{std::string(token), record.stream, record.direction});
  }
  alert_ids_.clear();
}

void hyperscan_matcher::reserve_streams(std::size_t n) {
  for (side_state& s : sides_) {
    // Grown by doubling: imports come a part at a time, and a reserve of
    // each part's size would rehash the map at every part.
    auto& streams = s.current.streams;
    const std::size_t want = streams.size() + n;
    if (static_cast<float>(want) >
        static_cast<float>(streams.bucket_count()) * streams.max_load_factor())
      streams.reserve(std::max(want, 2 * streams.size()));
  }
}

void hyperscan_matcher::export_counts(std::vector<rule_count>& out) {
  follow(rules_.current());
  std::vector<std::uint64_t> alerts;
  alerts_.visit_places([&alerts](std::size_t, std::uint64_t n) { alerts.push_back(n); });
  blocks_.visit_places([&](std::size_t at, std::uint64_t n) {
    const std::uint64_t a = at < alerts.size() ? alerts[at] : 0;
    if (n != 0 || a != 0) out.push_back({static_cast<std::uint32_t>(at), n, a});
  });
}

void hyperscan_matcher::import_counts(const std::vector<rule_count>& in) {
  follow(rules_.current());
  for (const rule_count& c : in) {
    blocks_.add_at(c.at, c.blocks);
    alerts_.add_at(c.at, c.alerts);
  }
}

void hyperscan_matcher::close_entry(stream_entry& entry) {
  stream_entry gone = std::exchange(entry, stream_entry{});
  if (gone.stream == nullptr) return;
  if (hs_close_stream(gone.stream.release(), nullptr, nullptr, nullptr) != HS_SUCCESS) {
    log_line("error", contract::where::stream_close, contract::text::stream_close_failed);
    throw hyperscan_error(contract::error::stream_close);
  }
}

void hyperscan_matcher::forget(const flow_key& stream_id, stream_slot& slot) {
  close_entry(slot.entry(0));
  close_entry(slot.entry(1));
  forget(stream_id);
}

void hyperscan_matcher::forget(const flow_key& stream_id) {
  if (!to_cut_.empty()) to_cut_.erase(stream_id);
  for (side_state& s : sides_) {
    close_stream(s.current.streams.extract(stream_id));
    if (!s.current.bridges.empty()) s.current.bridges.erase(stream_id);
    s.tails.erase(stream_id);
    if (s.kept.empty()) continue;
    for (const auto& g : s.kept) {
      if (close_stream(g->streams.extract(stream_id))) kept_streams_changed(-1);
      if (!g->bridges.empty()) g->bridges.erase(stream_id);
    }
    // A kept rule set goes with the last connection it was kept for.
    std::erase_if(s.kept, [](const std::unique_ptr<generation>& g) { return g->streams.empty(); });
  }
}

}  // namespace nfq
