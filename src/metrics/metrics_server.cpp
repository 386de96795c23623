// SPDX-License-Identifier: GPL-2.0-or-later
#include "metrics/metrics_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <list>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "control/settings.hpp"
#include "control/thread_name.hpp"
#include "protocol/metrics_address.hpp"

namespace nfq {

namespace {

using clock_type = std::chrono::steady_clock;

// epoll tags of the two descriptors that are not connections.
constexpr std::uint64_t LISTENER_TAG = 0;
constexpr std::uint64_t STOP_TAG = 1;

constexpr std::string_view WHERE = "metrics";

// The length is counted from the body itself, so the header always fits what follows: plain("404
// Not Found") has a body of 14 bytes, the status and a newline.
std::string answer(std::string_view status, std::string_view type, std::string_view body) {
  std::string out = "HTTP/1.1 ";
  out.append(status).append("\r\nContent-Type: ").append(type);
  out.append("\r\nContent-Length: ").append(std::to_string(body.size()));
  out.append("\r\nConnection: close\r\n\r\n").append(body);
  return out;
}

std::string plain(std::string_view status) {
  std::string body(status);
  body.push_back('\n');
  return answer(status, "text/plain; charset=utf-8", body);
}

// One client: what it sent so far, then the answer being written.
struct connection {
  owned_fd fd;
  std::uint64_t tag = 0;
  // Set once at accept and not extended by later traffic.
  clock_type::time_point deadline;
  std::string request;
  // Also the connection's state: while it is empty the request is still being read, and once
  // filled the connection only writes.
  std::string reply;
  std::size_t sent = 0;
};

// Writes what the socket takes; true once the whole answer is out.
bool write_some(connection& c) {
  while (c.sent < c.reply.size()) {
    // MSG_NOSIGNAL turns a write to a client that has gone into an error; the SIGPIPE it would
    // otherwise raise ends the process by default.
    const ssize_t n = ::send(c.fd.get(), c.reply.data() + c.sent, c.reply.size() - c.sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    // A full socket buffer and a broken connection both end here; on_event tells them apart by
    // epoll's error and hang-up flags.
    if (n <= 0) return false;
    c.sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

// Oldest first: accept order is deadline order, and the first to go when full.
class metrics_connections {
 public:
  using iterator = std::list<connection>::iterator;

  std::size_t size() const noexcept { return open_.size(); }
  bool empty() const noexcept { return open_.empty(); }
  connection& oldest() noexcept { return open_.front(); }
  // Null when the connection was closed earlier in this round.
  connection* find(std::uint64_t tag) noexcept {
    const auto found = by_tag_.find(tag);
    return found == by_tag_.end() ? nullptr : &*found->second;
  }
  // Takes `fd`, watched by `epoll` for reading; false (closing it) when epoll refuses it.
  bool add(owned_fd fd, int epoll, clock_type::time_point deadline) {
    connection c;
    c.fd = std::move(fd);
    c.tag = next_tag_++;
    c.deadline = deadline;
    epoll_event e{EPOLLIN | EPOLLRDHUP, {.u64 = c.tag}};
    if (epoll_ctl(epoll, EPOLL_CTL_ADD, c.fd.get(), &e) != 0) return false;
    // The element must be in the list before its iterator is stored. List iterators stay valid
    // while other elements come and go, which lets the map keep them.
    open_.push_back(std::move(c));
    by_tag_.emplace(open_.back().tag, std::prev(open_.end()));
    return true;
  }
  // Closing the descriptor takes it out of the epoll set.
  void close(const connection& c) {
    // `c` is normally the list's own element, so the reference dangles once this returns and
    // callers must not touch the connection again.
    const auto found = by_tag_.find(c.tag);
    if (found == by_tag_.end()) return;
    const iterator it = found->second;
    by_tag_.erase(found);
    open_.erase(it);
  }
  // Needs at least one open connection, as front() of an empty list is undefined.
  void close_oldest() { close(open_.front()); }

 private:
  std::list<connection> open_;
  std::unordered_map<std::uint64_t, iterator> by_tag_;
  // Connection tags start at 2, after the listener's 0 and the stop event's 1, and are not reused.
  // A late event for a closed connection therefore finds nothing, even if a new connection got the
  // same descriptor number.
  std::uint64_t next_tag_ = STOP_TAG + 1;
};

void owned_fd::reset() noexcept {
  const int fd = release();
  if (fd >= 0) ::close(fd);
}

std::string parse_metrics_address(std::string_view value) {
  if (!protocol::is_metrics_address(value))
    throw std::invalid_argument(contract::error::bad_metrics_address(value));
  return std::string(value);
}

metrics_server::limits metrics_server::limits::from_env() {
  // max_request is not read from the environment and keeps its default.
  limits l;
  l.max_connections = static_cast<std::uint32_t>(
      env_integer("METRICS_MAX_CONNECTIONS", 1, 4096, l.max_connections, WHERE));
  l.timeout_seconds =
      static_cast<std::uint32_t>(env_integer("METRICS_TIMEOUT", 1, 300, l.timeout_seconds, WHERE));
  return l;
}

metrics_server::metrics_server(const std::string& address, limits l) : limits_(l) {
  const std::size_t colon = address.rfind(':');
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(static_cast<std::uint16_t>(std::stoul(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &where.sin_addr);
  // Takes errno as an argument so that it is read before building the message can change it.
  const auto fail = [&address](int error) {
    return std::runtime_error(contract::error::metrics_bind_failed(address, std::strerror(error)));
  };
  listener_ = owned_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener_.get() < 0) throw fail(errno);
  const int on = 1;
  // Lets a restarted filter bind while old connections on the port are still in TIME_WAIT.
  setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // The next filter of a handover binds the address while this one still serves it.
  setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(listener_.get(), 128) != 0) {
    throw fail(errno);
  }
  // Loopback only is the safe place: whoever reaches the port reads what
  // the filter blocks and how busy it is. Once, when it is bound.
  if ((ntohl(where.sin_addr.s_addr) >> 24) != 127) {
    log_line("warning", WHERE, contract::text::metrics_beyond_loopback(address));
  }
  epoll_ = owned_fd(::epoll_create1(EPOLL_CLOEXEC));
  stop_ = owned_fd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (epoll_.get() < 0 || stop_.get() < 0) throw fail(errno);
  epoll_event listen_event{EPOLLIN, {.u64 = LISTENER_TAG}};
  epoll_event stop_event{EPOLLIN, {.u64 = STOP_TAG}};
  if (epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, listener_.get(), &listen_event) != 0 ||
      epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, stop_.get(), &stop_event) != 0) {
    throw fail(errno);
  }

  // The registry owns the counters, so the raw pointers below stay good as long as own_ does.
  own_ = std::make_shared<prometheus::Registry>();
  const auto counter = [this](const char* name, const char* help) {
    return &prometheus::BuildCounter().Name(name).Help(help).Register(*own_).Add({});
  };
  scrapes_ = counter("nfqfilter_metrics_scrapes_total", "Requests for /metrics answered.");
  evicted_ = counter("nfqfilter_metrics_connections_evicted_total",
                     "Connections closed unanswered to make room for a new one "
                     "(METRICS_MAX_CONNECTIONS).");
  timed_out_ = counter("nfqfilter_metrics_timed_out_total",
                       "Connections closed at METRICS_TIMEOUT before their answer was sent.");
  refused_ =
      counter("nfqfilter_metrics_refused_total",
              "Requests answered with an error: malformed, too long, another method or path.");
}

metrics_server::~metrics_server() {
  // Without a call to serve there is no thread to stop. Otherwise it has to be joined here, before
  // the members it uses are destroyed.
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_.get(), &one, sizeof one);
    thread_.join();
  }
}

void metrics_server::serve(std::shared_ptr<prometheus::Collectable> metrics) {
  // Stored before the thread starts, so the thread sees it without a lock.
  served_ = std::move(metrics);
  thread_ = std::thread([this] {
    name_this_thread("metrics");
    run();
  });
}

void metrics_server::run() {
  // Local to the thread, so it needs no lock, and returning from the loop closes every connection.
  metrics_connections open;
  epoll_event events[64];
  for (;;) {
    int wait_ms = -1;
    if (!open.empty()) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(open.oldest().deadline - clock_type::now());
      // Rounded up, since 0.4 ms cut down to 0 would make the loop spin until the deadline. A
      // deadline already past gives 0, and with no connection open the wait stays at -1, without
      // limit.
      wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
    }
    // On failure, such as an interrupting signal, n is -1: no event is handled and the loop goes
    // on to the deadlines.
    const int n = epoll_wait(epoll_.get(), events, 64, wait_ms);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t tag = events[i].data.u64;
      if (tag == STOP_TAG) return;
      if (tag == LISTENER_TAG) {
        accept_waiting(open);
      } else {
        on_event(open, tag, events[i].events);
      }
    }
    const auto now = clock_type::now();
    // The list is in deadline order, so the first connection not yet due ends the search.
    while (!open.empty() && open.oldest().deadline <= now) {
      timed_out_->Increment();
      open.close_oldest();
    }
  }
}

void metrics_server::accept_waiting(metrics_connections& open) {
  for (;;) {
    owned_fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (fd.get() < 0) {
      // Out of descriptors: the oldest connection makes room, or the
      // listener would stay readable and the loop spin.
      if ((errno == EMFILE || errno == ENFILE) && !open.empty()) {
        // Every retry closes one connection, so this ends when accept succeeds or none is left to
        // close.
        evicted_->Increment();
        open.close_oldest();
        continue;
      }
      return;  // EAGAIN, or a failure the next round retries
    }
    // With a limit of 64 and 64 open, the oldest goes and the new one makes 64 again.
    if (open.size() >= limits_.max_connections) {
      evicted_->Increment();
      log_warning_limited(WHERE, contract::text::metrics_connections_full(limits_.max_connections));
      open.close_oldest();
    }
    open.add(std::move(fd), epoll_.get(),
             clock_type::now() + std::chrono::seconds(limits_.timeout_seconds));
  }
}

void metrics_server::on_event(metrics_connections& open, std::uint64_t tag, std::uint32_t events) {
  connection* found = open.find(tag);
  if (found == nullptr) return;
  connection& c = *found;
  // Reading comes before the hang-up check, so a request that arrived just ahead of a hang-up is
  // still read.
  if (c.reply.empty() && (events & EPOLLIN) != 0) {
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(c.fd.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n <= 0) {
        open.close(c);  // gone before its request was whole
        return;
      }
      c.request.append(buf, static_cast<std::size_t>(n));
      // Searched from the start each time because the blank line may arrive split over two reads.
      // The buffer stays small: at most max_request bytes plus one read of 4096.
      const std::size_t head_end = c.request.find("\r\n\r\n");
      if (head_end != std::string::npos && head_end <= limits_.max_request) {
        c.reply = reply_to(c.request);
        break;
      }
      if (c.request.size() > limits_.max_request) {
        refused_->Increment();
        c.reply = plain("400 Bad Request");
        break;
      }
    }
    // The head is not whole yet; epoll reports the socket again when more arrives.
    if (c.reply.empty()) return;
    c.request.clear();
    c.request.shrink_to_fit();
  } else if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
    open.close(c);
    return;
  }
  if (c.reply.empty()) return;
  // Tried at once, without waiting for EPOLLOUT, so an answer that fits the socket's buffer is
  // done in this round.
  if (write_some(c)) {
    ::shutdown(c.fd.get(), SHUT_WR);
    open.close(c);
    return;
  }
  if ((events & (EPOLLERR | EPOLLHUP)) != 0) {
    open.close(c);
    return;
  }
  // Only writability is watched from here: unread input would otherwise wake the loop again and
  // again.
  epoll_event e{EPOLLOUT, {.u64 = c.tag}};
  epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &e);
}

std::string metrics_server::reply_to(std::string_view request) {
  const std::size_t line_end = request.find("\r\n");
  const std::string_view line =
      request.substr(0, line_end == std::string_view::npos ? 0 : line_end);
  const std::size_t sp1 = line.find(' ');
  // For "GET /metrics?x=1 HTTP/1.1" the spaces are at 3 and 16, the target is the 12 characters
  // between them, and the path ends before the question mark.
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) {
    refused_->Increment();
    return plain("400 Bad Request");
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view path = target.substr(0, target.find('?'));
  // The path is checked before the method: POST to another path gets 404, POST to /metrics gets
  // 405.
  if (path != "/metrics") {
    refused_->Increment();
    return plain("404 Not Found");
  }
  if (method != "GET") {
    refused_->Increment();
    return plain("405 Method Not Allowed");
  }
  // Counted before the server's own counters are collected, so a scrape includes itself.
  scrapes_->Increment();
  std::vector<prometheus::MetricFamily> families = served_->Collect();
  for (prometheus::MetricFamily& f : own_->Collect()) families.push_back(std::move(f));
  return answer("200 OK", "text/plain; version=0.0.4; charset=utf-8",
                prometheus::TextSerializer().Serialize(families));
}

}  // namespace nfq
