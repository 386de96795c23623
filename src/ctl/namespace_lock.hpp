// SPDX-License-Identifier: GPL-2.0-or-later
// One `nfqctl run` per network namespace: a second one would fight over the
// same chains. The lock is a file in /run/nfqctl/ named after the namespace,
// held with flock for the run's life and removed when the run ends (a killed
// run's file is taken over by the next run).
//
//   namespace_lock lock;
//   if (lock.take_for_this_namespace() == namespace_lock::result::held_elsewhere) ...
#pragma once

#include <string>

#include "ctl/subprocess.hpp"

namespace nfqctl {

class namespace_lock {
 public:
  enum class result { taken, held_elsewhere, unavailable };
  namespace_lock() = default;
  namespace_lock(const namespace_lock&) = delete;
  namespace_lock& operator=(const namespace_lock&) = delete;
  ~namespace_lock() { release(); }

  // The lock of the namespace this process is in; `unavailable` where no
  // lock can be made (the run then goes on unguarded).
  result take_for_this_namespace();
  result take(const std::string& path);
  const std::string& path() const noexcept { return path_; }
  // Removed while still locked, so that no later run can lock the old file.
  void release() noexcept;

 private:
  unique_fd fd_;
  std::string path_;
};

}  // namespace nfqctl
