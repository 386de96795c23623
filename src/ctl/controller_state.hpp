// SPDX-License-Identifier: GPL-2.0-or-later
// The controller of one `nfqctl run`, shared by the files that make it up,
// each one concern: controller.cpp (the run's steps, the poll loop, the
// filter's lines), controller_rules.cpp (the rule file: sending, reloads,
// trust), controller_restart.cpp (starting the filter, restarts after an
// exit, the chains pointed at its queues) and controller_handover.cpp (a
// handover to the next filter on SIGUSR2). Nothing else includes it.
#pragma once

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
  bool send_rules(const std::vector<file_rule>& rules, const std::string& line,
                  const std::string& origin);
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
  // exit status when it did not start); the start notice; serving until a stop (0, or 1 when the
  // filter could not be kept running); the totals at the end.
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
    return std::find(opt_.hooks.begin(), opt_.hooks.end(), netfilter_hook::forward) !=
           opt_.hooks.end();
  }
  queue_shape shape() const {
    return {segment_queue_count(), whole_aggregates(), routes_traffic()};
  }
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
    int answer = 0;      // 1: the rules taken, -1: refused
    std::string result;  // its HANDOVER line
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

}  // namespace nfqctl
