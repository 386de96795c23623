// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/tcp/cut_table.hpp"

#include <algorithm>
#include <iterator>
#include <tuple>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "control/settings.hpp"

namespace nfq {

// Keeps cuts in a hash index whose slots each hold a position in a list of the same keys, ordered
// by insertion or renewal. Whatever drops an entry must take it out of both. No sweep looks for
// expired entries: find forgets one when asked for its key, and others stay until renewed, erased
// or evicted.
cut_table::limits cut_table::limits_from_env() {
  limits l = DEFAULT_LIMITS;
  l.capacity = static_cast<std::size_t>(
      env_positive("CUT_TABLE_SIZE", l.capacity, 1ULL << 24, contract::where::cut_table));
  l.timeout_seconds = static_cast<std::uint32_t>(
      env_positive("CUT_TIMEOUT", l.timeout_seconds, 86400 * 365, contract::where::cut_table));
  return l;
}

void cut_table::insert(const flow_key& key, bool sender_is_low, std::uint32_t seq,
                       std::uint32_t fin_seq, std::int64_t now) {
  const entry value{sender_is_low, seq, fin_seq, now + limits_.timeout_seconds};
  const auto found = index_.find(key);
  if (found != index_.end()) {
    found->second.value = value;
    // The key moves to the newest end with its stored position still valid; returning here means a
    // renewal evicts nothing, even in a full table.
    oldest_first_.splice(oldest_first_.end(), oldest_first_, found->second.position);
    return;
  }
  if (index_.size() >= limits_.capacity && !oldest_first_.empty()) {
    // The index goes first, because the key to look up is the list's own front element.
    index_.erase(oldest_first_.front());
    oldest_first_.pop_front();
    ++evicted_;
    log_warning_limited(contract::where::cut_table,
                        contract::text::cut_table_full(limits_.capacity));
  }
  oldest_first_.push_back(key);
  try {
    index_.emplace(key, slot{value, std::prev(oldest_first_.end())});
  } catch (...) {
    // A key left in the list without a slot would make index_.at throw in for_each.
    oldest_first_.pop_back();
    throw;
  }
}

const cut_table::entry* cut_table::find(const flow_key& key, std::int64_t now) {
  const auto found = index_.find(key);
  if (found == index_.end()) return nullptr;
  // Cut at 1000 with a time-out of 600, an entry is found at 1599 and forgotten at 1600.
  if (found->second.value.expires <= now) {
    oldest_first_.erase(found->second.position);
    index_.erase(found);
    return nullptr;
  }
  return &found->second.value;
}

void cut_table::erase(const flow_key& key) {
  const auto found = index_.find(key);
  if (found == index_.end()) return;
  oldest_first_.erase(found->second.position);
  index_.erase(found);
}

// The time may already be past: nothing is compared with a clock or forgotten here.
std::optional<std::int64_t> cut_table::expires(const flow_key& key) const {
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  return found->second.value.expires;
}

void cut_table::ended(const flow_key& key, std::int64_t now) {
  const auto found = index_.find(key);
  if (found == index_.end()) return;
  entry& value = found->second.value;
  // Only ever shortens: ended at 1000, an entry due at 1600 now goes at 1005, one due at 1003
  // keeps 1003.
  value.expires = std::min<std::int64_t>(value.expires, now + LINGER_SECONDS);
}

}  // namespace nfq
