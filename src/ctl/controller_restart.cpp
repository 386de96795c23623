// SPDX-License-Identifier: GPL-2.0-or-later
// The filter started, and started again after an unexpected exit, with the
// chains pointed at its queues.
#include "ctl/controller_state.hpp"

namespace nfqctl {

// Launches the filter and brings it back after an unexpected exit. start_filter() spawns it and
// waits for usable queue numbers, and route_queues() copies those into the plan. After an exit,
// supervise() holds the chains, waits, and calls restart_filter(), which starts the process,
// resends the rules and only then points the chains at the queues again. A start can fail because
// of a stop request, so callers check stop_requested_ before treating it as an error.
bool controller::start_filter() {
  filter_exited_ = false;
  // Stale flags would let the wait below succeed at once with the previous process's queue
  // numbers.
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
    // A requested stop is no error, so nothing is reported; the caller ends the filter.
    if (stop_requested_) return false;
    why_not = filter_exited_
                  ? "it exited with " + describe_status(exit_status_)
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
  // For QUEUES 1000 1003 and one segment queue, 1003 1003 passes. With four asked for, 1000 1003
  // fails, as nothing would be left for TCP.
  if (segment_last_ == last_ && segment_first_ > first_ &&
      segment_last_ - segment_first_ + 1 == count)
    return std::nullopt;
  return "SEGMENT QUEUES " + std::to_string(segment_first_) + " " + std::to_string(segment_last_) +
         " are not the last " + std::to_string(count) + " of QUEUES " + std::to_string(first_) +
         " " + std::to_string(last_);
}

// TCP to the queues that take aggregates whole, UDP to the segment queues.
void controller::route_queues() {
  const bool own_udp = segment_queue_count() > 0;
  plan_.first_queue = first_;
  // The block ends just before the segment queues: with 1000 to 1003 and segments from 1002, it is
  // 1000 to 1001.
  plan_.last_queue = own_udp ? segment_first_ - 1 : last_;
  plan_.udp_first_queue = own_udp ? segment_first_ : 0;
  plan_.udp_last_queue = own_udp ? segment_last_ : 0;
}

// Restarts the filter after an unexpected exit; false when giving up or stopping.
bool controller::supervise() {
  // A filter that stayed up a minute starts a fresh series of restarts.
  if (Clock::now() - last_restart_ > std::chrono::minutes(1)) streak_ = 0;
  for (;;) {
    // The count outlives this call, so a filter that comes back and soon dies again uses up the
    // same series.
    const int attempt = ++streak_;
    if (chains_installed_) {
      try {
        // Done before the limit is tested, so the chains are already held when serve() gives up. A
        // failure here is reported, and the restart goes on.
        hold_chains(plan_);
      } catch (const std::exception& e) {
        notice("error", e.what(), true);
      }
    }
    // With a limit of 5, attempts 1 to 5 restart the filter and the sixth gives up.
    if (attempt > opt_.max_restarts) {
      notice("gave_up",
             "giving up after " + std::to_string(opt_.max_restarts) +
                 " restarts in a row (--max-restarts)",
             true);
      return false;
    }
    if (!wait_before_restart(attempt)) return false;
    const restart_result r = restart_filter();
    if (r != restart_result::retry) return r == restart_result::back;
  }
}

bool controller::wait_before_restart(int attempt) {
  static constexpr int backoff_ms[] = {500, 1000, 2000, 4000, 8000};
  // Attempt 1 waits 500 ms, attempt 3 waits 2000 ms, and from attempt 5 on the index stays at the
  // last entry, 8000 ms.
  const int delay = backoff_ms[std::min<std::size_t>(static_cast<std::size_t>(attempt - 1),
                                                     std::size(backoff_ms) - 1)];
  notice("filter_exit",
         "the filter exited unexpectedly (" + describe_status(exit_status_) + "); " +
             (opt_.fail_open ? "traffic passes" : "traffic is dropped") +
             " until it is back; restart " + std::to_string(attempt) + " of " +
             std::to_string(opt_.max_restarts) + " in " + std::to_string(delay) + " ms",
         true);
  // Waiting in short rounds of pump() lets a stop signal end the delay early.
  const auto until = Clock::now() + std::chrono::milliseconds(delay);
  while (!stop_requested_ && Clock::now() < until) pump(50);
  return !stop_requested_;
}

controller::restart_result controller::restart_filter() {
  if (!start_filter()) {
    if (stop_requested_) return restart_result::failed;
    // start_filter() clears this flag, and a failed spawn or a timeout leaves it cleared although
    // no filter runs.
    filter_exited_ = true;
    return restart_result::retry;
  }
  // Sends the kept rule set again without reading the rule file; an edit made meanwhile comes in
  // through a reload.
  send_rules(sent_rules_, sent_line_, "restart");
  if (!wait_until([this] { return pending_.empty(); }, opt_.rules_timeout_ms)) {
    if (stop_requested_) return restart_result::failed;
    if (!filter_exited_) {
      notice("error", "the restarted filter did not answer the rule set", true);
      filter_.close_stdin();
      // Kept so that the next restart notice describes how this process ended.
      exit_status_ = filter_.wait_or_kill(1000);
      filter_exited_ = true;
    }
    return restart_result::retry;
  }
  try {
    // The new process may have been given other queue numbers, so the plan is refreshed before the
    // chains are rewritten.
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

}  // namespace nfqctl
