// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/handover.hpp"

#include <hs.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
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
  // Room for a few parts in the socket: the workers go on writing while the
  // next filter takes a part in (the forced size needs CAP_NET_ADMIN).
  const int room = 8 << 20;
  if (setsockopt(state_fd, SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
    (void)setsockopt(state_fd, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);

  // The workers' frames, written here in the order they come: each worker
  // writes its connections a part at a time, so the next filter takes the
  // first parts in while the rest are still being written.
  std::mutex m;
  std::condition_variable written;
  std::deque<std::string> frames;
  std::size_t left = contexts_.size();
  std::size_t carried = 0, behind = 0;
  const auto put = [&](std::string frame) {
    const std::lock_guard<std::mutex> lock(m);
    frames.push_back(std::move(frame));
    written.notify_one();
  };
  std::string out;
  handover::write_header(
      out, {build_, rules_identity(*active_.get()), static_cast<std::uint32_t>(contexts_.size())});
  bool sent = write_all(state_fd, out);
  std::vector<std::uint32_t> ports;
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    ports.push_back(block_.endpoint(i).portid());
    const auto index = static_cast<std::uint32_t>(i);
    contexts_[i]->ask_export(
        [&, index](handover::queue_state&& s, tcp_tracker::handover_count count) {
          std::string frame;
          handover::write_frame(frame, index, true, handover::encode(s));
          const std::lock_guard<std::mutex> lock(m);
          frames.push_back(std::move(frame));
          carried += count.carried;
          behind += count.left;
          --left;
          written.notify_one();
        },
        [&, index](std::vector<handover::connection_record>& connections) {
          handover::queue_state part;
          part.connections.swap(connections);
          std::string frame;
          handover::write_frame(frame, index, false, handover::encode(part));
          put(std::move(frame));
        });
  }
  wake(ports);
  for (;;) {
    std::string frame;
    {
      std::unique_lock<std::mutex> lock(m);
      if (!written.wait_for(lock, std::chrono::seconds(10),
                            [&] { return !frames.empty() || left == 0; })) {
        // The next filter reads a state cut short and starts without it.
        fail_process(WHERE, "a worker wrote no part of its queue's state within 10 s");
      }
      if (frames.empty()) break;  // every worker wrote its last
      frame = std::move(frames.front());
      frames.pop_front();
    }
    sent = sent && write_all(state_fd, frame);
  }
  close(state_fd);
  if (!sent) fail_process(WHERE, "the next filter did not take the state");
  log_line("info", WHERE,
           "handed over " + std::to_string(carried) + " connections (" + std::to_string(behind) +
               " left behind) in " + std::to_string(ms_since(start)) + " ms");
  end_process(0);
}

tcp_tracker::handover_count receive_state(int fd, const rule_set& rules,
                                          const std::vector<queue_context*>& contexts,
                                          const handover::limits& limits,
                                          const std::string& build) {
  const auto timeout = env_integer("HANDOVER_TIMEOUT_MS", 100, 600000, 10000, WHERE);
  tcp_tracker::handover_count taken;
  handover::read_state(
      fd, std::chrono::milliseconds(timeout), limits,
      [&](const handover::header& h) {
        handover::check_build(h.build, build);
        if (h.rules != rules_identity(rules)) throw handover_error("state of other rules");
        if (h.queues != contexts.size()) {
          throw handover_error("state of " + std::to_string(h.queues) +
                               " queues, this filter has " + std::to_string(contexts.size()));
        }
      },
      [&](std::uint32_t index, const handover::queue_state& part) {
        const tcp_tracker::handover_count c = contexts[index]->handler().import_state(part);
        taken.carried += c.carried;
        taken.left += c.left;
      });
  return taken;
}

}  // namespace nfq
