// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/controller.hpp"

#include "ctl/controller_state.hpp"

namespace nfqctl {

// Runs one filter process and keeps the chains pointed at it. run() checks the rule file, takes
// the namespace lock, clears leftover chains, then has start() launch the filter, send the rules
// and only then install the chains. After that serve() loops over pump(), the one place that
// polls. pump() and on_line() mostly record what happened in shared flags and fields (stop,
// reload, handover, exit, queues, pending rule sets), and wait_until() and serve() act on them.
// Everything therefore depends on pump() being called regularly, also during waits.
bool have_net_admin() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    // The substring starts after "CapEff:", and stoull skips the tab before the hex digits. A mask
    // of 1000 (hex) has bit 12 set and gives true; fff has only bits 0 to 11 and gives false.
    const unsigned long long caps = std::stoull(line.substr(7), nullptr, 16);
    constexpr int cap_net_admin = 12;
    return (caps >> cap_net_admin) & 1U;
  }
  return false;
}

void startup_message(const run_options& options, std::string_view type, const std::string& text) {
  if (options.json) {
    std::fputs((format_notice(type, text, true, now_text()) + "\n").c_str(), stdout);
    // Standard output is block-buffered when it is a pipe, so without the flush a reader would get
    // the event late.
    std::fflush(stdout);
  } else {
    std::fprintf(stderr, "%s\n", nfq::protocol::escaped(text).c_str());
  }
}

// Called from pump() for each line of the running filter, and from on_next_line() for lines of the
// next one that belong here. It must not wait or pump itself, since it runs inside a round of
// pump().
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
      // start_filter() and hand_over() empty the queue, so an answer can arrive with no rule set
      // left to match it.
      if (pending_.empty()) return;
      // Answers carry no identity here: they are matched to rule sets by order, oldest first. The
      // entry is popped for a refusal too, so a wait for an empty queue ends on either answer.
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
      // A sixth line pushes out the oldest, so a refusal quotes at most the last five log lines.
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

// One round of the poll loop. The descriptor list is built anew each time because the watch may be
// absent and the next filter comes and goes; read_polled() later picks the results out of the same
// list.
void controller::pump(int timeout_ms) {
  std::vector<pollfd> fds{{signals_.get(), POLLIN, 0}};
  // The signal descriptor is always entry 0, so the watch is entry 1 if there is one, and -1 marks
  // its absence.
  const int watch_at = watch_ && watch_->fd() >= 0 ? static_cast<int>(fds.size()) : -1;
  if (watch_at >= 0) fds.push_back({watch_->fd(), POLLIN, 0});
  filter_.add_poll_fds(fds);
  if (next_) next_->process.add_poll_fds(fds);
  // A timeout and an interrupted poll both end the round; callers recheck their own condition and
  // pump again.
  if (poll(fds.data(), static_cast<nfds_t>(fds.size()), timeout_ms) <= 0) return;

  if (fds[0].revents & POLLIN) {
    signalfd_siginfo info;
    // The descriptor is non-blocking, so the loop drains every waiting signal and ends when read
    // fails. Signals only set flags here, which keeps reloads and handovers out of the poll round.
    while (::read(signals_.get(), &info, sizeof info) == sizeof info) {
      if (info.ssi_signo == SIGHUP)
        reload_requested_ = true;
      else if (info.ssi_signo == SIGUSR2)
        handover_requested_ = true;
      else
        stop_requested_ = true;
    }
  }
  if (watch_at >= 0 && (fds[static_cast<std::size_t>(watch_at)].revents & POLLIN))
    watch_->on_readable();
  const std::optional<int> status =
      filter_.read_polled(fds, [this](const std::string& l, output_stream s) { on_line(l, s); });
  if (status) {
    filter_exited_ = true;
    exit_status_ = *status;
  }
  // Once its exit is seen the next filter is not read again, so the recorded status stays as it is
  // for hand_over().
  if (next_ && !next_->exited) {
    const std::optional<int> next_status = next_->process.read_polled(
        fds, [this](const std::string& l, output_stream s) { on_next_line(l, s); });
    if (next_status) {
      next_->exited = true;
      next_->status = *next_status;
    }
  }
}

// Pumps until `done` holds. The condition is tested before the stop and exit flags, so a result
// that came in the same round as the filter's exit still counts. False means a stop request, an
// exit or a timeout, and the caller tells them apart by the flags.
bool controller::wait_until(const std::function<bool()>& done, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!done()) {
    if (stop_requested_ || filter_exited_) return false;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pump(static_cast<int>(std::min<long long>(left, 200)));
  }
  return true;
}

void controller::stop_filter() {
  // Set before the pipe closes so that on_line() drops log lines written during shutdown. Pumping
  // goes on for up to five seconds, so the last events still reach the report.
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
  // The signals must be blocked before the signalfd is of use: unblocked, they would take their
  // default action and end the process with the chains still in place.
  sigprocmask(SIG_BLOCK, &set, nullptr);
  signals_ = unique_fd(signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
  if (!signals_) throw std::system_error(errno, std::generic_category(), "signalfd");
  // Writing to a filter that has just exited then fails with EPIPE instead of killing nfqctl.
  signal(SIGPIPE, SIG_IGN);
}

// One run per network namespace: a second one would fight over the same chains.
bool controller::take_lock() {
  // Taken, or unguarded where no lock is possible.
  if (lock_.take_for_this_namespace() != namespace_lock::result::held_elsewhere) return true;
  startup_message(
      opt_, "error",
      "nfqctl: another nfqctl run is active in this network namespace (" + lock_.path() + ")");
  return false;
}

void controller::setup_watch() {
  watch_.emplace(opt_.rules,
                 [this](const std::string& warning) { notice("warning", warning, true); });
}

int controller::run() {
  // Watched before it is first read: an edit made while the run starts is
  // not missed.
  setup_watch();
  const std::optional<rule_check> checked = checked_rules();
  if (!checked) return 1;
  // The lock comes before remove_chains() below, which would otherwise take away the chains of
  // another active run.
  if (!take_lock()) return 1;
  setup_signals();

  plan_.hooks = opt_.hooks;
  plan_.fail_open = opt_.fail_open;
  plan_.spread = opt_.spread;
  if (!opt_.tcp.empty()) plan_.tcp = parse_ports(opt_.tcp);
  if (!opt_.udp.empty()) plan_.udp = parse_ports(opt_.udp);
  // Chains can be left on purpose: serve() keeps them when it gives up without fail-open.
  for (const std::string& chain : remove_chains())
    notice("cleanup", "removed " + chain + " left by an earlier run");

  // A value means the run is over and is the exit status; no value means that the filter has its
  // rules and the chains are in.
  if (const std::optional<int> status = start(*checked)) return *status;
  report_.started({first_, last_, segment_queue_count() > 0 ? segment_first_ : 0,
                   segment_queue_count() > 0 ? segment_last_ : 0, whole_aggregates()});
  if (serve() != 0) return 1;
  // Chains go first. Were the filter stopped before them, packets would still be sent to queues
  // nobody reads.
  remove_chains();
  stop_filter();
  // After stop_filter(), so that events from the filter's last moments are in the totals.
  report_.flush();
  report_.totals();
  notice("stop", "stopped: chains removed, filter ended");
  return 0;
}

std::optional<rule_check> controller::checked_rules() {
  if (const std::optional<std::string> untrusted = untrusted_because(opt_.rules)) {
    startup_message(
        opt_, "error",
        "nfqctl: " + opt_.rules + ": refused: " + *untrusted +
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
  // Only a warning, since a later reload can bring rules into a run that is already up.
  if (checked.rules.empty())
    startup_message(
        opt_, "warning",
        "nfqctl: " + opt_.rules + " has no rules: nothing is blocked until it has some");
  return checked;
}

// Returns nothing once traffic is routed, 0 when a signal ended the start, and 1 on failure. The
// chains come last, so no packet is queued before the filter has answered the rule set.
std::optional<int> controller::start(const rule_check& checked) {
  if (!start_filter()) return stop_requested_ ? 0 : 1;
  send_rules(checked.rules, checked.line, "start");
  // An empty queue only says that an answer came; the failure count tells a refusal from an
  // acceptance.
  if (!wait_until([this] { return pending_.empty(); }, opt_.rules_timeout_ms) ||
      answers_failed_ > 0) {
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
    // The installation may have failed halfway, so whatever was written is removed again.
    remove_chains();
    stop_filter();
    return 1;
  }
  return std::nullopt;
}

int controller::serve() {
  while (!stop_requested_) {
    // Short rounds while a file change is settling or the report holds something back, so that
    // settled() and expire() are checked promptly; otherwise one second is enough.
    pump((watch_ && watch_->changed()) || report_.holding() ? 50 : 1000);
    report_.expire();
    if (stop_requested_) break;
    // Handled before handover and reload, which both need a running filter.
    if (filter_exited_) {
      if (supervise()) continue;
      if (stop_requested_) break;
      // Fail closed: the chains stay and drop the ports' traffic unless the user chose otherwise.
      if (opt_.fail_open) {
        remove_chains();
        notice("stop", "chains removed (fail-open); traffic now passes unfiltered", true);
      } else {
        notice("stop",
               "the chains stay in place and drop the ports' traffic; "
               "the next nfqctl run removes them",
               true);
      }
      return 1;
    }
    if (handover_requested_) {
      // Cleared before the call, so a signal arriving during the handover is kept for the next
      // round.
      handover_requested_ = false;
      hand_over();
      continue;
    }
    if (reload_requested_) {
      reload_requested_ = false;
      // Drops a change already noticed, so that the same edit is not loaded a second time once it
      // settles.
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

int run_controller(const run_options& options) {
  controller c(options);  // outlives the clean-up below: its lock keeps other runs off the chains
  try {
    return c.run();
  } catch (const std::exception& e) {
    startup_message(options, "error", std::string("nfqctl: ") + e.what());
    // An exception takes the chains down whatever fail_open says, unlike giving up in serve().
    remove_chains();
    return 1;
  }
}

}  // namespace nfqctl
