// SPDX-License-Identifier: GPL-2.0-or-later
// A handover to the next filter (SIGUSR2): the new filter started beside the
// running one, the state passed between them, the chains moved.
#include "ctl/controller_state.hpp"

namespace nfqctl {

// Replaces the running filter with a second process while traffic keeps flowing. hand_over()
// starts the new one, waits for its queues and its answer to the rules, moves the chains, lets the
// old filter write its state into a socket pair, and then adopts the new process as filter_.
// During these waits pump() passes the new filter's lines to on_next_line(), which fills the
// fields of next_ that the waits test. Moving the chains is the turning point: failures before it
// leave the old filter in charge, later ones keep the new filter, without state if need be.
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

// Only for failures before the chains have moved for good. next_ is reset once the process has
// ended, so later rounds of pump() no longer poll it.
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
    notice("handover_failed", std::string("handover failed: socketpair: ") + std::strerror(errno),
           true);
    return;
  }
  // Owned from here on, so every early return closes both ends. The new filter is given
  // state_from, the running one state_to.
  unique_fd state_from(pair[0]), state_to(pair[1]);
  const std::string path = find_filter(opt_.filter);
  next_ = std::make_unique<next_filter>();
  try {
    next_->process.spawn(path, filter_environment(opt_, shape()), state_from.get());
  } catch (const std::system_error& e) {
    next_.reset();
    notice("handover_failed",
           std::string("handover failed: ") + e.what() + "; the running filter stays", true);
    return;
  }
  // With this copy closed, the new filter holds the reading end, and the old one's write fails
  // rather than blocks if the new one dies.
  state_from.close();
  // Differs from wait_until() in also ending when the new filter exits. With `stoppable` false it
  // ignores stop requests and the old filter's exit, which is expected once the state is being
  // passed.
  const auto waiting = [this](const std::function<bool()>& done, int timeout_ms, bool stoppable) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done() && !next_->exited && !(stoppable && (stop_requested_ || filter_exited_))) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pump(static_cast<int>(std::min<long long>(left, 100)));
    }
    return done();
  };
  const unsigned segments = segment_queue_count();
  if (!waiting([&] { return next_->have_queues && (segments == 0 || next_->have_segments); },
               opt_.start_timeout_ms, true)) {
    abandon_handover(next_->exited ? "the new filter (" + path + ") exited with " +
                                         describe_status(next_->status)
                                   : "the new filter (" + path + ") did not start");
    return;
  }
  // Compares the sizes of the blocks, not their numbers: 1000 to 1003 and 1004 to 1007 both differ
  // by 3 and match.
  if (next_->last - next_->first != last_ - first_) {
    abandon_handover("the new filter has another number of queues");
    return;
  }
  next_->process.write_stdin(sent_line_ + "\n");
  // The answer is 0 until one comes, then 1 or -1. A refusal also ends the wait, hence the second
  // test.
  if (!waiting([&] { return next_->answer != 0; }, opt_.rules_timeout_ms, true) ||
      next_->answer < 0) {
    abandon_handover("the new filter did not take the rule set");
    return;
  }
  // One atomic step per family: every later packet waits in the new queues.
  const chain_plan before = plan_;
  plan_.first_queue = next_->first;
  // With a new block of 1004 to 1007 and one segment queue, 1007, the shared block becomes 1004 to
  // 1006 and UDP gets 1007 alone.
  plan_.last_queue = segments > 0 ? next_->segment_first - 1 : next_->last;
  plan_.udp_first_queue = segments > 0 ? next_->segment_first : 0;
  plan_.udp_last_queue = segments > 0 ? next_->segment_last : 0;
  try {
    point_chains(plan_);
  } catch (const std::exception& e) {
    // One family may already have moved when the other fails, so the old plan is restored and
    // written again before the new filter is ended.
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
  // The reader sees the end of the state only when every copy of the writing end is closed, this
  // one included.
  state_to.close();
  // Up to a minute, and not cut short by a stop request: that flag stays set and serve() acts on
  // it after the handover.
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
  // Overwrites the old filter's expected exit, which serve() would otherwise answer with a
  // restart. If the new filter has died as well, the flag is true and serve() does restart it.
  filter_exited_ = next_->exited;
  exit_status_ = next_->status;
  const std::string result = next_->result;
  next_.reset();
  // These rule sets were waiting for answers from the old filter, which has ended.
  pending_.clear();
  const std::string queues =
      "\"first_queue\":" + std::to_string(first_) + ",\"last_queue\":" + std::to_string(last_);
  if (result.rfind(nfq::protocol::HANDOVER_TAKEN_PREFIX, 0) == 0) {
    unsigned long long carried = 0, left = 0, took = 0;
    // Text of "40 2 15" after the prefix reports 40 connections handed over and 2 left behind. The
    // milliseconds reported are measured here, from the moment the chains moved.
    std::sscanf(result.c_str() + nfq::protocol::HANDOVER_TAKEN_PREFIX.size(), "%llu %llu %llu",
                &carried, &left, &took);
    notice("handover",
           "handover: " + std::to_string(carried) + " connections handed over (" +
               std::to_string(left) + " left behind) in " + std::to_string(waited) +
               " ms; the filter runs on queues " + queue_text(),
           false,
           "\"connections\":" + std::to_string(carried) +
               ",\"left_behind\":" + std::to_string(left) + ",\"ms\":" + std::to_string(waited) +
               ",\"total_ms\":" + std::to_string(ms(begun)) + "," + queues);
    return;
  }
  // An empty result means that the wait ended by the new filter's exit or by the timeout.
  const std::string why =
      result.empty()
          ? (filter_exited_ ? "the new filter exited with " + describe_status(exit_status_)
                            : "the new filter said nothing")
          : result.substr(nfq::protocol::HANDOVER_FAILED_PREFIX.size());
  notice("handover_failed",
         "handover failed: " + why + "; the new filter runs on queues " + queue_text() +
             " without the state (open connections are treated as ones it never saw)",
         true,
         "\"connections\":0,\"fallback\":\"without_state\",\"ms\":" + std::to_string(waited) + "," +
             queues);
}

}  // namespace nfqctl
