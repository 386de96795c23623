// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/tcp/connection_table.hpp"

#include <algorithm>

#include "packet/tcp/tracker_state.hpp"

namespace nfq {

// Holds each connection in a hash index and links it, through pointers in the entry itself, onto
// one of two chains, half-open or followed; a pending RST puts it on a third list as well. The
// flags in an entry's place say which lists hold it, so flag and list must change together. The
// raw pointers rely on unordered_map keeping its elements in place through a rehash. Entries come
// in by add, change chain by established and half_open_again, and leave by remove.
void connection_table::chain::push(entry& e) noexcept {
  table_place& place = e.second.place;
  place.older_ = newest;
  place.newer_ = nullptr;
  (newest != nullptr ? newest->second.place.newer_ : oldest) = &e;
  newest = &e;
  ++size;
}

// Where a neighbour is missing, the chain's own end is moved instead: with A, B, C linked,
// unlinking A makes B the oldest and clears B's older_. The entry must stand on this very chain,
// or another chain's ends and size go wrong.
void connection_table::chain::unlink(entry& e) noexcept {
  table_place& place = e.second.place;
  (place.older_ != nullptr ? place.older_->second.place.newer_ : oldest) = place.newer_;
  (place.newer_ != nullptr ? place.newer_->second.place.older_ : newest) = place.older_;
  place.older_ = place.newer_ = nullptr;
  --size;
}

connection_table::connection_table(limits l, gone_callback gone)
    : limits_(l), gone_(std::move(gone)) {}

connection_table::~connection_table() = default;

void connection_table::reserve(std::size_t n) {
  n = std::min(n, limits_.max_connections);
  // A reserve below the map's room would rehash it to a smaller one.
  if (static_cast<float>(n) <= static_cast<float>(index_.bucket_count()) * index_.max_load_factor())
    return;
  // Asks for twice the present size at least: with 1000 entries and n = 1100, room is made for
  // 2000, or for max_connections if that is lower.
  index_.reserve(std::max(n, std::min(2 * index_.size(), limits_.max_connections)));
}

connection_table::entry* connection_table::find(const flow_key& key) {
  const auto at = index_.find(key);
  return at == index_.end() ? nullptr : &*at;
}

connection_table::entry& connection_table::add(const flow_key& key, std::int64_t now) {
  // The key must be absent: try_emplace would return the existing entry, and pushing that a second
  // time would corrupt its chain.
  entry& e = *index_.try_emplace(key).first;
  e.second.place.last_seen_ = now;
  half_open_.push(e);
  return e;
}

void connection_table::remove(entry& e) {
  table_place& place = e.second.place;
  // The lists hold pointers to the entry, so it leaves them before the index destroys it.
  if (place.reset_) reset_.erase(place.reset_position_);
  (place.followed_ ? followed_ : half_open_).unlink(e);
  index_.erase(index_.find(e.first));
}

connection_table::entry* connection_table::next_expired(std::int64_t now, removal& why) {
  // Looking at the front of each list is enough, since each is ordered by the clock tested. The
  // limit is inclusive: a RST at 100 with rst_settle 3 is settled at 103.
  if (!reset_.empty() && reset_.front()->second.place.reset_at_ + limits_.rst_settle <= now) {
    why = removal::rst_settled;
    return reset_.front();
  }
  if (!half_open_.empty() &&
      half_open_.oldest->second.place.last_seen_ + limits_.half_open_timeout <= now) {
    why = removal::half_open_expired;
    return half_open_.oldest;
  }
  if (!followed_.empty() &&
      followed_.oldest->second.place.last_seen_ + limits_.idle_timeout <= now) {
    why = removal::idle_expired;
    return followed_.oldest;
  }
  return nullptr;
}

void connection_table::expire(std::int64_t now) {
  removal why{};
  while (entry* e = next_expired(now, why)) {
    // The callback gets the entry while it is still whole and must not remove it itself, as remove
    // uses it next.
    gone_(*e, why);
    remove(*e);
  }
}

bool connection_table::make_room(std::int64_t now) {
  if (index_.size() < limits_.max_connections) return true;
  expire(now);
  if (index_.size() < limits_.max_connections) return true;
  if (half_open_.empty()) return false;
  entry& oldest = *half_open_.oldest;
  gone_(oldest, removal::half_open_evicted);
  remove(oldest);
  return true;
}

void connection_table::established(entry& e, std::int64_t now) {
  table_place& place = e.second.place;
  place.last_seen_ = now;
  // Unlinks from half_open_ without looking at followed_, so the entry must be half-open when this
  // is called.
  half_open_.unlink(e);
  followed_.push(e);
  place.followed_ = true;
}

void connection_table::half_open_again(entry& e) {
  table_place& place = e.second.place;
  if (place.reset_) reset_.erase(place.reset_position_);
  place.reset_ = false;
  // last_seen_ is not touched here, so the half-open time-out counts from the last time recorded.
  followed_.unlink(e);
  half_open_.push(e);
  place.followed_ = false;
}

void connection_table::seen(entry& e, std::int64_t now) {
  table_place& place = e.second.place;
  place.last_seen_ = now;
  chain& list = place.followed_ ? followed_ : half_open_;
  // Already in place; the clock above is refreshed all the same.
  if (list.newest == &e) return;
  list.unlink(e);
  list.push(e);
}

void connection_table::reset_pending(entry& e, std::int64_t now) {
  table_place& place = e.second.place;
  if (place.reset_) {
    // splice moves the node without allocating and leaves reset_position_ valid. A repeated RST
    // thus starts the settling time anew.
    reset_.splice(reset_.end(), reset_, place.reset_position_);
  } else {
    place.reset_position_ = reset_.insert(reset_.end(), &e);
    place.reset_ = true;
  }
  place.reset_at_ = now;
}

void connection_table::reset_ignored(entry& e) {
  table_place& place = e.second.place;
  if (!place.reset_) return;
  reset_.erase(place.reset_position_);
  place.reset_ = false;
}

void connection_table::for_each_followed(const std::function<void(entry&)>& visit) {
  for (entry *e = followed_.oldest, *next = nullptr; e != nullptr; e = next) {
    // Read before the visit, so that `visit` may remove the entry it is given, though not the one
    // after it.
    next = e->second.place.newer_;
    visit(*e);
  }
}

void connection_table::for_each_half_open(const std::function<void(entry&)>& visit) {
  for (entry *e = half_open_.oldest, *next = nullptr; e != nullptr; e = next) {
    next = e->second.place.newer_;
    visit(*e);
  }
}

}  // namespace nfq
