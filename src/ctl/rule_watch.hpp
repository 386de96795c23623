// SPDX-License-Identifier: GPL-2.0-or-later
// The watch on a rule file: an inotify watch on the directory of the name
// given and, for a symlink, on its target's (looked up again after each
// reload: the link may point elsewhere now). It says when the file changed
// and its writer is done, so that a burst of changes makes one reload.
//
// Editors save by writing in place (IN_CLOSE_WRITE) or by renaming a new file
// over the old one (IN_MOVED_TO); a file removed or renamed away, a mode
// changed and a link made are changes too; IN_MODIFY says a writer is at work.
// Used on nfqctl's main thread, from its poll loop.
//
//   rule_watch watch(path, warn);
//   poll(... watch.fd() ...);  watch.on_readable();
//   if (watch.settled(now)) { watch.clear(); reload(); watch.follow_target(); }
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ctl/subprocess.hpp"

namespace nfqctl {

class rule_watch {
 public:
  using clock = std::chrono::steady_clock;
  // A burst of changes (an editor's backup, then the file) settles this long
  // before one reload.
  static constexpr auto SETTLE = std::chrono::milliseconds(200);
  // A file written to (or made) and not yet closed is waited for this long at
  // most: a writer that never closes (truncate(2) by name) must not stop reloads.
  static constexpr auto WRITER_PATIENCE = std::chrono::seconds(10);

  // `warn` gets what cannot be watched (reloads then need SIGHUP).
  rule_watch(std::string path, std::function<void(const std::string&)> warn);
  rule_watch(const rule_watch&) = delete;
  rule_watch& operator=(const rule_watch&) = delete;

  // The inotify descriptor to poll, -1 without a watch.
  int fd() const noexcept { return watch_ ? watch_.get() : -1; }
  // Reads the events that are there.
  void on_readable();
  // The directories to watch, looked up again.
  void follow_target();
  // A change is pending (the poll loop then wakes sooner).
  bool changed() const noexcept { return changed_at_.has_value(); }
  // The pending change has settled and its writer is done (or waited for long enough).
  bool settled(clock::time_point now) const;
  void clear() noexcept {
    changed_at_.reset();
    writing_since_.reset();
  }

 private:
  struct watched_name {
    int wd = -1;
    std::string name;
    std::filesystem::path dir;
  };
  bool is_watched(int wd, const char* name) const;
  bool is_symlink(int wd, const char* name) const;

  std::string path_;
  std::function<void(const std::string&)> warn_;
  unique_fd watch_;
  // The names watched in each directory: the rule file's, and a symlink's target's.
  std::vector<watched_name> watched_;
  std::optional<clock::time_point> changed_at_;
  std::optional<clock::time_point> writing_since_;  // a write to the file not yet closed
};

}  // namespace nfqctl
