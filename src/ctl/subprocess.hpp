// SPDX-License-Identifier: GPL-2.0-or-later
// child_process processes: short commands run to completion (iptables) and the filter,
// a long-running child whose three standard streams are pipes owned here.
//
// Children start with the default signal mask and dispositions, whatever the
// caller blocked for its signalfd.
//
//   program_result r = run_program({"iptables", "-w", "-S"});
//   child_process filter = child_process::spawn({"/usr/bin/nfqfilter"}, environment);
//   filter.write_stdin("1C616263\n");
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace nfqctl {

struct program_result {
  int status = -1;     // exit status, or -1 when the program could not run or was killed
  std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] (searched in PATH) with `input` on its standard input and waits for it.
program_result run_program(const std::vector<std::string>& argv, const std::string& input = "");

// A file descriptor with one owner.
class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
  unique_fd& operator=(unique_fd&& o) noexcept;
  unique_fd(const unique_fd&) = delete;
  unique_fd& operator=(const unique_fd&) = delete;
  ~unique_fd() { close(); }
  int get() const { return fd_; }
  int release() noexcept;
  void close() noexcept;  // idempotent
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

class child_process {
 public:
  // Throws std::system_error when the program cannot be started. The
  // descriptors in `inherit` are the child's 3, 4, ... (nothing else of
  // the caller's is inherited).
  static child_process spawn(const std::vector<std::string>& argv,
                             const std::vector<std::string>& env,
                             const std::vector<int>& inherit = {});

  child_process() = default;
  child_process(child_process&& o) noexcept;
  child_process& operator=(child_process&& o) noexcept;
  ~child_process();  // kills and reaps a child still running

  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }  // readable once the child has exited
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }

  // Writes all of `data`; false when the child's standard input is gone.
  bool write_stdin(const std::string& data);
  void close_stdin() { in_.close(); }
  void close_output(int fd);  // after end of file on stdout_fd() or stderr_fd()

  // Reaps the child when it has exited: returns its wait status, or -1 while it runs.
  int try_wait();
  // Waits up to `timeout_ms`, then kills; returns the wait status.
  int wait_or_kill(int timeout_ms);
  bool running() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  unique_fd pidfd_, in_, out_, err_;
};

// "exit status 1", "signal 9 (Killed)".
std::string describe_status(int wait_status);

}  // namespace nfqctl
