// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/file_trust.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace nfqctl {
namespace {

namespace fs = std::filesystem;

// A fresh directory (0700, root's when run as root) with one rule file.
class FileTrust : public testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/nfqctl-trust-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr);
    base_ = name;
  }
  void TearDown() override { fs::remove_all(base_); }

  // `dir` under the base with `dir_mode`, holding "rules" with `file_mode`.
  std::string rules_in(const std::string& dir, mode_t dir_mode, mode_t file_mode) {
    const fs::path d = base_ / dir;
    fs::create_directories(d);
    const fs::path f = d / "rules";
    std::ofstream(f) << "client /x/\n";
    chmod(d.c_str(), dir_mode);
    chmod(f.c_str(), file_mode);
    return f.string();
  }

  fs::path base_;
};

TEST_F(FileTrust, OnlyItsOwnerAndRootMayChangeTheFile) {
  struct Case {
    mode_t dir_mode, file_mode;
    std::string why;  // "" when trusted; DIR stands for the file's directory
  };
  const Case cases[] = {
      {0755, 0644, ""},
      {0700, 0600, ""},
      {0755, 0444, ""},
      {0755, 0666, "writable by everyone (mode 0666)"},
      {0755, 0664, "writable by its group (mode 0664)"},
      {0755, 0646, "writable by everyone (mode 0646)"},
      // Through the directory others could replace the file.
      {0777, 0644, "its directory DIR is writable by everyone (mode 0777)"},
      {0775, 0644, "its directory DIR is writable by its group (mode 0775)"},
      // Sticky (/tmp): others cannot rename or remove what is not theirs.
      {01777, 0644, ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = rules_in("d" + std::to_string(n++), c.dir_mode, c.file_mode);
    SCOPED_TRACE(path + " " + std::to_string(c.dir_mode) + " " + std::to_string(c.file_mode));
    std::string want = c.why;
    if (const auto at = want.find("DIR"); at != std::string::npos)
      want.replace(at, 3, fs::path(path).parent_path().string());
    EXPECT_EQ(untrusted_because(path).value_or(""), want);
  }
  EXPECT_FALSE(untrusted_because((base_ / "missing").string()));  // the reader says it is missing
}

TEST_F(FileTrust, DirectoriesBelongToRootOrTheFilesOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const std::string path = rules_in("other", 0755, 0644);
  const fs::path dir = fs::path(path).parent_path();
  ASSERT_EQ(chown(dir.c_str(), 4321, 4321), 0);
  EXPECT_EQ(untrusted_because(path), "its directory " + dir.string() +
                                         " belongs to uid 4321, neither root nor the file's owner");
  ASSERT_EQ(chown(path.c_str(), 4321, 4321), 0);  // the directory's owner owns the file too
  EXPECT_FALSE(untrusted_because(path));
  // An ancestor counts as much as the file's own directory.
  const std::string deeper = rules_in("other/sub", 0755, 0644);
  EXPECT_EQ(
      untrusted_because(deeper),
      "its directory " + dir.string() + " belongs to uid 4321, neither root nor the file's owner");
}

TEST_F(FileTrust, ASymlinkIsJudgedByItsTargetAndByTheDirectoryHoldingIt) {
  const std::string good = rules_in("good", 0755, 0644);
  const std::string loose = rules_in("loose", 0777, 0644);
  fs::create_directories(base_ / "links");
  chmod((base_ / "links").c_str(), 0755);
  fs::create_symlink(loose, base_ / "links" / "to-loose");
  EXPECT_EQ(untrusted_because((base_ / "links" / "to-loose").string()),
            "its directory " + (base_ / "loose").string() + " is writable by everyone (mode 0777)");
  fs::create_symlink(good, base_ / "links" / "to-good");
  EXPECT_FALSE(untrusted_because((base_ / "links" / "to-good").string()));
  // Anyone could point a link in a world-writable directory elsewhere.
  fs::create_symlink(good, base_ / "loose" / "link");
  EXPECT_EQ(untrusted_because((base_ / "loose" / "link").string()),
            "its directory " + (base_ / "loose").string() + " is writable by everyone (mode 0777)");
}

}  // namespace
}  // namespace nfqctl
