// SPDX-License-Identifier: GPL-2.0-or-later
// A TCP sequence number: 32 bits that wrap, compared the serial way (RFC
// 1982, the kernel's before() and after()): `a` is before `b` when `b` lies
// less than 2^31 past it. Acknowledgements, window edges and timestamps
// (RFC 7323) wrap the same way and are compared with it too. Every ordering
// of such numbers on the packet path goes through here; an unsigned
// difference is still the right test for "within n bytes past".
//
//   if (after(ack, sent_end)) refuse();           // acknowledges data never sent
//   const std::int32_t ahead = seq32(seq) + length - next;  // its end past `next`
#pragma once

#include <cstdint>

namespace nfq {

class seq32 {
 public:
  constexpr seq32() noexcept = default;
  // Implicit: a number from a header, or a field kept as it came, is one.
  constexpr seq32(std::uint32_t value) noexcept : value_(value) {}

  constexpr std::uint32_t raw() const noexcept { return value_; }
  friend constexpr bool operator==(seq32, seq32) noexcept = default;

 private:
  std::uint32_t value_ = 0;
};

// The number `n` bytes past `a`.
constexpr seq32 operator+(seq32 a, std::uint32_t n) noexcept { return seq32(a.raw() + n); }
// How far `a` lies past `b`: negative when it is before it. Meaningful for
// numbers less than 2^31 apart, as every window is.
constexpr std::int32_t operator-(seq32 a, seq32 b) noexcept {
  return static_cast<std::int32_t>(a.raw() - b.raw());
}
constexpr bool before(seq32 a, seq32 b) noexcept { return a - b < 0; }
constexpr bool after(seq32 a, seq32 b) noexcept { return a - b > 0; }

}  // namespace nfq
