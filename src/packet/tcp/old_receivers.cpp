// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/tcp/old_receivers.hpp"

namespace nfq {

bool ended_connections::remember(const flow_key& key, const old_receivers& old) {
  if (limit_ == 0) return false;
  if (const auto at = index_.find(key); at != index_.end()) {
    at->second.first = old;
    order_.splice(order_.end(), order_, at->second.second);
    return true;
  }
  bool room = true;
  if (index_.size() >= limit_) {
    index_.erase(order_.front());
    order_.pop_front();
    room = false;
  }
  order_.push_back(key);
  try {
    index_.emplace(key, std::make_pair(old, std::prev(order_.end())));
  } catch (...) {
    order_.pop_back();
    throw;
  }
  return room;
}

std::optional<old_receivers> ended_connections::take(const flow_key& key) {
  const auto at = index_.find(key);
  if (at == index_.end()) return std::nullopt;
  const old_receivers old = at->second.first;
  order_.erase(at->second.second);
  index_.erase(at);
  return old;
}

}  // namespace nfq
