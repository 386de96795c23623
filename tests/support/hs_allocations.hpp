// SPDX-License-Identifier: GPL-2.0-or-later
// Hyperscan's allocations of databases, scratch spaces and stream matchers,
// counted through its allocator hooks: "allocates nothing" and "frees
// everything" are checked by count, since a freed and reallocated block may
// come back at the same address.
//
// Freed databases are overwritten: Hyperscan itself is not built with the
// sanitizers, so a scan through a matcher of a freed database would otherwise
// read the stale bytes undisturbed and go unnoticed.
//
//   count_hs_allocations();              // installs the hooks (SetUp)
//   hs_counts() = {};
//   ...;
//   EXPECT_EQ(hs_counts().live_streams(), 0);
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nfq::test {

struct hs_allocation_counts {
  int database_allocs = 0;
  int database_frees = 0;
  int scratch_allocs = 0;
  int scratch_frees = 0;
  int stream_allocs = 0;
  int stream_frees = 0;
  // Set to make the next stream allocations fail, as when memory runs out.
  bool fail_streams = false;

  int live_databases() const { return database_allocs - database_frees; }
  // hs_alloc_scratch also allocates and frees a temporary prototype, so a
  // scratch space is seen by what stays allocated, not by calls.
  int live_scratches() const { return scratch_allocs - scratch_frees; }
  int live_streams() const { return stream_allocs - stream_frees; }
};

hs_allocation_counts& hs_counts();

// Routes Hyperscan's allocations through the counters (process-wide).
void count_hs_allocations();

// While it lives, the header of every database allocated through the
// counters is overwritten, so Hyperscan refuses block-mode scans and new
// stream matchers on it; the bytes are put back when it
// goes, so that the databases can be freed as usual.
class scribbled_databases {
 public:
  scribbled_databases();
  ~scribbled_databases();
  scribbled_databases(const scribbled_databases&) = delete;
  scribbled_databases& operator=(const scribbled_databases&) = delete;
};

}  // namespace nfq::test
