// SPDX-License-Identifier: GPL-2.0-or-later
// main() of the kernel test binaries: every test process gets a network
// namespace of its own before any test runs, so the queue numbers it binds
// (1000 upward) are private to it and nothing it queues leaves it.
#include <gtest/gtest.h>
#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Listing the tests (test discovery at build time) needs no namespace.
  if (!testing::GTEST_FLAG(list_tests) && unshare(CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "unshare(CLONE_NEWNET): %s (these tests run as root)\n",
                 std::strerror(errno));
    return 1;
  }
  return RUN_ALL_TESTS();
}
