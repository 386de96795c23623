// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/tcp/passed_bytes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <new>

#include "packet/tcp/sequence_number.hpp"

namespace nfq {

namespace {
// The smallest ring: a few segments of a request or a reply.
constexpr std::uint32_t MIN_RING = 2048;
// Rings up to this size go back as soon as they are empty: allocating them
// again is cheap, and idle connections hold nothing.
constexpr std::uint32_t KEEP_RING = 64 * 1024;
}  // namespace

bool passed_bytes::allows(std::uint32_t n, std::uint32_t bound) const noexcept {
  // With nothing held, the bound gives way: a segment larger than it (a
  // trimmed one, or one joining held out-of-order data) would otherwise be
  // dropped every time it is sent again. The budget still holds.
  if (size_ != 0 && (n > bound || size_ > bound - n)) return false;
  return n <= std::numeric_limits<std::uint32_t>::max() / 2;
}

bool passed_bytes::reserve(std::uint32_t n, std::uint32_t bound) {
  if (!allows(n, bound)) return false;
  const std::uint32_t want = size_ + n;
  const std::uint32_t capacity = ring_ ? ring_->capacity : 0;
  if (want <= capacity) return true;
  const std::uint32_t grown = std::max(MIN_RING, std::bit_ceil(want));
  if (!budget_->take(grown - capacity)) return false;
  std::unique_ptr<ring, free_ring> bigger(new (::operator new(sizeof(ring) + grown)) ring);
  if (ring_) {
    *bigger = *ring_;  // its place in the line goes with it
    std::uint32_t at = 0;
    runs(0, size_, [&](const std::uint8_t* part, std::uint32_t length) {
      std::memcpy(bigger->bytes() + at, part, length);
      at += length;
      return false;
    });
  }
  bigger->capacity = grown;
  bigger->head = 0;
  ring_ = std::move(bigger);
  return true;
}

bool passed_bytes::append(std::span<const std::uint8_t> data) {
  const auto n = static_cast<std::uint32_t>(data.size());
  if (n == 0) return true;
  if (!ring_ || n > ring_->capacity - size_) return false;
  ring& r = *ring_;
  const std::uint32_t tail = (r.head + size_) & (r.capacity - 1);
  const std::uint32_t first = std::min(n, r.capacity - tail);
  std::memcpy(r.bytes() + tail, data.data(), first);
  std::memcpy(r.bytes(), data.data() + first, n - first);
  const bool first_held = size_ == 0;
  size_ += n;
  end_ += n;
  if (first_held) take_turn();
  return true;
}

bool passed_bytes::acknowledge(std::uint32_t ack) noexcept {
  if (size_ == 0 || !after(ack, begin())) return false;
  ring& r = *ring_;  // it holds bytes
  if (!after(end_, ack)) {
    // Past the end as well: the receiver has everything that passed.
    r.head = size_ = 0;
    leave_line();
    if (r.capacity > KEEP_RING) return true;
    release();
    return false;
  }
  const std::uint32_t gone = ack - begin();
  r.head = (r.head + gone) & (r.capacity - 1);
  size_ -= gone;
  // Everything held at its last turn is acknowledged: it takes its turn anew.
  if (!after(r.turn_end, ack)) take_turn();
  return false;
}

std::optional<passed_bytes::overlap> passed_bytes::differs(
    std::uint32_t seq, std::span<const std::uint8_t> data) const {
  if (size_ == 0 || data.empty()) return std::nullopt;
  const auto length = static_cast<std::uint32_t>(data.size());
  // The overlap of [seq, seq + length) with [begin(), end_), on the circle of
  // sequence numbers.
  const std::uint32_t from = after(begin(), seq) ? begin() : seq;
  const std::uint32_t to = after(seq + length, end_) ? end_ : seq + length;
  if (!after(to, from)) return std::nullopt;
  const overlap o{from - seq, to - from};
  const std::uint8_t* mine = data.data() + o.offset;
  const bool other = runs(from - begin(), o.length, [&](const std::uint8_t* part, std::uint32_t n) {
    const bool differ = std::memcmp(part, mine, n) != 0;
    mine += n;
    return differ;
  });
  if (!other) return std::nullopt;
  return o;
}

void passed_bytes::copy(std::uint32_t seq, std::uint8_t* out, std::uint32_t n) const {
  runs(seq - begin(), n, [&](const std::uint8_t* part, std::uint32_t length) {
    std::memcpy(out, part, length);
    out += length;
    return false;
  });
}

template <typename Visit>
bool passed_bytes::runs(std::uint32_t from, std::uint32_t n, Visit visit) const {
  if (n == 0) return false;
  const ring& r = *ring_;
  const std::uint32_t start = (r.head + from) & (r.capacity - 1);
  const std::uint32_t first = std::min(n, r.capacity - start);
  if (visit(r.bytes() + start, first)) return true;
  return first < n && visit(r.bytes(), n - first);
}

void passed_bytes::free_ring::operator()(ring* r) const noexcept {
  r->~ring();
  ::operator delete(r);
}

void passed_bytes::release() noexcept {
  if (ring_) {
    leave_line();
    budget_->give(ring_->capacity);
    ring_.reset();
  }
  size_ = 0;
}

void passed_bytes::take_turn() noexcept {
  leave_line();
  ring& r = *ring_;  // it holds bytes
  r.older = budget_->youngest_;
  (r.older != nullptr ? r.older->ring_->younger : budget_->oldest_) = this;
  budget_->youngest_ = this;
  r.in_line = true;
  r.turn_end = end_;
}

void passed_bytes::leave_line() noexcept {
  if (!ring_ || !ring_->in_line) return;
  ring& r = *ring_;
  // Its neighbours in the line hold bytes, so they have rings.
  (r.older != nullptr ? r.older->ring_->younger : budget_->oldest_) = r.younger;
  (r.younger != nullptr ? r.younger->ring_->older : budget_->youngest_) = r.older;
  r.older = r.younger = nullptr;
  r.in_line = false;
}

}  // namespace nfq
