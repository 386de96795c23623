// SPDX-License-Identifier: GPL-2.0-or-later
#include "matching/hyperscan_matcher.hpp"

#include "control/contract.hpp"
#include "control/output.hpp"

namespace nfq {

namespace {

struct first_match {
  unsigned int id = 0;
  bool found = false;
};

int on_match(unsigned int id, unsigned long long /*from*/, unsigned long long /*to*/,
             unsigned int /*flags*/, void* context) {
  auto* match = static_cast<first_match*>(context);
  match->found = true;
  match->id = id;
  return 1;  // the first match decides: stop the scan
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

}  // namespace

std::size_t stream_key_hash::operator()(const stream_key& key) const noexcept {
  // FNV-1a over the key's bytes.
  std::uint64_t h = 1469598103934665603ULL;
  const auto mix = [&h](const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  };
  const std::size_t address_bytes = key.ipv6 ? 16 : 4;
  mix(key.client_addr.data(), address_bytes);
  mix(key.server_addr.data(), address_bytes);
  const std::uint16_t ports[2] = {key.client_port, key.server_port};
  mix(reinterpret_cast<const std::uint8_t*>(ports), sizeof(ports));
  return static_cast<std::size_t>(h);
}

void allocate_scratch(const hs_database_t* db, scratch_ptr& slot) {
  if (slot != nullptr) return;
  hs_scratch_t* raw = nullptr;
  if (hs_alloc_scratch(db, &raw) != HS_SUCCESS) throw hyperscan_error(contract::error::scratch);
  slot.reset(raw);
}

hyperscan_matcher::hyperscan_matcher(const active_rules& rules) : rules_(rules) {}

void hyperscan_matcher::follow(const std::shared_ptr<const rule_set>& current) {
  if (current == state_.rules) return;
  // Matchers of an earlier rule set are closed unscanned; the next data opens
  // fresh ones on the new databases.
  state_ = rule_state{};
  rule_state next{current, {}, {}};
  for (const direction d : {direction::client, direction::server}) {
    const hs_database_t* db = current->database(d);
    if (db != nullptr) allocate_scratch(db, next.scratch[index(d)]);
  }
  state_ = std::move(next);
  blocks_.follow(tokens_of(*current, direction::client), tokens_of(*current, direction::server));
}

hs_stream_t* hyperscan_matcher::stream_for(direction d, const stream_key& stream_id,
                                           const hs_database_t* db) {
  stream_map& streams = state_.streams[index(d)];
  const auto found = streams.find(stream_id);
  if (found != streams.end()) return found->second.get();
  hs_stream_t* raw = nullptr;
  if (hs_open_stream(db, 0, &raw) != HS_SUCCESS) {
    log_line("error", contract::where::matcher, contract::text::stream_open_failed);
    throw hyperscan_error(contract::error::stream_open);
  }
  stream_ptr stream(raw);
  return streams.emplace(stream_id, std::move(stream)).first->second.get();
}

void hyperscan_matcher::begin_batch() {
  batched_ = true;
  follow(rules_.current());
}

bool hyperscan_matcher::match(payload_record& record) {
  if (!batched_) follow(rules_.current());
  const std::shared_ptr<const rule_set>& rules = state_.rules;

  const hs_database_t* db = rules->database(record.direction);
  if (db == nullptr) return true;

  first_match match;
  hs_scratch_t* scratch = state_.scratch[index(record.direction)].get();
  const char* data = record.payload.data();
  const auto length = static_cast<unsigned int>(record.payload.size());

  if (!rules->stream_mode()) {
    check_scan(hs_scan(db, data, length, 0, scratch, on_match, &match));
  } else if (!record.is_tcp) {
    // A datagram is a whole message by itself: in stream mode it runs through
    // the queue's one UDP matcher, which is reset after each datagram so that
    // no state carries over and end-anchored patterns see the datagram's end.
    hs_stream_t* stream = stream_for(record.direction, record.stream, db);
    check_scan(hs_scan_stream(stream, data, length, 0, scratch, on_match, &match));
    check_scan(hs_reset_stream(stream, 0, scratch, on_match, &match));
  } else {
    hs_stream_t* stream = stream_for(record.direction, record.stream, db);
    check_scan(hs_scan_stream(stream, data, length, 0, scratch, on_match, &match));
  }

  if (!match.found) return true;
  const std::string_view token = rules->token(record.direction, match.id);
  write_stdout_line(contract::blocked_line(token));
  blocks_.add(index(record.direction), match.id);
  record.blocked_rule = token;
  return false;
}

void hyperscan_matcher::forget(const stream_key& stream_id) {
  for (stream_map& streams : state_.streams) {
    auto node = streams.extract(stream_id);
    if (node.empty()) continue;
    if (hs_close_stream(node.mapped().release(), nullptr, nullptr, nullptr) != HS_SUCCESS) {
      log_line("error", contract::where::stream_close, contract::text::stream_close_failed);
      throw hyperscan_error(contract::error::stream_close);
    }
  }
}

}  // namespace nfq
