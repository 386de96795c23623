// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/rule_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace nfqctl {

// Turns inotify events on the directories of a rule file, and of its symlink target, into two
// times: the last change and the first write still open. `on_readable` sets both, `settled` judges
// them, and `follow_target` rebuilds the list of names that events are matched against. When
// inotify cannot be set up, the user is warned once here and `follow_target` later returns at
// once.
rule_watch::rule_watch(std::string path, std::function<void(const std::string&)> warn)
    : path_(std::move(path)), warn_(std::move(warn)) {
  watch_ = unique_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch_) {
    warn_("cannot watch " + path_ + " for changes (" + std::strerror(errno) +
          "); reload with SIGHUP");
    return;
  }
  follow_target();
}

void rule_watch::on_readable() {
  alignas(inotify_event) char buf[4096];
  const ssize_t len = ::read(watch_.get(), buf, sizeof buf);
  // A failed read gives -1, so the loop does not run.
  for (ssize_t off = 0; off < len;) {
    const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
    // The directory's own mode changing (ev->len 0) may make the file untrusted.
    const bool ours = ev->len > 0 ? is_watched(ev->wd, ev->name) : (ev->mask & IN_ATTRIB) != 0;
    if (ours) {
      // Each further event moves this time forward, so a burst counts as one change.
      // `writing_since_` instead keeps its first value, so repeated writes do not extend the
      // patience.
      changed_at_ = clock::now();
      // Written to, or made (a symlink is whole when made): the reload waits
      // for the writer's close.
      if ((ev->mask & IN_MODIFY) || ((ev->mask & IN_CREATE) && !is_symlink(ev->wd, ev->name)))
        writing_since_ = writing_since_.value_or(clock::now());
      if (ev->mask & (IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM))
        writing_since_.reset();
    }
    // Records vary in length: `ev->len` counts the name with its padding.
    off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
  }
}

// With the last event at 0 ms and no open write, this turns true just after 200 ms. With a write
// open since 0 ms, it also needs the close event or more than 10 s.
bool rule_watch::settled(clock::time_point now) const {
  return changed_at_ && now - *changed_at_ > SETTLE &&
         (!writing_since_ || now - *writing_since_ > WRITER_PATIENCE);
}

void rule_watch::follow_target() {
  if (!watch_) return;
  std::error_code ec;
  const std::filesystem::path given = std::filesystem::absolute(path_, ec);
  std::vector<std::filesystem::path> wanted{given};
  const std::filesystem::path target = std::filesystem::canonical(given, ec);
  if (ec) {  // the target is gone for now: keep watching where it was
    for (const watched_name& w : watched_)
      if (w.dir / w.name != given) wanted.push_back(w.dir / w.name);
  } else if (target != given) {
    wanted.push_back(target);
  }
  std::vector<watched_name> now;
  for (const std::filesystem::path& p : wanted) {
    // A name already watched keeps its descriptor, so only new names call inotify.
    const auto kept = std::find_if(watched_.begin(), watched_.end(),
                                   [&p](const watched_name& w) { return w.dir / w.name == p; });
    if (kept != watched_.end()) {
      now.push_back(*kept);
      continue;
    }
    constexpr std::uint32_t mask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE |
                                   IN_CREATE | IN_ATTRIB | IN_MODIFY;
    const int wd = inotify_add_watch(watch_.get(), p.parent_path().c_str(), mask);
    if (wd < 0) {
      warn_("cannot watch " + p.parent_path().string() + " for changes of " + path_ + " (" +
            std::strerror(errno) + "); reload with SIGHUP");
      continue;
    }
    now.push_back({wd, p.filename().string(), p.parent_path()});
  }
  // Compared by descriptor, not name: inotify returns the same one for a directory added twice, so
  // it must stay while any name still uses it.
  for (const watched_name& old : watched_) {
    const bool still = std::any_of(now.begin(), now.end(),
                                   [&old](const watched_name& w) { return w.wd == old.wd; });
    if (!still) inotify_rm_watch(watch_.get(), old.wd);
  }
  watched_ = std::move(now);
}

bool rule_watch::is_watched(int wd, const char* name) const {
  return std::any_of(watched_.begin(), watched_.end(),
                     [wd, name](const watched_name& w) { return w.wd == wd && w.name == name; });
}

// `lstat` looks at the link itself; `stat` would follow it. A name already gone counts as no
// symlink.
bool rule_watch::is_symlink(int wd, const char* name) const {
  for (const watched_name& w : watched_) {
    if (w.wd != wd || w.name != name) continue;
    struct stat st {};
    return lstat((w.dir / w.name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  }
  return false;
}

}  // namespace nfqctl
