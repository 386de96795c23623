// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/file_trust.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace nfqctl {

namespace {

// Looks for a way that someone other than root or a file's owner could change the file, and words
// the first one found as text. untrusted_because resolves the path, checks the file's own mode,
// then walks up from the directory of the resolved target and, where the given name sits in
// another directory, up from there too. Both walks compare against the owner of the target.
std::string mode_text(mode_t mode) {
  char buf[16];
  // The mask drops the file type bits, so an st_mode of 0100664 prints as 0664.
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

std::optional<std::string> writable_by_others(const std::string& what, const struct stat& st) {
  const std::string is = what.empty() ? "" : what + " is ";
  if (st.st_mode & S_IWOTH) return is + "writable by everyone (mode " + mode_text(st.st_mode) + ")";
  if (st.st_mode & S_IWGRP)
    return is + "writable by its group (mode " + mode_text(st.st_mode) + ")";
  return std::nullopt;
}

// `dir` and every directory above it.
std::optional<std::string> untrusted_directories(std::filesystem::path dir, uid_t owner) {
  for (;;) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return std::nullopt;
    if (st.st_uid != 0 && st.st_uid != owner)
      return "its directory " + dir.string() + " belongs to uid " + std::to_string(st.st_uid) +
             ", neither root nor the file's owner";
    // The sticky bit excuses only the mode; the owner test above has already been applied.
    if (!(st.st_mode & S_ISVTX))
      if (auto why = writable_by_others("its directory " + dir.string(), st)) return why;
    // The parent of / is / itself, so without this test the walk would never end.
    if (dir == dir.root_path() || dir.empty()) return std::nullopt;
    dir = dir.parent_path();
  }
}

}  // namespace

std::optional<std::string> untrusted_because(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::canonical(path, ec);
  struct stat st {};
  if (ec || stat(target.c_str(), &st) != 0) return std::nullopt;
  if (auto why = writable_by_others("", st)) return why;
  if (auto why = untrusted_directories(target.parent_path(), st.st_uid)) return why;
  // A symlink is replaced through the directory that holds it.
  const std::filesystem::path given = std::filesystem::absolute(path, ec);
  if (ec) return std::nullopt;
  const std::filesystem::path holder = std::filesystem::canonical(given.parent_path(), ec);
  if (ec || holder == target.parent_path()) return std::nullopt;
  return untrusted_directories(holder, st.st_uid);
}

}  // namespace nfqctl
