// SPDX-License-Identifier: GPL-2.0-or-later
// Owners of Hyperscan's C handles, and the error type for its failures.
//
// Each handle is wrapped the moment Hyperscan hands it over, so it is freed
// on every path, exceptions included:
//
//   hs_database_t* raw = nullptr;
//   const hs_error_t rc = hs_compile_multi(..., &raw, &raw_error);
//   database_ptr db(raw);   // freed with hs_free_database when db goes
#pragma once

#include <hs.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace nfq {

struct database_deleter {
  void operator()(hs_database_t* db) const noexcept { hs_free_database(db); }
};
struct scratch_deleter {
  void operator()(hs_scratch_t* scratch) const noexcept { hs_free_scratch(scratch); }
};
// Closing needs neither a scratch space nor the database when no match is
// reported, so a stream matcher can be closed after its rule set is gone.
struct stream_deleter {
  void operator()(hs_stream_t* stream) const noexcept {
    hs_close_stream(stream, nullptr, nullptr, nullptr);
  }
};
struct compile_error_deleter {
  void operator()(hs_compile_error_t* error) const noexcept { hs_free_compile_error(error); }
};

// hs_expression_info's answer comes from the misc allocator, which the
// filter leaves to malloc.
struct expression_info_deleter {
  void operator()(hs_expr_info_t* info) const noexcept { std::free(info); }
};

using database_ptr = std::unique_ptr<hs_database_t, database_deleter>;
using scratch_ptr = std::unique_ptr<hs_scratch_t, scratch_deleter>;
using stream_ptr = std::unique_ptr<hs_stream_t, stream_deleter>;
using compile_error_ptr = std::unique_ptr<hs_compile_error_t, compile_error_deleter>;
using expression_info_ptr = std::unique_ptr<hs_expr_info_t, expression_info_deleter>;

// Hyperscan refused to compile, allocate, open or scan.
class hyperscan_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace nfq
