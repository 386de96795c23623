// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/controller.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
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
#include <memory>
#include <fstream>
#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <stdexcept>
#include <system_error>

#include "ctl/coverage.hpp"
#include "ctl/event_order.hpp"
#include "ctl/events.hpp"
#include "ctl/file_trust.hpp"
#include "ctl/filter_process.hpp"
#include "ctl/namespace_lock.hpp"
#include "ctl/rule_check.hpp"
#include "ctl/rule_file.hpp"
#include "ctl/rule_watch.hpp"
#include "ctl/run_report.hpp"
#include "protocol/contract_lines.hpp"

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

void startup_message(const run_options& options, std::string_view type, const std::string& text) {
  if (options.json) {
    std::fputs((format_notice(type, text, true, now_text()) + "\n").c_str(), stdout);
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "%s\n", nfq::protocol::escaped(text).c_str());
  }
}

namespace {

using Clock = std::chrono::steady_clock;

class controller {
 public:
  explicit controller(const run_options& o) : opt_(o), report_(opt_) {}
  int run();

 private:
  struct pending_rules {
    std::vector<file_rule> rules;
    std::string origin;  // "start", "reload", "restart"
  };

  void notice(std::string_view type, const std::string& message, bool error = false,
              const std::string& extra = "") {
    report_.notice(type, message, error, extra);
  }
  void pump(int timeout_ms);
  void on_line(const std::string& text, output_stream stream);
  bool wait_until(const std::function<bool()>& done, int timeout_ms);
  bool start_filter();
  bool send_rules(const std::vector<file_rule>& rules, const std::string& line, const std::string& origin);
  void reload(const std::string& why, bool quiet_if_same);
  std::optional<std::string> blind_spot_of(const std::vector<file_rule>& rules) const;
  bool supervise();
  // SIGUSR2: a new filter from the program on disk takes over the running
  // one's state and queues (app/handover.hpp); one event either way.
  void hand_over();
  void on_next_line(const std::string& text, output_stream stream);
  // Ends a handover that could not go ahead: the new filter goes, the running one stays.
  void abandon_handover(const std::string& why);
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
  int serve();
  void stop_filter();
  void setup_signals();
  void setup_watch();
  bool take_lock();
  // False, with the refusal of the reload (the active rules stay), when
  // others than the file's owner and root could change it.
  bool trusted(const std::string& why);
  std::string queue_text() const { return run_report::range_text(first_, last_); }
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
  queue_shape shape() const { return {segment_queue_count(), whole_aggregates(), routes_traffic()}; }
  bool have_all_queues() const {
    return have_queues_ && (segment_queue_count() == 0 || have_segments_);
  }
  std::optional<std::string> bad_segment_queues() const;
  void route_queues();

  run_options opt_;
  namespace_lock lock_;  // first made, last gone: after the filter it guards
  run_report report_;
  chain_plan plan_;
  filter_process filter_;
  unique_fd signals_;
  std::optional<rule_watch> watch_;
  bool filter_exited_ = false;
  int exit_status_ = 0;
  bool have_queues_ = false, have_segments_ = false;
  unsigned first_ = 0, last_ = 0;
  unsigned segment_first_ = 0, segment_last_ = 0;  // the filter's SEGMENT QUEUES
  bool stop_requested_ = false, reload_requested_ = false, handover_requested_ = false;
  // The filter taking over during a handover, and what it said so far.
  struct next_filter {
    filter_process process;
    unsigned first = 0, last = 0, segment_first = 0, segment_last = 0;
    bool have_queues = false, have_segments = false;
    int answer = 0;           // 1: the rules taken, -1: refused
    std::string result;       // its HANDOVER line
    bool exited = false;
    int status = 0;
  };
  std::unique_ptr<next_filter> next_;
  std::deque<pending_rules> pending_;
  int answers_ok_ = 0, answers_failed_ = 0;
  std::vector<file_rule> sent_rules_;  // the newest rule set that passed the checks
  std::string sent_line_;
  std::deque<std::string> recent_log_;  // the filter's last warnings, for failure reports
  bool chains_installed_ = false;
  bool last_reload_refused_ = false;
  bool stopping_ = false;
  int streak_ = 0;  // restarts in a row
  Clock::time_point last_restart_{};
};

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
        report_.rules_active(p.rules, p.origin);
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
      std::fprintf(stderr, "nfqfilter: %s\n", nfq::protocol::escaped(text).c_str());
      std::fflush(stderr);
      return;
    case line_kind::blocked:
      report_.blocked();
      return;
    case line_kind::block:
      report_.block(line);
      return;
    case line_kind::alerted:
      report_.alerted();
      return;
    case line_kind::alert:
      report_.alert(line);
      return;
    case line_kind::connection_open:
    case line_kind::connection_close:
      report_.connection(line);
      return;
    default:
      return;
  }
}

void controller::pump(int timeout_ms) {
  std::vector<pollfd> fds{{signals_.get(), POLLIN, 0}};
  const int watch_at = watch_ && watch_->fd() >= 0 ? static_cast<int>(fds.size()) : -1;
  if (watch_at >= 0) fds.push_back({watch_->fd(), POLLIN, 0});
  filter_.add_poll_fds(fds);
  if (next_) next_->process.add_poll_fds(fds);
  if (poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms) <= 0) return;

  if (fds[0].revents & POLLIN) {
    signalfd_siginfo info;
    while (::read(signals_.get(), &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGHUP)
        reload_requested_ = true;
      else if (info.ssi_signo == SIGUSR2)
        handover_requested_ = true;
      else
        stop_requested_ = true;
    }
  }
  if (watch_at >= 0 && (fds[static_cast<std::size_t>(watch_at)].revents & POLLIN)) watch_->on_readable();
  const std::optional<int> status =
      filter_.read_polled(fds, [this](const std::string& l, output_stream s) { on_line(l, s); });
  if (status) {
    filter_exited_ = true;
    exit_status_ = *status;
  }
  if (next_ && !next_->exited) {
    const std::optional<int> next_status =
        next_->process.read_polled(fds, [this](const std::string& l, output_stream s) { on_next_line(l, s); });
    if (next_status) {
      next_->exited = true;
      next_->status = *next_status;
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
  filter_exited_ = false;
  have_queues_ = false;
  have_segments_ = false;
  pending_.clear();
  recent_log_.clear();
  const std::string path = find_filter(opt_.filter);
  try {
    filter_.spawn(path, filter_environment(opt_, shape()));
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
  report_.know_rules(rules);
  sent_rules_ = rules;
  sent_line_ = line;
  pending_.push_back({rules, origin});
  return filter_.write_stdin(line + "\n");
}

bool controller::trusted(const std::string& why) {
  const std::optional<std::string> untrusted = untrusted_because(opt_.rules);
  if (!untrusted) return true;
  notice("reload_failed",
         opt_.rules + ": refused: " + *untrusted + "; only its owner and root may be able to change a rule file", true);
  notice("reload_failed", "reload (" + why + ") refused: the active rules stay (" + counts_text(sent_rules_) + ")",
         true);
  last_reload_refused_ = true;
  return false;
}

void controller::reload(const std::string& why, bool quiet_if_same) {
  if (watch_) watch_->follow_target();
  if (!trusted(why)) return;
  rule_check checked = check_rule_file(opt_.rules);
  if (opt_.monitor) alert_only(checked);
  if (checked.ok())
    if (auto why_not = blind_spot_of(checked.rules)) checked.errors.push_back(opt_.rules + ": " + *why_not);
  // A file being rewritten, truncated or gone for a moment is no rule set of
  // its own: an empty one never replaces rules that block something.
  if (checked.ok() && checked.rules.empty() && !sent_rules_.empty())
    checked.errors.push_back(opt_.rules + " has no rules");
  if (!checked.errors.empty()) {
    for (const std::string& e : checked.errors) notice("reload_failed", e, true);
    notice("reload_failed", "reload (" + why + ") refused: the active rules stay (" + counts_text(sent_rules_) + ")",
           true);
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

void controller::on_next_line(const std::string& text, output_stream stream) {
  next_filter& n = *next_;
  if (!n.result.empty()) {  // its workers run: its lines are the filter's
    on_line(text, stream);
    return;
  }
  if (stream == output_stream::out && (text.rfind(nfq::protocol::HANDOVER_TAKEN_PREFIX, 0) == 0 ||
                                       text.rfind(nfq::protocol::HANDOVER_FAILED_PREFIX, 0) == 0)) {
    n.result = text;
    return;
  }
  const filter_line line = parse_filter_line(text, stream);
  switch (line.kind) {
    case line_kind::queues:
      n.first = line.first;
      n.last = line.last;
      n.have_queues = true;
      return;
    case line_kind::segment_queues:
      n.segment_first = line.first;
      n.segment_last = line.last;
      n.have_segments = true;
      return;
    case line_kind::update_done:
    case line_kind::update_failed:
      n.answer = line.kind == line_kind::update_done ? 1 : -1;
      return;
    default:
      on_line(text, stream);
  }
}

void controller::abandon_handover(const std::string& why) {
  next_->process.close_stdin();
  next_->process.wait_or_kill(1000);
  next_.reset();
  notice("handover_failed", "handover failed: " + why + "; the running filter stays", true,
         "\"connections\":0,\"fallback\":\"kept\"");
}

void controller::hand_over() {
  const auto begun = Clock::now();
  const auto ms = [](Clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
  };
  if (filter_exited_) return;  // the restart that follows starts the program on disk anyway
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    notice("handover_failed", std::string("handover failed: socketpair: ") + std::strerror(errno), true);
    return;
  }
  unique_fd state_from(pair[0]), state_to(pair[1]);
  const std::string path = find_filter(opt_.filter);
  next_ = std::make_unique<next_filter>();
  try {
    next_->process.spawn(path, filter_environment(opt_, shape()), state_from.get());
  } catch (const std::system_error& e) {
    next_.reset();
    notice("handover_failed", std::string("handover failed: ") + e.what() + "; the running filter stays", true);
    return;
  }
  state_from.close();
  const auto waiting = [this](const std::function<bool()>& done, int timeout_ms, bool stoppable) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done() && !next_->exited && !(stoppable && (stop_requested_ || filter_exited_))) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pump(static_cast<int>(std::min<long long>(left, 100)));
    }
    return done();
  };
  const unsigned segments = segment_queue_count();
  if (!waiting([&] { return next_->have_queues && (segments == 0 || next_->have_segments); }, opt_.start_timeout_ms,
               true)) {
    abandon_handover(next_->exited ? "the new filter (" + path + ") exited with " + describe_status(next_->status)
                                   : "the new filter (" + path + ") did not start");
    return;
  }
  if (next_->last - next_->first != last_ - first_) {
    abandon_handover("the new filter has another number of queues");
    return;
  }
  next_->process.write_stdin(sent_line_ + "\n");
  if (!waiting([&] { return next_->answer != 0; }, opt_.rules_timeout_ms, true) || next_->answer < 0) {
    abandon_handover("the new filter did not take the rule set");
    return;
  }
  // One atomic step per family: every later packet waits in the new queues.
  const chain_plan before = plan_;
  plan_.first_queue = next_->first;
  plan_.last_queue = segments > 0 ? next_->segment_first - 1 : next_->last;
  plan_.udp_first_queue = segments > 0 ? next_->segment_first : 0;
  plan_.udp_last_queue = segments > 0 ? next_->segment_last : 0;
  try {
    point_chains(plan_);
  } catch (const std::exception& e) {
    plan_ = before;
    try {
      point_chains(plan_);
    } catch (const std::exception&) {
    }
    abandon_handover(e.what());
    return;
  }
  const auto pointed = Clock::now();
  // From here on the new filter holds the traffic: it goes on whatever the old one does.
  if (!filter_.hand_over(state_to.get())) {
    // The running filter is gone: the new one reads no state and starts without it.
  }
  state_to.close();
  waiting([&] { return !next_->result.empty(); }, 60000, false);
  const auto waited = ms(pointed);
  // The old filter ends once its state is written.
  const auto old_deadline = Clock::now() + std::chrono::seconds(5);
  while (!filter_exited_ && filter_.running() && Clock::now() < old_deadline) pump(50);
  stopping_ = true;  // its last lines are of no interest
  if (filter_.running()) filter_.wait_or_kill(0);
  stopping_ = false;
  filter_ = std::move(next_->process);
  first_ = next_->first;
  last_ = next_->last;
  segment_first_ = next_->segment_first;
  segment_last_ = next_->segment_last;
  have_queues_ = true;
  have_segments_ = next_->have_segments;
  filter_exited_ = next_->exited;
  exit_status_ = next_->status;
  const std::string result = next_->result;
  next_.reset();
  pending_.clear();
  const std::string queues = "\"first_queue\":" + std::to_string(first_) + ",\"last_queue\":" + std::to_string(last_);
  if (result.rfind(nfq::protocol::HANDOVER_TAKEN_PREFIX, 0) == 0) {
    unsigned long long carried = 0, left = 0, took = 0;
    std::sscanf(result.c_str() + nfq::protocol::HANDOVER_TAKEN_PREFIX.size(), "%llu %llu %llu", &carried, &left,
                &took);
    notice("handover",
           "handover: " + std::to_string(carried) + " connections handed over (" + std::to_string(left) +
               " left behind) in " + std::to_string(waited) + " ms; the filter runs on queues " + queue_text(),
           false,
           "\"connections\":" + std::to_string(carried) + ",\"left_behind\":" + std::to_string(left) +
               ",\"ms\":" + std::to_string(waited) + ",\"total_ms\":" + std::to_string(ms(begun)) + "," + queues);
    return;
  }
  const std::string why = result.empty() ? (filter_exited_ ? "the new filter exited with " + describe_status(exit_status_)
                                                            : "the new filter said nothing")
                                         : result.substr(nfq::protocol::HANDOVER_FAILED_PREFIX.size());
  notice("handover_failed",
         "handover failed: " + why + "; the new filter runs on queues " + queue_text() +
             " without the state (open connections are treated as ones it never saw)",
         true, "\"connections\":0,\"fallback\":\"without_state\",\"ms\":" + std::to_string(waited) + "," + queues);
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
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR2}) sigaddset(&set, sig);
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signals_ = unique_fd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals_) throw std::system_error(errno, std::generic_category(), "signalfd");
  signal(SIGPIPE, SIG_IGN);
}

// One run per network namespace: a second one would fight over the same chains.
bool controller::take_lock() {
  // Taken, or unguarded where no lock is possible.
  if (lock_.take_for_this_namespace() != namespace_lock::result::held_elsewhere) return true;
  startup_message(opt_, "error",
                  "nfqctl: another nfqctl run is active in this network namespace (" + lock_.path() + ")");
  return false;
}

void controller::setup_watch() {
  watch_.emplace(opt_.rules, [this](const std::string& warning) { notice("warning", warning, true); });
}

int controller::run() {
  // Watched before it is first read: an edit made while the run starts is
  // not missed.
  setup_watch();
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
  report_.started({first_, last_, segment_queue_count() > 0 ? segment_first_ : 0,
                   segment_queue_count() > 0 ? segment_last_ : 0, whole_aggregates()});
  if (serve() != 0) return 1;
  remove_chains();
  stop_filter();
  report_.flush();
  report_.totals();
  notice("stop", "stopped: chains removed, filter ended");
  return 0;
}

std::optional<rule_check> controller::checked_rules() {
  if (const std::optional<std::string> untrusted = untrusted_because(opt_.rules)) {
    startup_message(opt_, "error", "nfqctl: " + opt_.rules + ": refused: " + *untrusted +
                                       "; only its owner and root may be able to change a rule file; not starting");
    return std::nullopt;
  }
  rule_check checked = check_rule_file(opt_.rules);
  if (opt_.monitor) alert_only(checked);
  for (const std::string& w : checked.warnings) startup_message(opt_, "warning", w);
  if (!checked.ok()) {
    for (const std::string& e : checked.errors) startup_message(opt_, "error", e);
    startup_message(opt_, "error", "nfqctl: " + opt_.rules + " has errors; not starting");
    return std::nullopt;
  }
  if (auto why_not = blind_spot_of(checked.rules)) {
    startup_message(opt_, "error", "nfqctl: " + opt_.rules + ": " + *why_not + "; not starting");
    return std::nullopt;
  }
  if (checked.rules.empty())
    startup_message(opt_, "warning", "nfqctl: " + opt_.rules + " has no rules: nothing is blocked until it has some");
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

int controller::serve() {
  while (!stop_requested_) {
    pump((watch_ && watch_->changed()) || report_.holding() ? 50 : 1000);
    report_.expire();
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
    if (handover_requested_) {
      handover_requested_ = false;
      hand_over();
      continue;
    }
    if (reload_requested_) {
      reload_requested_ = false;
      if (watch_) watch_->clear();
      reload("SIGHUP", false);
    } else if (watch_ && watch_->settled(Clock::now())) {
      // A burst of changes settles first, then one reload.
      watch_->clear();
      reload("file changed", true);
    }
  }
  return 0;
}

}  // namespace

int run_controller(const run_options& options) {
  controller c(options);  // outlives the clean-up below: its lock keeps other runs off the chains
  try {
    return c.run();
  } catch (const std::exception& e) {
    startup_message(options, "error", std::string("nfqctl: ") + e.what());
    remove_chains();
    return 1;
  }
}

}  // namespace nfqctl
