// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/handover.hpp"

#include <hs.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "control/settings.hpp"

namespace nfq {

namespace {

constexpr std::string_view WHERE = "handover";
using clock_type = std::chrono::steady_clock;

long long ms_since(clock_type::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - start).count();
}

// The file descriptor passed with one byte on the control socket; -1 when
// the controller closed it.
int receive_fd(int control) {
  char byte = 0;
  iovec iov{&byte, 1};
  alignas(cmsghdr) char control_buffer[CMSG_SPACE(sizeof(int))];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control_buffer;
  msg.msg_controllen = sizeof control_buffer;
  for (;;) {
    const ssize_t n = recvmsg(control, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
        return fd;
      }
    }
  }
}

// A worker waits in its receive for up to IDLE_INTERVAL_MS: an empty
// message on its socket wakes it at once (the kernel delivers a netlink
// message from one socket to another's port id to a sender with
// CAP_NET_ADMIN; the worker's dispatch passes NLMSG_NOOP by).
void wake(const std::vector<std::uint32_t>& ports) {
  const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
  if (fd < 0) return;  // the workers' idle time-out does the same, later
  for (const std::uint32_t port : ports) {
    nlmsghdr noop{};
    noop.nlmsg_len = sizeof noop;
    noop.nlmsg_type = NLMSG_NOOP;
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    (void)sendto(fd, &noop, sizeof noop, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  close(fd);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

std::string handover_build(const char* version) {
  return std::string("nfqfilter ") + version + " hyperscan " + hs_version();
}

std::string rules_identity(const rule_set& rules) {
  std::string out = rules.stream_mode() ? "stream" : "block";
  for (const direction d : {direction::client, direction::server}) {
    out += '\n';
    for (const rule& r : rules.rules(d)) out += r.token + ' ';
  }
  return out;
}

handover_sender::handover_sender(int control_fd, queue_block& block,
                                 std::vector<queue_context*> contexts, const active_rules& active,
                                 std::string build)
    : control_fd_(control_fd),
      block_(block),
      contexts_(std::move(contexts)),
      active_(active),
      build_(std::move(build)) {
  std::thread([this] { run(); }).detach();
}

void handover_sender::run() {
  const int state_fd = receive_fd(control_fd_);
  if (state_fd < 0) return;  // the controller is gone: the end of standard input ends the process
  hand_over(state_fd);
}

void handover_sender::hand_over(int state_fd) {
  const auto start = clock_type::now();
  log_line("info", WHERE, "handing over to the next filter");
  // The queue rules point at the next filter's queues already: what is on
  // its way to ours arrives within the grace, and is answered here.
  const auto grace = env_integer("HANDOVER_GRACE_MS", 0, 5000, 20, WHERE);
  std::this_thread::sleep_for(std::chrono::milliseconds(grace));

  std::mutex m;
  std::condition_variable written;
  std::size_t left = contexts_.size();
  std::vector<std::string> bodies(contexts_.size());
  std::size_t carried = 0, behind = 0;
  std::vector<std::uint32_t> ports;
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    ports.push_back(block_.endpoint(i).portid());
    contexts_[i]->ask_export([&, i](handover::queue_state&& s, tcp_tracker::handover_count count) {
      std::string body = handover::encode(s);
      const std::lock_guard<std::mutex> lock(m);
      bodies[i] = std::move(body);
      carried += count.carried;
      behind += count.left;
      if (--left == 0) written.notify_one();
    });
  }
  wake(ports);
  {
    std::unique_lock<std::mutex> lock(m);
    if (!written.wait_for(lock, std::chrono::seconds(10), [&] { return left == 0; })) {
      // The next filter reads no state and starts without it.
      fail_process(WHERE, "a worker did not write its queue's state within 10 s");
    }
  }
  std::string out;
  handover::write_header(
      out, {build_, rules_identity(*active_.get()), static_cast<std::uint32_t>(bodies.size())});
  bool sent = write_all(state_fd, out);
  for (std::size_t i = 0; i < bodies.size() && sent; ++i) {
    out.clear();
    handover::write_queue(out, static_cast<std::uint32_t>(i), bodies[i]);
    std::string().swap(bodies[i]);
    sent = write_all(state_fd, out);
  }
  close(state_fd);
  if (!sent) fail_process(WHERE, "the next filter did not take the state");
  log_line("info", WHERE,
           "handed over " + std::to_string(carried) + " connections (" + std::to_string(behind) +
               " left behind) in " + std::to_string(ms_since(start)) + " ms");
  end_process(0);
}

std::vector<handover::queue_state> receive_state(int fd, const rule_set& rules, std::size_t queues,
                                                 const handover::limits& limits,
                                                 const std::string& build) {
  const auto timeout = env_integer("HANDOVER_TIMEOUT_MS", 100, 600000, 10000, WHERE);
  const auto until = clock_type::now() + std::chrono::milliseconds(timeout);
  std::string all;
  char buffer[1 << 16];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - clock_type::now()).count();
    if (left <= 0)
      throw handover_error("no state within HANDOVER_TIMEOUT_MS (" + std::to_string(timeout) +
                           " ms)");
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) < 0 && errno != EINTR)
      throw handover_error(std::strerror(errno));
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) throw handover_error(std::strerror(errno));
    if (n == 0) break;
    all.append(buffer, static_cast<std::size_t>(n));
  }
  std::string_view in = all;
  const handover::header h = handover::read_header(in);
  handover::check_build(h.build, build);
  if (h.rules != rules_identity(rules)) throw handover_error("state of other rules");
  if (h.queues != queues) {
    throw handover_error("state of " + std::to_string(h.queues) + " queues, this filter has " +
                         std::to_string(queues));
  }
  std::vector<handover::queue_state> out;
  for (std::uint32_t i = 0; i < h.queues; ++i)
    out.push_back(handover::decode(handover::read_queue(in, i), limits));
  if (!in.empty()) throw handover_error("bytes past the last queue's state");
  return out;
}

}  // namespace nfq
