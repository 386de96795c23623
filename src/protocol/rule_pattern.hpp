// SPDX-License-Identifier: GPL-2.0-or-later
// A rule as Hyperscan compiles it, the same in the filter and in `nfqctl
// check`: the flags of a rule and its expression written for the compiler,
// which takes expressions as zero-terminated strings.
//
// The flag values are Hyperscan's own (hs_compile.h); this header does not
// include Hyperscan, and each program that compiles rules checks them against
// it with a static_assert.
//
//   hs_compile_multi(..., hyperscan_flags(rule.case_sensitive), ...)
//   const std::string text = hyperscan_expression(rule.expression);  // zero bytes as \x00
#pragma once

#include <string>
#include <string_view>

namespace nfq::protocol {

inline constexpr unsigned HS_CASELESS = 1;     // HS_FLAG_CASELESS
inline constexpr unsigned HS_SINGLEMATCH = 8;  // HS_FLAG_SINGLEMATCH
inline constexpr unsigned HS_ALLOWEMPTY = 16;  // HS_FLAG_ALLOWEMPTY

// Every rule reports one match per scan and may match the empty payload
// (the empty expression matches everything); caseless when the token says 0.
constexpr unsigned hyperscan_flags(bool case_sensitive) noexcept {
  return HS_SINGLEMATCH | HS_ALLOWEMPTY | (case_sensitive ? 0U : HS_CASELESS);
}

// The expression with every zero byte written as the escape \x00, so that
// the compiler sees the whole expression and matches a zero byte where it
// stood: an escaped zero byte (a backslash before it) becomes \x00 as well,
// and one inside \Q...\E leaves the quoted text for the escape.
std::string hyperscan_expression(std::string_view expression);

}  // namespace nfq::protocol
