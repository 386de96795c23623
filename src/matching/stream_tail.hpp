// SPDX-License-Identifier: GPL-2.0-or-later
// The last bytes of one direction of a connection that the matcher scanned.
//
// A reload that adds a rule opens a fresh stream matcher for each open
// connection; the matcher first feeds it the tail kept here, so that a
// pattern whose first part came before the reload is seen whole. The ring is
// allocated once, when the tail is made, and reused for every payload after:
// keeping a payload copies at most `capacity` bytes and allocates nothing.
// Used only by the queue's worker, like the matcher that holds it.
//
//   stream_tail tail(64);
//   tail.keep(payload);                     // after each scan
//   tail.last(n, [](std::string_view piece) { scan(piece); });   // oldest first
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

namespace nfq {

class stream_tail {
 public:
  // `capacity` is at most max_capacity.
  explicit stream_tail(std::size_t capacity)
      : bytes_(capacity == 0 ? nullptr : new char[capacity]),
        capacity_(static_cast<std::uint32_t>(capacity)) {}

  static constexpr std::size_t max_capacity = 65536;

  // Appends `data`; what no longer fits leaves from the oldest end.
  void keep(std::string_view data) noexcept {
    if (capacity_ == 0) {
      lost_ |= !data.empty();
      return;
    }
    if (data.size() >= capacity_) {
      lost_ |= held_ != 0 || data.size() > capacity_;
      data.remove_prefix(data.size() - capacity_);
      std::memcpy(bytes_.get(), data.data(), capacity_);
      head_ = 0;
      held_ = capacity_;
      return;
    }
    const auto n = static_cast<std::uint32_t>(data.size());
    const std::uint32_t first = std::min(n, capacity_ - head_);
    std::memcpy(bytes_.get() + head_, data.data(), first);
    std::memcpy(bytes_.get(), data.data() + first, n - first);
    head_ = (head_ + n) % capacity_;
    lost_ |= held_ + n > capacity_;
    held_ = std::min(capacity_, held_ + n);
  }

  // The last min(n, held()) bytes, in one or two pieces, oldest first.
  template <typename Fn>
  void last(std::size_t n, Fn&& fn) const {
    n = std::min<std::size_t>(n, held_);
    if (n == 0) return;
    const std::size_t start = (head_ + capacity_ - n) % capacity_;
    const std::size_t first = std::min<std::size_t>(n, capacity_ - start);
    fn(std::string_view(bytes_.get() + start, first));
    if (first < n) fn(std::string_view(bytes_.get(), n - first));
  }

  std::size_t held() const noexcept { return held_; }
  std::size_t capacity() const noexcept { return capacity_; }
  // Whether bytes were scanned that the tail no longer holds.
  bool lost() const noexcept { return lost_; }
  // Bytes were scanned elsewhere that the tail does not hold (a tail carried
  // over from another filter that had lost some).
  void mark_lost() noexcept { lost_ = true; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::uint32_t capacity_;
  std::uint32_t head_ = 0;  // where the next byte goes
  std::uint32_t held_ = 0;
  bool lost_ = false;
};

}  // namespace nfq
