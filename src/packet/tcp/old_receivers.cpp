// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/tcp/old_receivers.hpp"

namespace nfq {

// A map finds the kept positions by endpoints and a list keeps their age. Each map entry stores
// its list iterator, so refreshing or taking one needs no walk.
ended_connections::forgotten ended_connections::remember(const flow_key& key,
                                                         const old_receivers& old) {
  if (limit_ == 0) return std::make_pair(key, old);
  if (const auto at = index_.find(key); at != index_.end()) {
    at->second.first = old;
    // Moves the node to the youngest end; the stored iterator stays valid.
    order_.splice(order_.end(), order_, at->second.second);
    return std::nullopt;
  }
  forgotten lost;
  if (index_.size() >= limit_) {
    const auto oldest = index_.find(order_.front());
    lost.emplace(oldest->first, oldest->second.first);
    index_.erase(oldest);
    order_.pop_front();
  }
  order_.push_back(key);
  try {
    index_.emplace(key, std::make_pair(old, std::prev(order_.end())));
  } catch (...) {
    // Otherwise the list would keep a key the map lacks, and for_each's at() would throw.
    order_.pop_back();
    throw;
  }
  return lost;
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
