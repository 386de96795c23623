// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/filter_process.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <filesystem>
#include <string_view>
#include <utility>

// Finds the filter program, builds its environment, starts it with a control socket and turns its
// output into lines for a callback. The caller's loop runs add_poll_fds, poll and read_polled in
// that order on one vector, because the first records positions that the last looks up. hand_over
// later sends a descriptor over the end of the socket that spawn kept.
extern char** environ;

namespace nfqctl {

std::string find_filter(const std::string& given) {
  if (!given.empty()) return given;
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto beside = self.parent_path() / "nfqfilter";
    if (access(beside.c_str(), X_OK) == 0) return beside.string();
  }
  if (const char* path = getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::string dir(rest.substr(0, colon));
      // An empty PATH entry means the current directory: /usr/bin::/bin tries /usr/bin/nfqfilter,
      // ./nfqfilter, then /bin/nfqfilter.
      const std::string candidate = (dir.empty() ? "." : dir) + "/nfqfilter";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return "nfqfilter";
}

std::vector<std::string> filter_environment(const run_options& options, const queue_shape& shape) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    const std::string_view name = var.substr(0, var.find('='));
    // Inherited values are dropped even where nothing replaces them below, so a METRICS_ADDR or
    // FAIL_OPEN set for nfqctl itself cannot switch on what the options leave off.
    if (name != "NTHREADS" && name != "HANDOVER_CONTROL_FD" && name != "HANDOVER_FROM_FD" &&
        name != "MATCH_MODE" && name != "METRICS_ADDR" && name != "FAIL_OPEN" &&
        name != "QUEUE_GSO" && name != "SEGMENT_QUEUES")
      env.emplace_back(var);
  }
  // Segment queues come on top of the threads asked for: 4 threads and 2 segment queues give
  // NTHREADS=6.
  env.push_back("NTHREADS=" + std::to_string(options.threads + shape.segment_queues));
  env.push_back(std::string("QUEUE_GSO=") + (shape.whole_aggregates ? "1" : "0"));
  if (shape.whole_aggregates)
    env.push_back("SEGMENT_QUEUES=" + std::to_string(shape.segment_queues));
  env.push_back("MATCH_MODE=" + options.mode);
  if (!options.metrics.empty()) env.push_back("METRICS_ADDR=" + options.metrics);
  if (options.fail_open) env.push_back("FAIL_OPEN=1");
  // A gateway's workers poll rather than sleep between batches (the
  // filter's own default is to sleep); the environment can say otherwise.
  if (shape.routes_traffic && std::getenv("BUSY_POLL_US") == nullptr) {
    env.push_back("BUSY_POLL_US=" + std::to_string(ROUTER_BUSY_POLL_US));
  }
  return env;
}

void filter_process::spawn(const std::string& path, const std::vector<std::string>& env,
                           int state_from) {
  // A partial line left by an earlier process would otherwise be joined to the new one's first
  // line.
  out_.clear();
  err_.clear();
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::system_error(errno, std::generic_category(), "socketpair");
  unique_fd ours(pair[0]), theirs(pair[1]);
  std::vector<std::string> with = env;
  // The order matters: the control socket comes first and the state descriptor second, matching
  // the numbers 3 and 4 in the variables.
  std::vector<int> inherit{theirs.get()};
  with.push_back("HANDOVER_CONTROL_FD=3");
  if (state_from >= 0) {
    inherit.push_back(state_from);
    with.push_back("HANDOVER_FROM_FD=4");
  }
  child_ = child_process::spawn({path}, with, inherit);
  control_ = std::move(ours);
}

bool filter_process::hand_over(int state_to) {
  if (!control_) return false;
  // A stream socket needs at least one byte of data to carry a descriptor along.
  char byte = 'H';
  iovec iov{&byte, 1};
  alignas(cmsghdr) char buffer[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = buffer;
  msg.msg_controllen = sizeof buffer;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &state_to, sizeof state_to);
  ssize_t n;
  // MSG_NOSIGNAL turns a closed peer into an error return, hence false, where SIGPIPE could end
  // nfqctl.
  while ((n = sendmsg(control_.get(), &msg, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
  }
  return n == 1;
}

void filter_process::add_poll_fds(std::vector<pollfd>& fds) {
  const auto add = [&fds](int fd) {
    // A closed output gets no entry, and its -1 makes read_polled see no events for it.
    if (fd < 0) return -1;
    fds.push_back({fd, POLLIN, 0});
    return static_cast<int>(fds.size()) - 1;
  };
  out_at_ = add(child_.stdout_fd());
  err_at_ = add(child_.stderr_fd());
  pid_at_ = add(child_.pidfd());
}

std::optional<int> filter_process::read_polled(const std::vector<pollfd>& fds,
                                               const line_handler& on_line) {
  const auto revents = [&fds](int at) {
    return at >= 0 ? fds[static_cast<std::size_t>(at)].revents : 0;
  };
  // A pipe whose writer is gone may report POLLHUP without POLLIN; it must still be read to reach
  // end of file and be closed.
  if (revents(out_at_) & (POLLIN | POLLHUP | POLLERR))
    drain(child_.stdout_fd(), out_, output_stream::out, on_line);
  if (revents(err_at_) & (POLLIN | POLLHUP | POLLERR))
    drain(child_.stderr_fd(), err_, output_stream::err, on_line);
  if (!(revents(pid_at_) & POLLIN)) return std::nullopt;
  // Its last lines are still in the pipes: read them before reporting the exit.
  while (child_.stdout_fd() >= 0 || child_.stderr_fd() >= 0) {
    if (child_.stdout_fd() >= 0) drain(child_.stdout_fd(), out_, output_stream::out, on_line);
    if (child_.stderr_fd() >= 0) drain(child_.stderr_fd(), err_, output_stream::err, on_line);
  }
  const int status = child_.try_wait();
  if (status == -1) return std::nullopt;
  return status;
}

void filter_process::drain(int fd, line_buffer& buf, output_stream s, const line_handler& on_line) {
  if (!buf.read_from(fd, [&on_line, s](const std::string& l) { on_line(l, s); }))
    child_.close_output(fd);
}

bool filter_process::line_buffer::read_from(
    int fd, const std::function<void(const std::string&)>& on_line) {
  char buf[65536];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  // An interrupted read, or one with nothing to give yet, keeps the pipe open; other errors count
  // as its end.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) {
    // Output that ends without a line feed is still delivered, as a last line.
    if (!partial_.empty()) on_line(std::exchange(partial_, {}));
    return false;
  }
  partial_.append(buf, static_cast<std::size_t>(n));
  std::size_t start = 0, eol;
  // With "ab" held over and "c\nde\nf" read, this passes on "abc" and "de", leaves start at 7, and
  // the erase below keeps "f" for the next read.
  while ((eol = partial_.find('\n', start)) != std::string::npos) {
    on_line(partial_.substr(start, eol - start));
    start = eol + 1;
  }
  partial_.erase(0, start);
  return true;
}

}  // namespace nfqctl
