// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/namespace_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace nfqctl {

namespace_lock::result namespace_lock::take_for_this_namespace() {
  struct stat ns {};
  if (stat("/proc/self/ns/net", &ns) != 0) return result::unavailable;
  mkdir("/run/nfqctl", 0755);
  const std::string path = "/run/nfqctl/netns-" + std::to_string(ns.st_ino) + ".lock";
  const result r = take(path);
  if (r == result::held_elsewhere) path_ = path;  // for the message
  return r;
}

namespace_lock::result namespace_lock::take(const std::string& path) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    unique_fd fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd) return result::unavailable;
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return result::held_elsewhere;
    // A run that ended between our open and flock removed the file we
    // locked: a lock on it guards nothing, so take the one now at the path.
    struct stat held {
    }, named{};
    if (fstat(fd.get(), &held) == 0 && stat(path.c_str(), &named) == 0 &&
        held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
      fd_ = std::move(fd);
      path_ = path;
      return result::taken;
    }
  }
  return result::unavailable;
}

void namespace_lock::release() noexcept {
  if (!fd_) return;
  unlink(path_.c_str());
  fd_.close();
}

}  // namespace nfqctl
