// SPDX-License-Identifier: GPL-2.0-or-later
// The last bytes of one direction of a connection that the matcher scanned.
//
// A reload that adds a rule opens a fresh stream matcher for each open
// connection; the matcher first feeds it the tail kept here, so that a
// pattern whose first part came before the reload is seen whole. The ring is
// made with the first bytes kept and grows by about doubling (24, 56, 120, ...
// bytes: 8 short of a power of two, which is what malloc hands out for it),
// up to `capacity`, only while the direction has sent less than that: a
// connection that sends little keeps a small ring, and once the ring is full size,
// keeping a payload copies at most `capacity` bytes and allocates nothing.
// Used only by the queue's worker, like the matcher that holds it.
//
//   stream_tail tail(64);
//   tail.keep(payload);                     // after each scan
//   tail.last(n, [](std::string_view piece) { scan(piece); });   // oldest first
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace nfq {

class stream_tail {
 public:
  // `capacity` is at most max_capacity.
  explicit stream_tail(std::size_t capacity) noexcept
      : capacity_(static_cast<std::uint32_t>(capacity)) {}
  stream_tail(stream_tail&& other) noexcept { *this = std::move(other); }
  stream_tail& operator=(stream_tail&& other) noexcept {
    bytes_ = std::move(other.bytes_);
    capacity_ = std::exchange(other.capacity_, 0);
    size_ = std::exchange(other.size_, 0);
    head_ = std::exchange(other.head_, 0);
    held_ = std::exchange(other.held_, 0);
    lost_ = std::exchange(other.lost_, false);
    return *this;
  }

  static constexpr std::size_t max_capacity = 65536;
  static constexpr std::uint32_t first_ring = 24;

  // Appends `data`; what no longer fits leaves from the oldest end.
  void keep(std::string_view data) {
    if (capacity_ == 0) {
      lost_ |= !data.empty();
      return;
    }
    if (data.size() >= capacity_) {
      lost_ |= held_ != 0 || data.size() > capacity_;
      data.remove_prefix(data.size() - capacity_);
      if (size_ != capacity_) grow(capacity_);
      std::memcpy(bytes_.get(), data.data(), capacity_);
      head_ = 0;
      held_ = capacity_;
      return;
    }
    const auto n = static_cast<std::uint32_t>(data.size());
    if (held_ + n > size_ && size_ < capacity_) grow(std::min(capacity_, held_ + n));
    if (n == 0) return;
    const std::uint32_t first = std::min(n, size_ - head_);
    std::memcpy(bytes_.get() + head_, data.data(), first);
    std::memcpy(bytes_.get(), data.data() + first, n - first);
    head_ = static_cast<std::uint16_t>((head_ + n) % size_);
    lost_ |= held_ + n > capacity_;
    held_ = std::min(capacity_, held_ + n);
  }

  // The last min(n, held()) bytes, in one or two pieces, oldest first.
  template <typename Fn>
  void last(std::size_t n, Fn&& fn) const {
    n = std::min<std::size_t>(n, held_);
    if (n == 0) return;
    const std::size_t start = (head_ + size_ - n) % size_;
    const std::size_t first = std::min<std::size_t>(n, size_ - start);
    fn(std::string_view(bytes_.get() + start, first));
    if (first < n) fn(std::string_view(bytes_.get(), n - first));
  }

  std::size_t held() const noexcept { return held_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // The bytes of the ring as it stands (it grows up to capacity()).
  std::size_t ring_size() const noexcept { return size_; }
  // Whether bytes were scanned that the tail no longer holds.
  bool lost() const noexcept { return lost_; }
  // Bytes were scanned elsewhere that the tail does not hold (a tail carried
  // over from another filter that had lost some).
  void mark_lost() noexcept { lost_ = true; }

 private:
  // A ring of at least `need` bytes (at most capacity_), the bytes held
  // moved to its start.
  void grow(std::uint32_t need) {
    const std::uint32_t size = std::min(
        capacity_, std::max(first_ring, std::bit_ceil(need + MALLOC_HEADER) - MALLOC_HEADER));
    std::unique_ptr<char[]> ring(new char[size]);
    std::uint32_t at = 0;
    last(held_, [&](std::string_view piece) {
      std::memcpy(ring.get() + at, piece.data(), piece.size());
      at += static_cast<std::uint32_t>(piece.size());
    });
    bytes_ = std::move(ring);
    size_ = size;
    head_ = static_cast<std::uint16_t>(held_ % size_);
  }

  // What glibc's malloc adds to a request, in chunks of 16 bytes.
  static constexpr std::uint32_t MALLOC_HEADER = 8;

  std::unique_ptr<char[]> bytes_;
  std::uint32_t capacity_;
  std::uint32_t size_ = 0;  // of the ring made so far
  std::uint32_t held_ = 0;
  std::uint16_t head_ = 0;  // where the next byte goes: below size_, which is at most 65536
  bool lost_ = false;
};

}  // namespace nfq
