// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/subprocess.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace nfqctl {

// Starts programs over pipes and keeps hold of them until they are reaped. `run_program` feeds a
// program, collects its output and waits for it in one call, while `child_process::spawn` returns
// a running child with its streams and pidfd. Shared by the `child_process` methods is `pid_`:
// above 0 it means a child still to be reaped, and reaping sets it to -1, so that a number the
// kernel may reuse is not waited for or killed.
unique_fd& unique_fd::operator=(unique_fd&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.release();
  }
  return *this;
}

int unique_fd::release() noexcept { return std::exchange(fd_, -1); }

// The member is cleared before the close, so a second call does nothing and cannot close a number
// reused since.
void unique_fd::close() noexcept {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0) ::close(fd);
}

namespace {

struct Pipe {
  unique_fd read, write;
};

// Close-on-exec keeps these ends out of started programs; the copies `dup2` makes on 0, 1 and 2
// lack the flag and survive the exec.
Pipe make_pipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return {unique_fd(fds[0]), unique_fd(fds[1])};
}

// The pointers borrow from `v`, which must outlive them unchanged. The final null is the end mark
// that exec requires.
std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// In the child between fork and exec: only async-signal-safe calls.
void reset_signals() {
  // A blocked mask and ignored signals would otherwise pass through exec into the new program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGUSR2, SIGCHLD}) signal(sig, SIG_DFL);
}

}  // namespace

program_result run_program(const std::vector<std::string>& argv, const std::string& input) {
  program_result result;
  Pipe in = make_pipe(), out = make_pipe();
  // Built before the fork, since allocating memory in the child is not async-signal-safe.
  std::vector<char*> args = c_strings(argv);
  const pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    reset_signals();
    dup2(in.read.get(), 0);
    dup2(out.write.get(), 1);
    // Both output streams share one pipe, so error text lands in `result.output` too.
    dup2(out.write.get(), 2);
    execvp(args[0], args.data());
    // `_exit` skips the exit handlers and does not flush stdio buffers copied from the parent.
    _exit(127);
  }
  in.read.close();
  // While the parent held this end open, the read loop below would never see end of file.
  out.write.close();
  // Small inputs and outputs: write everything, then read to the end.
  std::size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(in.write.get(), input.data() + done, input.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A failed write only ends the feeding; output and exit status are still collected.
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Gives the program end of file on its standard input.
  in.write.close();
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out.read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A program ended by a signal has no exit code and is reported as -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (result.status == 127 && result.output.empty()) result.output = argv[0] + ": cannot run";
  while (!result.output.empty() && result.output.back() == '\n') result.output.pop_back();
  return result;
}

child_process child_process::spawn(const std::vector<std::string>& argv,
                                   const std::vector<std::string>& env,
                                   const std::vector<int>& inherit) {
  Pipe in = make_pipe(), out = make_pipe(), err = make_pipe();
  Pipe exec_report = make_pipe();  // closed by a successful exec, carries errno otherwise
  std::vector<char*> args = c_strings(argv), envp = c_strings(env);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid == 0) {
    reset_signals();
    // The filter must not outlive a controller that was killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before `prctl` took effect, in which case no death signal would
    // come.
    if (getppid() != parent) _exit(127);
    dup2(in.read.get(), 0);
    dup2(out.write.get(), 1);
    dup2(err.write.get(), 2);
    // Out of the way first, so that one placed at 3 never lands on another still to place.
    int moved[8];
    const std::size_t count = std::min<std::size_t>(inherit.size(), 8);
    // With `inherit` {4, 3}, copying 4 straight onto 3 would destroy the original 3 before its
    // turn. Copies at 64 or above are out of reach of the targets 3 to 10.
    for (std::size_t i = 0; i < count; ++i) moved[i] = fcntl(inherit[i], F_DUPFD_CLOEXEC, 64);
    for (std::size_t i = 0; i < count; ++i) dup2(moved[i], static_cast<int>(3 + i));
    execve(args[0], args.data(), envp.data());
    const int e = errno;
    (void)!::write(exec_report.write.get(), &e, sizeof e);
    _exit(127);
  }
  // The read below ends only when no write end is left, so the parent must drop its own.
  exec_report.write.close();
  int exec_errno = 0;
  ssize_t n;
  while ((n = ::read(exec_report.read.get(), &exec_errno, sizeof exec_errno)) < 0 &&
         errno == EINTR) {
  }
  // Bytes mean that exec failed and carry its errno; end of file means that it succeeded. The
  // failed child is reaped before the throw, so no zombie stays.
  if (n > 0) {
    waitpid(pid, nullptr, 0);
    throw std::system_error(exec_errno, std::generic_category(), "cannot run " + argv[0]);
  }
  child_process c;
  // Set before the pidfd is opened: if that throws, the destructor of `c` kills and reaps the
  // child.
  c.pid_ = pid;
  c.pidfd_ = unique_fd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!c.pidfd_) throw std::system_error(errno, std::generic_category(), "pidfd_open");
  c.in_ = std::move(in.write);
  c.out_ = std::move(out.read);
  c.err_ = std::move(err.read);
  return c;
}

// The source is left with `pid_` -1, so its destructor leaves the child alone.
child_process::child_process(child_process&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      pidfd_(std::move(o.pidfd_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)) {}

// A child already held is ended and reaped first; overwriting `pid_` would lose track of it.
child_process& child_process::operator=(child_process&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0) {
      in_.close();
      wait_or_kill(0);
    }
    pid_ = std::exchange(o.pid_, -1);
    pidfd_ = std::move(o.pidfd_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
  }
  return *this;
}

child_process::~child_process() {
  if (pid_ > 0) {
    in_.close();
    wait_or_kill(0);
  }
}

// False means standard input is closed or a write failed; part of `data` may have been written by
// then.
bool child_process::write_stdin(const std::string& data) {
  if (!in_) return false;
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(in_.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void child_process::close_output(int fd) {
  if (fd == out_.get()) out_.close();
  if (fd == err_.get()) err_.close();
}

// Returns the raw wait status, or -1 when there is no child or it still runs. Success forgets the
// pid, so a status is handed out once.
int child_process::try_wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r != pid_) return -1;
  pid_ = -1;
  pidfd_.close();
  return status;
}

// A pidfd turns readable when its process ends, so `poll` waits for the exit up to the timeout.
// With 0 there is no wait: a child still running is killed at once. Without a child the result is
// 0.
int child_process::wait_or_kill(int timeout_ms) {
  if (pid_ <= 0) return 0;
  pollfd p{pidfd_.get(), POLLIN, 0};
  if (timeout_ms > 0) {
    while (poll(&p, 1, timeout_ms) < 0 && errno == EINTR) {
    }
  }
  int status = try_wait();
  if (status != -1) return status;
  kill(pid_, SIGKILL);
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  pidfd_.close();
  return status;
}

// Takes the raw status from `waitpid`, not an exit code: an exit with 3 gives "exit status 3", a
// death by SIGKILL starts with "signal 9".
std::string describe_status(int wait_status) {
  if (WIFEXITED(wait_status)) return "exit status " + std::to_string(WEXITSTATUS(wait_status));
  if (WIFSIGNALED(wait_status))
    return "signal " + std::to_string(WTERMSIG(wait_status)) + " (" +
           strsignal(WTERMSIG(wait_status)) + ")";
  return "status " + std::to_string(wait_status);
}

}  // namespace nfqctl
