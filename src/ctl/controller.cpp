// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/controller.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <stdexcept>
#include <system_error>

#include "ctl/events.hpp"
#include "ctl/coverage.hpp"
#include "ctl/event_order.hpp"
#include "ctl/rule_check.hpp"
#include "ctl/rule_file.hpp"
#include "ctl/subprocess.hpp"

extern char** environ;

namespace nfqctl {

bool have_net_admin() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
    constexpr int cap_net_admin = 12;
    return (caps >> cap_net_admin) & 1U;
  }
  return false;
}

namespace {

using Clock = std::chrono::steady_clock;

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
      const std::string candidate = (dir.empty() ? "." : dir) + "/nfqfilter";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return "nfqfilter";
}

// Splits a pipe's bytes into lines.
class line_buffer {
 public:
  template <typename F>
  bool read_from(int fd, F&& on_line) {  // false at end of file
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) {
      if (!partial_.empty()) on_line(std::exchange(partial_, {}));
      return false;
    }
    partial_.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0, eol;
    while ((eol = partial_.find('\n', start)) != std::string::npos) {
      on_line(partial_.substr(start, eol - start));
      start = eol + 1;
    }
    partial_.erase(0, start);
    return true;
  }
  void clear() { partial_.clear(); }

 private:
  std::string partial_;
};

class controller {
 public:
  explicit controller(const run_options& o) : opt_(o) {}
  int run();

 private:
  struct pending_rules {
    std::vector<file_rule> rules;
    std::string origin;  // "start", "reload", "restart"
  };

  void notice(std::string_view type, const std::string& message, bool error = false,
              const std::string& extra = "");
  void pump(int timeout_ms);
  void on_line(const std::string& text, output_stream stream);
  void print_events(const std::vector<filter_line>& lines);
  bool wait_until(const std::function<bool()>& done, int timeout_ms);
  bool start_filter();
  bool send_rules(const std::vector<file_rule>& rules, const std::string& line, const std::string& origin);
  void reload(const std::string& why, bool quiet_if_same);
  std::optional<std::string> blind_spot_of(const std::vector<file_rule>& rules) const;
  bool supervise();
  // One restart of supervise(): the notice and the back-off first (false
  // when a stop came meanwhile), then the filter started, given its rules
  // and the chains pointed at its queues.
  enum class restart_result { back, retry, failed };
  bool wait_before_restart(int attempt);
  restart_result restart_filter();
  // The steps of run(): the rule file checked before anything changes; the
  // filter started with its rules and the chains installed (nothing, or the
  // exit status when it did not start); the start notice; serving until a stop (0, or 1 when the filter
  // could not be kept running); the totals at the end.
  std::optional<rule_check> checked_rules();
  std::optional<int> start(const rule_check& checked);
  void announce_start();
  int serve();
  void announce_totals();
  void stop_filter();
  void setup_signals();
  void setup_watch();
  bool take_lock();
  std::string queue_text() const { return range_text(first_, last_); }
  static std::string range_text(unsigned first, unsigned last) {
    return std::to_string(first) + (first == last ? "" : "-" + std::to_string(last));
  }
  // Aggregates are taken whole only where TCP is filtered: UDP aggregates
  // cannot be matched datagram by datagram, so UDP gets queues of its own
  // that the kernel hands them to segmented.
  bool whole_aggregates() const { return opt_.gso && !opt_.tcp.empty(); }
  unsigned segment_queue_count() const {
    return whole_aggregates() && !opt_.udp.empty() ? opt_.udp_threads : 0;
  }
  // Traffic routed through this host is filtered (the forward hook).
  bool routes_traffic() const {
    return std::find(opt_.hooks.begin(), opt_.hooks.end(), netfilter_hook::forward) != opt_.hooks.end();
  }
  bool have_all_queues() const {
    return have_queues_ && (segment_queue_count() == 0 || have_segments_);
  }
  std::optional<std::string> bad_segment_queues() const;
  void route_queues();

  run_options opt_;
  chain_plan plan_;
  rule_index index_;
  child_process filter_;
  line_buffer out_buf_, err_buf_;
  unique_fd signals_, watch_, lock_;
  std::string watch_name_;
  bool filter_exited_ = false;
  int exit_status_ = 0;
  bool have_queues_ = false, have_segments_ = false;
  unsigned first_ = 0, last_ = 0;
  unsigned segment_first_ = 0, segment_last_ = 0;  // the filter's SEGMENT QUEUES
  bool stop_requested_ = false, reload_requested_ = false;
  std::optional<Clock::time_point> changed_at_;
  std::deque<pending_rules> pending_;
  int answers_ok_ = 0, answers_failed_ = 0;
  std::vector<file_rule> sent_rules_;  // the newest rule set that passed the checks
  std::string sent_line_;
  std::deque<std::string> recent_log_;  // the filter's last warnings, for failure reports
  bool chains_installed_ = false;
  bool last_reload_refused_ = false;
  event_order order_;
  struct {
    unsigned long long cut = 0, dropped = 0, opened = 0, closed = 0;
  } totals_;
  bool stopping_ = false;
  int streak_ = 0;  // restarts in a row
  Clock::time_point last_restart_{};
};

void controller::notice(std::string_view type, const std::string& message, bool error,
                        const std::string& extra) {
  const std::string line = format_notice(type, message, opt_.json, now_text(), extra) + "\n";
  std::FILE* to = opt_.json || !error ? stdout : stderr;
  std::fputs(line.c_str(), to);
  std::fflush(to);
}

void controller::on_line(const std::string& text, output_stream stream) {
  const filter_line line = parse_filter_line(text, stream);
  switch (line.kind) {
    case line_kind::queues:
      first_ = line.first;
      last_ = line.last;
      have_queues_ = true;
      return;
    case line_kind::segment_queues:
      segment_first_ = line.first;
      segment_last_ = line.last;
      have_segments_ = true;
      return;
    case line_kind::update_done:
    case line_kind::update_failed: {
      const bool ok = line.kind == line_kind::update_done;
      ok ? ++answers_ok_ : ++answers_failed_;
      if (pending_.empty()) return;
      pending_rules p = std::move(pending_.front());
      pending_.pop_front();
      if (ok) {
        const std::size_t client = count_rules(p.rules, protocol::direction::client);
        notice("rules", "rules active: " + counts_text(p.rules), false,
               "\"origin\":\"" + p.origin + "\",\"file\":" + json_string(opt_.rules) +
                   ",\"client\":" + std::to_string(client) +
                   ",\"server\":" + std::to_string(p.rules.size() - client));
      } else {
        std::string why;
        for (const std::string& l : recent_log_) why += "; " + l;
        notice("rules_refused", "the filter refused the rule set: " + text + why, true);
      }
      return;
    }
    case line_kind::log:
      if (line.level == "info" || stopping_) return;
      recent_log_.push_back(text);
      if (recent_log_.size() > 5) recent_log_.pop_front();
      std::fprintf(stderr, "nfqfilter: %s\n", text.c_str());
      std::fflush(stderr);
      return;
    case line_kind::blocked:
      order_.blocked();
      return;
    case line_kind::block:
      ++(line.proto == "udp" ? totals_.dropped : totals_.cut);
      print_events(order_.block(line));
      return;
    case line_kind::connection_open:
    case line_kind::connection_close:
      ++(line.kind == line_kind::connection_open ? totals_.opened : totals_.closed);
      if (!opt_.no_connections) print_events(order_.connection(line, Clock::now()));
      return;
    default:
      return;
  }
}

void controller::print_events(const std::vector<filter_line>& lines) {
  for (const filter_line& line : lines)
    if (auto event = format_event(line, index_, opt_.json, now_text())) std::fputs((*event + "\n").c_str(), stdout);
  if (!lines.empty()) std::fflush(stdout);
}

void controller::pump(int timeout_ms) {
  pollfd fds[5];
  int n = 0;
  fds[n++] = {signals_.get(), POLLIN, 0};
  const int watch_at = watch_ ? n : -1;
  if (watch_) fds[n++] = {watch_.get(), POLLIN, 0};
  const int out_at = filter_.stdout_fd() >= 0 ? n : -1;
  if (out_at >= 0) fds[n++] = {filter_.stdout_fd(), POLLIN, 0};
  const int err_at = filter_.stderr_fd() >= 0 ? n : -1;
  if (err_at >= 0) fds[n++] = {filter_.stderr_fd(), POLLIN, 0};
  const int pid_at = filter_.pidfd() >= 0 ? n : -1;
  if (pid_at >= 0) fds[n++] = {filter_.pidfd(), POLLIN, 0};
  if (poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0) return;

  if (fds[0].revents & POLLIN) {
    signalfd_siginfo info;
    while (::read(signals_.get(), &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGHUP)
        reload_requested_ = true;
      else
        stop_requested_ = true;
    }
  }
  if (watch_at >= 0 && (fds[watch_at].revents & POLLIN)) {
    alignas(inotify_event) char buf[4096];
    const ssize_t len = ::read(watch_.get(), buf, sizeof buf);
    for (ssize_t off = 0; off < len;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      if (ev->len > 0 && watch_name_ == ev->name) changed_at_ = Clock::now();
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  auto drain = [this](int at, int fd, line_buffer& buf, output_stream s, short revents) {
    if (at < 0 || !(revents & (POLLIN | POLLHUP | POLLERR))) return;
    if (!buf.read_from(fd, [this, s](const std::string& l) { on_line(l, s); })) filter_.close_output(fd);
  };
  drain(out_at, filter_.stdout_fd(), out_buf_, output_stream::out, out_at >= 0 ? fds[out_at].revents : 0);
  drain(err_at, filter_.stderr_fd(), err_buf_, output_stream::err, err_at >= 0 ? fds[err_at].revents : 0);
  if (pid_at >= 0 && (fds[pid_at].revents & POLLIN)) {
    // Its last lines are still in the pipes: read them before reporting the exit.
    while (filter_.stdout_fd() >= 0 || filter_.stderr_fd() >= 0) {
      for (auto [fd, buf, s] : {std::tuple{filter_.stdout_fd(), &out_buf_, output_stream::out},
                                std::tuple{filter_.stderr_fd(), &err_buf_, output_stream::err}}) {
        if (fd < 0) continue;
        if (!buf->read_from(fd, [this, s = s](const std::string& l) { on_line(l, s); }))
          filter_.close_output(fd);
      }
    }
    const int status = filter_.try_wait();
    if (status != -1) {
      filter_exited_ = true;
      exit_status_ = status;
    }
  }
}

bool controller::wait_until(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (stop_requested_ || filter_exited_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pump(static_cast<int>(std::min<long long>(left, 200)));
  }
  return true;
}

bool controller::start_filter() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view var(*e);
    const std::string_view name = var.substr(0, var.find('='));
    if (name != "NTHREADS" && name != "MATCH_MODE" && name != "METRICS_ADDR" && name != "FAIL_OPEN" &&
        name != "QUEUE_GSO" && name != "SEGMENT_QUEUES")
      env.emplace_back(var);
  }
  env.push_back("NTHREADS=" + std::to_string(opt_.threads + segment_queue_count()));
  env.push_back(std::string("QUEUE_GSO=") + (whole_aggregates() ? "1" : "0"));
  if (whole_aggregates()) env.push_back("SEGMENT_QUEUES=" + std::to_string(segment_queue_count()));
  env.push_back("MATCH_MODE=" + opt_.mode);
  if (!opt_.metrics.empty()) env.push_back("METRICS_ADDR=" + opt_.metrics);
  if (opt_.fail_open) env.push_back("FAIL_OPEN=1");
  // A gateway's workers poll rather than sleep between batches (the
  // filter's own default is to sleep); the environment can say otherwise.
  if (routes_traffic() && std::getenv("BUSY_POLL_US") == nullptr) {
    env.push_back("BUSY_POLL_US=" + std::to_string(ROUTER_BUSY_POLL_US));
  }

  filter_exited_ = false;
  have_queues_ = false;
  have_segments_ = false;
  pending_.clear();
  out_buf_.clear();
  err_buf_.clear();
  recent_log_.clear();
  const std::string path = find_filter(opt_.filter);
  try {
    filter_ = child_process::spawn({path}, env);
  } catch (const std::system_error& e) {
    notice("error", std::string(e.what()), true);
    return false;
  }
  const bool started = wait_until([this] { return have_all_queues(); }, opt_.start_timeout_ms);
  std::optional<std::string> why_not;
  if (!started) {
    if (stop_requested_) return false;
    why_not = filter_exited_ ? "it exited with " + describe_status(exit_status_)
                             : std::string(have_queues_ ? "no SEGMENT QUEUES line" : "no QUEUES line") +
                                   " within " + std::to_string(opt_.start_timeout_ms) + " ms";
  } else {
    why_not = bad_segment_queues();
  }
  if (why_not) {
    notice("error", "the filter did not start (" + path + "): " + *why_not, true);
    filter_.close_stdin();
    filter_.wait_or_kill(1000);
    return false;
  }
  return true;
}

// The segment queues asked for are the last ones of the block, and leave it
// at least one queue for TCP.
std::optional<std::string> controller::bad_segment_queues() const {
  const unsigned count = segment_queue_count();
  if (count == 0) return std::nullopt;
  if (segment_last_ == last_ && segment_first_ > first_ && segment_last_ - segment_first_ + 1 == count)
    return std::nullopt;
  return "SEGMENT QUEUES " + std::to_string(segment_first_) + " " + std::to_string(segment_last_) +
         " are not the last " + std::to_string(count) + " of QUEUES " + std::to_string(first_) + " " +
         std::to_string(last_);
}

// TCP to the queues that take aggregates whole, UDP to the segment queues.
void controller::route_queues() {
  const bool own_udp = segment_queue_count() > 0;
  plan_.first_queue = first_;
  plan_.last_queue = own_udp ? segment_first_ - 1 : last_;
  plan_.udp_first_queue = own_udp ? segment_first_ : 0;
  plan_.udp_last_queue = own_udp ? segment_last_ : 0;
}

bool controller::send_rules(const std::vector<file_rule>& rules, const std::string& line,
                            const std::string& origin) {
  index_.add(opt_.rules, rules);
  sent_rules_ = rules;
  sent_line_ = line;
  pending_.push_back({rules, origin});
  return filter_.write_stdin(line + "\n");
}

void controller::reload(const std::string& why, bool quiet_if_same) {
  rule_check checked = check_rule_file(opt_.rules);
  if (checked.ok())
    if (auto why_not = blind_spot_of(checked.rules)) checked.errors.push_back(opt_.rules + ": " + *why_not);
  if (!checked.errors.empty()) {
    for (const std::string& e : checked.errors) notice("reload_failed", e, true);
    notice("reload_failed", "reload (" + why + ") refused: the active rules stay", true);
    last_reload_refused_ = true;
    return;
  }
  for (const std::string& w : checked.warnings) notice("warning", w, true);
  if (quiet_if_same && checked.line == sent_line_) {
    // After a refusal the last word on screen was "refused": say the file is good again.
    if (std::exchange(last_reload_refused_, false))
      notice("reload", opt_.rules + " is valid again; the active rules are unchanged");
    return;
  }
  last_reload_refused_ = false;
  notice("reload", "reloading " + opt_.rules + " (" + why + ")");
  if (!filter_exited_) send_rules(checked.rules, checked.line, "reload");
  else {  // sent when the filter is back
    sent_rules_ = checked.rules;
    sent_line_ = checked.line;
  }
}

std::optional<std::string> controller::blind_spot_of(const std::vector<file_rule>& rules) const {
  if (opt_.allow_one_way) return std::nullopt;
  // UDP payloads are matched against the client rules whatever their direction.
  const std::size_t server = opt_.tcp.empty() ? 0 : count_rules(rules, protocol::direction::server);
  return blind_spot(opt_.hooks, count_rules(rules, protocol::direction::client), server);
}

// Restarts the filter after an unexpected exit; false when giving up or stopping.
bool controller::supervise() {
  // A filter that stayed up a minute starts a fresh series of restarts.
  if (Clock::now() - last_restart_ > std::chrono::minutes(1)) streak_ = 0;
  for (;;) {
    const int attempt = ++streak_;
    if (chains_installed_) {
      try {
        hold_chains(plan_);
      } catch (const std::exception& e) {
        notice("error", e.what(), true);
      }
    }
    if (attempt > opt_.max_restarts) {
      notice("gave_up", "giving up after " + std::to_string(opt_.max_restarts) +
                            " restarts in a row (--max-restarts)", true);
      return false;
    }
    if (!wait_before_restart(attempt)) return false;
    const restart_result r = restart_filter();
    if (r != restart_result::retry) return r == restart_result::back;
  }
}

bool controller::wait_before_restart(int attempt) {
  static constexpr int backoff_ms[] = {500, 1000, 2000, 4000, 8000};
  const int delay = backoff_ms[std::min<std::size_t>(static_cast<std::size_t>(attempt - 1),
                                                     std::size(backoff_ms) - 1)];
  notice("filter_exit",
         "the filter exited unexpectedly (" + describe_status(exit_status_) + "); " +
             (opt_.fail_open ? "traffic passes" : "traffic is dropped") + " until it is back; restart " +
             std::to_string(attempt) + " of " + std::to_string(opt_.max_restarts) + " in " +
             std::to_string(delay) + " ms",
         true);
  const auto until = Clock::now() + std::chrono::milliseconds(delay);
  while (!stop_requested_ && Clock::now() < until) pump(50);
  return !stop_requested_;
}

controller::restart_result controller::restart_filter() {
  if (!start_filter()) {
    if (stop_requested_) return restart_result::failed;
    filter_exited_ = true;
    return restart_result::retry;
  }
  send_rules(sent_rules_, sent_line_, "restart");
  if (!wait_until([this] { return pending_.empty(); }, opt_.rules_timeout_ms)) {
    if (stop_requested_) return restart_result::failed;
    if (!filter_exited_) {
      notice("error", "the restarted filter did not answer the rule set", true);
      filter_.close_stdin();
      exit_status_ = filter_.wait_or_kill(1000);
      filter_exited_ = true;
    }
    return restart_result::retry;
  }
  try {
    route_queues();
    point_chains(plan_);
  } catch (const std::exception& e) {
    notice("error", e.what(), true);
    return restart_result::failed;
  }
  last_restart_ = Clock::now();
  notice("filter_restart", "the filter is back on queues " + queue_text(), false,
         "\"first_queue\":" + std::to_string(first_) + ",\"last_queue\":" + std::to_string(last_));
  return restart_result::back;
}

void controller::stop_filter() {
  stopping_ = true;
  filter_.close_stdin();
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (!filter_exited_ && filter_.running() && Clock::now() < deadline) pump(100);
  if (filter_.running()) filter_.wait_or_kill(0);
}

void controller::setup_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signals_ = unique_fd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals_) throw std::system_error(errno, std::generic_category(), "signalfd");
  signal(SIGPIPE, SIG_IGN);
}

void controller::setup_watch() {
  const std::filesystem::path path = std::filesystem::absolute(opt_.rules);
  watch_name_ = path.filename().string();
  watch_ = unique_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  // Editors save by writing in place or by renaming a new file over the old one.
  if (!watch_ ||
      inotify_add_watch(watch_.get(), path.parent_path().c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0) {
    notice("warning", "cannot watch " + opt_.rules + " for changes (" + std::strerror(errno) +
                          "); reload with SIGHUP", true);
    watch_.close();
  }
}

// One run per network namespace: a second one would fight over the same chains.
bool controller::take_lock() {
  struct stat ns {};
  if (stat("/proc/self/ns/net", &ns) != 0) return true;
  mkdir("/run/nfqctl", 0755);
  const std::string path = "/run/nfqctl/netns-" + std::to_string(ns.st_ino) + ".lock";
  lock_ = unique_fd(open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock_) return true;  // no lock file possible: carry on unguarded
  if (flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
    std::fprintf(stderr, "nfqctl: another nfqctl run is active in this network namespace (%s)\n", path.c_str());
    return false;
  }
  return true;
}

int controller::run() {
  const std::optional<rule_check> checked = checked_rules();
  if (!checked) return 1;
  if (!take_lock()) return 1;
  setup_signals();

  plan_.hooks = opt_.hooks;
  plan_.fail_open = opt_.fail_open;
  plan_.spread = opt_.spread;
  if (!opt_.tcp.empty()) plan_.tcp = parse_ports(opt_.tcp);
  if (!opt_.udp.empty()) plan_.udp = parse_ports(opt_.udp);
  for (const std::string& chain : remove_chains())
    notice("cleanup", "removed " + chain + " left by an earlier run");

  if (const std::optional<int> status = start(*checked)) return *status;
  announce_start();
  setup_watch();
  if (serve() != 0) return 1;
  remove_chains();
  stop_filter();
  print_events(order_.flush());
  announce_totals();
  notice("stop", "stopped: chains removed, filter ended");
  return 0;
}

std::optional<rule_check> controller::checked_rules() {
  rule_check checked = check_rule_file(opt_.rules);
  for (const std::string& w : checked.warnings) std::fprintf(stderr, "%s\n", w.c_str());
  if (!checked.ok()) {
    for (const std::string& e : checked.errors) std::fprintf(stderr, "%s\n", e.c_str());
    std::fprintf(stderr, "nfqctl: %s has errors; not starting\n", opt_.rules.c_str());
    return std::nullopt;
  }
  if (auto why_not = blind_spot_of(checked.rules)) {
    std::fprintf(stderr, "nfqctl: %s: %s; not starting\n", opt_.rules.c_str(), why_not->c_str());
    return std::nullopt;
  }
  if (checked.rules.empty())
    std::fprintf(stderr, "nfqctl: %s has no rules: nothing is blocked until it has some\n", opt_.rules.c_str());
  return checked;
}

std::optional<int> controller::start(const rule_check& checked) {
  if (!start_filter()) return stop_requested_ ? 0 : 1;
  send_rules(checked.rules, checked.line, "start");
  if (!wait_until([this] { return pending_.empty(); }, opt_.rules_timeout_ms) || answers_failed_ > 0) {
    int status = 0;
    if (!stop_requested_) {
      notice("error", "the filter did not take the rule set; not starting", true);
      status = 1;
    }
    stop_filter();
    return status;
  }
  try {
    route_queues();
    install_chains(plan_);
    chains_installed_ = true;
  } catch (const std::exception& e) {
    notice("error", e.what(), true);
    remove_chains();
    stop_filter();
    return 1;
  }
  return std::nullopt;
}

void controller::announce_start() {
  std::string what, hooks;
  if (!opt_.tcp.empty()) what += " tcp " + opt_.tcp;
  if (!opt_.udp.empty()) what += " udp " + opt_.udp;
  for (const netfilter_hook h : opt_.hooks) hooks += (hooks.empty() ? "" : ",") + std::string(hook_name(h));
  const std::string udp_queues =
      segment_queue_count() > 0 ? " (UDP on " + range_text(segment_first_, segment_last_) + ")" : "";
  std::string segment_json;
  if (segment_queue_count() > 0)
    segment_json = ",\"segment_first_queue\":" + std::to_string(segment_first_) +
                   ",\"segment_last_queue\":" + std::to_string(segment_last_);
  notice("start", "filtering" + what + " on " + hooks + " (iptables and ip6tables) through queues " +
                      queue_text() + udp_queues + ", " + opt_.mode + " mode" +
                      (whole_aggregates() ? ", TCP aggregates whole" : "") + (opt_.fail_open ? ", fail-open" : ""),
         false,
         "\"first_queue\":" + std::to_string(first_) + ",\"last_queue\":" + std::to_string(last_) +
             segment_json + ",\"mode\":\"" + opt_.mode + "\",\"whole_aggregates\":" +
             (whole_aggregates() ? "true" : "false"));
}

int controller::serve() {
  while (!stop_requested_) {
    pump(changed_at_ || order_.holding() ? 50 : 1000);
    print_events(order_.expire(Clock::now()));
    if (stop_requested_) break;
    if (filter_exited_) {
      if (supervise()) continue;
      if (stop_requested_) break;
      // Fail closed: the chains stay and drop the ports' traffic unless the user chose otherwise.
      if (opt_.fail_open) {
        remove_chains();
        notice("stop", "chains removed (fail-open); traffic now passes unfiltered", true);
      } else {
        notice("stop", "the chains stay in place and drop the ports' traffic; "
                       "the next nfqctl run removes them", true);
      }
      return 1;
    }
    if (reload_requested_) {
      reload_requested_ = false;
      changed_at_.reset();
      reload("SIGHUP", false);
    } else if (changed_at_ && Clock::now() - *changed_at_ > std::chrono::milliseconds(200)) {
      // A burst of writes settles first, then one reload.
      changed_at_.reset();
      reload("file changed", true);
    }
  }
  return 0;
}

void controller::announce_totals() {
  notice("totals",
         "totals: " + std::to_string(totals_.cut) + " connections cut, " + std::to_string(totals_.dropped) +
             " datagrams dropped, " + std::to_string(totals_.opened) + " connections opened, " +
             std::to_string(totals_.closed) + " closed",
         false,
         "\"cut\":" + std::to_string(totals_.cut) + ",\"dropped\":" + std::to_string(totals_.dropped) +
             ",\"opened\":" + std::to_string(totals_.opened) + ",\"closed\":" + std::to_string(totals_.closed));
}

}  // namespace

int run_controller(const run_options& options) {
  try {
    controller c(options);
    return c.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nfqctl: %s\n", e.what());
    remove_chains();
    return 1;
  }
}

}  // namespace nfqctl
