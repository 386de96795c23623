// SPDX-License-Identifier: GPL-2.0-or-later
#include "support/hs_allocations.hpp"

#include <hs.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace nfq::test {

namespace {

// Counting hooks around malloc and free that Hyperscan calls once count_hs_allocations has
// installed them; tests read and reset the tallies through hs_counts. Database blocks also have
// their sizes recorded by address, which lets free_database overwrite a whole block and
// scribbled_databases find every live one.
hs_allocation_counts counts;
std::mutex database_sizes_mutex;
std::unordered_map<void*, std::size_t> database_sizes;

void* alloc_database(std::size_t n) {
  void* p = std::malloc(n);
  if (p == nullptr) return p;
  ++counts.database_allocs;
  const std::lock_guard<std::mutex> lock(database_sizes_mutex);
  database_sizes[p] = n;
  return p;
}
void free_database(void* p) {
  if (p == nullptr) return;
  ++counts.database_frees;
  {
    const std::lock_guard<std::mutex> lock(database_sizes_mutex);
    // The hook receives only a pointer, so the length comes from the map. The entry goes before
    // std::free, since another thread could be given the same address right after.
    if (auto it = database_sizes.find(p); it != database_sizes.end()) {
      std::memset(p, 0xa5, it->second);
      database_sizes.erase(it);
    }
  }
  std::free(p);
}
void* alloc_scratch(std::size_t n) {
  ++counts.scratch_allocs;
  return std::malloc(n);
}
void free_scratch(void* p) {
  if (p != nullptr) ++counts.scratch_frees;
  std::free(p);
}
void* alloc_stream(std::size_t n) {
  // Refused before counting, so a failed allocation leaves live_streams() unchanged.
  if (counts.fail_streams) return nullptr;
  ++counts.stream_allocs;
  return std::malloc(n);
}
void free_stream(void* p) {
  if (p != nullptr) ++counts.stream_frees;
  std::free(p);
}

}  // namespace

hs_allocation_counts& hs_counts() { return counts; }

namespace {
std::vector<std::pair<void*, std::string>> saved_databases;
}  // namespace

scribbled_databases::scribbled_databases() {
  const std::lock_guard<std::mutex> lock(database_sizes_mutex);
  for (const auto& [p, n] : database_sizes) {
    // The header (magic number and version) is what every block-mode scan checks.
    const std::size_t header = n < 16 ? n : 16;
    // Saves at most 16 bytes: a 10-byte block is saved whole, a 1000-byte one only in its first
    // 16.
    saved_databases.emplace_back(p, std::string(static_cast<const char*>(p), header));
    std::memset(p, 0x5a, header);
  }
}

scribbled_databases::~scribbled_databases() {
  // Writes through the saved pointers, so those databases must not be freed while this object
  // lives.
  for (const auto& [p, bytes] : saved_databases) std::memcpy(p, bytes.data(), bytes.size());
  saved_databases.clear();
}

void count_hs_allocations() {
  if (hs_set_database_allocator(alloc_database, free_database) != HS_SUCCESS ||
      hs_set_scratch_allocator(alloc_scratch, free_scratch) != HS_SUCCESS ||
      hs_set_stream_allocator(alloc_stream, free_stream) != HS_SUCCESS) {
    throw std::runtime_error("hs_set_*_allocator");
  }
}

}  // namespace nfq::test
