// SPDX-License-Identifier: GPL-2.0-or-later
// How the filter process ends, seen from its controller: the real executable
// runs in a private network namespace with a given standard input.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using strings = std::vector<std::string>;

struct run_result {
  // Raw `waitpid` status, not an exit code: decode it with `WIFEXITED` and `WEXITSTATUS`.
  int status = -1;
  std::string out;
  strings updater_lines;  // the stderr lines of the configuration loop
};

// A file that cannot be opened reads as an empty string, with no error.
std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// The file outlives this call; the caller unlinks it by the returned path.
std::string temp_file(const std::string& content) {
  // `mkstemp` replaces the X's in place, so this must be a writable array.
  char path[] = "/tmp/nfq_config_test_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("mkstemp");
  const ssize_t n = write(fd, content.data(), content.size());
  close(fd);
  if (n != static_cast<ssize_t>(content.size())) throw std::runtime_error("write");
  return path;
}

// Runs the filter in a network namespace of its own (so queue 1000 is free)
// with `stdin_fd` as its standard input.
run_result run_filter(int stdin_fd) {
  // Files rather than pipes take the output, so the child cannot block on a full pipe while the
  // parent only polls for its exit.
  const std::string out_path = temp_file("");
  const std::string err_path = temp_file("");
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_TRUNC);
    const int err = open(err_path.c_str(), O_WRONLY | O_TRUNC);
    // The namespace must be entered before `execl`, which keeps it. `_exit` skips the exit
    // handlers and stdio buffers inherited from the test process; 99 marks a failed setup and 98 a
    // failed exec, both distinct from the expected 1.
    if (unshare(CLONE_NEWNET) != 0 || out < 0 || err < 0 || dup2(stdin_fd, 0) < 0 ||
        dup2(out, 1) < 0 || dup2(err, 2) < 0)
      _exit(99);
    // Overrides whatever the test's own environment holds; the tests expect a single queue,
    // "QUEUES 1000 1000".
    setenv("NTHREADS", "1", 1);
    unsetenv("MATCH_MODE");
    execl(NFQFILTER_BIN, NFQFILTER_BIN, static_cast<char*>(nullptr));
    _exit(98);
  }
  run_result r;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // With `WNOHANG`, 0 means the child is still running.
  while (waitpid(pid, &r.status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Reaps the killed child; its status now reports a signal, so the callers' `WIFEXITED` check
      // fails too.
      waitpid(pid, &r.status, 0);
      ADD_FAILURE() << "the filter did not exit";
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.out = slurp(out_path);
  std::istringstream err(slurp(err_path));
  for (std::string line; std::getline(err, line);) {
    // Other stderr lines are dropped, so they cannot upset the exact comparisons in the tests.
    if (line.find("[updater]") != std::string::npos) r.updater_lines.push_back(line);
  }
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return r;
}

class FilterProcess : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a queue";
  }
};

TEST_F(FilterProcess, ClosedStandardInputEndsWithStatusOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // This must precede the fork in `run_filter`: a write end inherited by the child would keep the
  // pipe open, and its read would never see the end of input.
  close(fds[1]);  // the controller is gone before sending anything
  const run_result r = run_filter(fds[0]);
  close(fds[0]);
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.out, "QUEUES 1000 1000\n");
  EXPECT_EQ(r.updater_lines, strings{"[fatal] [updater] cin.eof()"});
}

TEST_F(FilterProcess, LastLineWithoutLineFeedIsNeverApplied) {
  // The first line is complete; "1C63" meets the end of the file without a line feed.
  const std::string in_path = temp_file("1C61 1S62\n1C63");
  const int fd = open(in_path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const run_result r = run_filter(fd);
  close(fd);
  unlink(in_path.c_str());
  ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
  EXPECT_EQ(WEXITSTATUS(r.status), 1);
  EXPECT_EQ(r.out, "QUEUES 1000 1000\n");
  // The whole list is compared, so an update line for "1C63" would fail the test.
  EXPECT_EQ(r.updater_lines,
            (strings{"[info] [updater] Updating configuration with line 1C61 1S62",
                     "[info] [updater] Config update done", "[fatal] [updater] cin.eof()"}));
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
