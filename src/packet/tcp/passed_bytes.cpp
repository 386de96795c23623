// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/tcp/passed_bytes.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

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
  if (want <= capacity_) return true;
  const std::uint32_t grown = std::max(MIN_RING, std::bit_ceil(want));
  if (!budget_->take(grown - capacity_)) return false;
  auto ring = std::make_unique_for_overwrite<std::uint8_t[]>(grown);
  std::uint32_t at = 0;
  runs(0, size_, [&](const std::uint8_t* part, std::uint32_t length) {
    std::memcpy(ring.get() + at, part, length);
    at += length;
    return false;
  });
  ring_ = std::move(ring);
  capacity_ = grown;
  head_ = 0;
  return true;
}

bool passed_bytes::append(std::span<const std::uint8_t> data) {
  const auto n = static_cast<std::uint32_t>(data.size());
  if (n == 0) return true;
  if (n > capacity_ - size_) return false;
  const std::uint32_t tail = (head_ + size_) & (capacity_ - 1);
  const std::uint32_t first = std::min(n, capacity_ - tail);
  std::memcpy(ring_.get() + tail, data.data(), first);
  std::memcpy(ring_.get(), data.data() + first, n - first);
  const bool first_held = size_ == 0;
  size_ += n;
  end_ += n;
  if (first_held) take_turn();
  return true;
}

bool passed_bytes::acknowledge(std::uint32_t ack) noexcept {
  if (size_ == 0 || !after(ack, begin())) return false;
  if (!after(end_, ack)) {
    // Past the end as well: the receiver has everything that passed.
    head_ = size_ = 0;
    leave_line();
    if (capacity_ > KEEP_RING) return true;
    release();
    return false;
  }
  const std::uint32_t gone = ack - begin();
  head_ = (head_ + gone) & (capacity_ - 1);
  size_ -= gone;
  // Everything held at its last turn is acknowledged: it takes its turn anew.
  if (!after(turn_end_, ack)) take_turn();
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
  const std::uint32_t start = (head_ + from) & (capacity_ - 1);
  const std::uint32_t first = std::min(n, capacity_ - start);
  if (visit(ring_.get() + start, first)) return true;
  return first < n && visit(ring_.get(), n - first);
}

void passed_bytes::release() noexcept {
  if (capacity_ != 0) budget_->give(capacity_);
  ring_.reset();
  capacity_ = head_ = size_ = 0;
  leave_line();
}

void passed_bytes::take_turn() noexcept {
  leave_line();
  older_ = budget_->youngest_;
  (older_ != nullptr ? older_->younger_ : budget_->oldest_) = this;
  budget_->youngest_ = this;
  in_line_ = true;
  turn_end_ = end_;
}

void passed_bytes::leave_line() noexcept {
  if (!in_line_) return;
  (older_ != nullptr ? older_->younger_ : budget_->oldest_) = younger_;
  (younger_ != nullptr ? younger_->older_ : budget_->youngest_) = older_;
  older_ = younger_ = nullptr;
  in_line_ = false;
}

}  // namespace nfq
