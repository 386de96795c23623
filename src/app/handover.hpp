// SPDX-License-Identifier: GPL-2.0-or-later
// The filter's side of a handover between two filter processes, so that a
// restart or an upgrade leaves no gap and cuts no connection.
//
// A controller gives each filter a control socket (HANDOVER_CONTROL_FD). To
// hand over, it starts the next filter with the read end of a socket pair
// (HANDOVER_FROM_FD), gives it the rules, points the queue rules at its
// queues and then passes the write end to the running filter over its
// control socket (SCM_RIGHTS): only the two filters hold the pair. The
// running filter waits HANDOVER_GRACE_MS for the packets still on their way
// to its queues, has each worker write its queue's state at a quiet point,
// on its own thread, writes the whole state and ends (status 0). The next
// filter has bound its queues without starting its workers (packets wait in
// the kernel, QUEUE_MAXLEN bounding them), reads the state, checks that it
// comes from the same build and rules for as many queues, takes each queue's
// parts into the worker state of the same index as they come (the old
// filter's workers write a part at a time, so both work at once), and only
// then starts its workers; a state that fails part way leaves nothing. It says how it went on
// standard output: "HANDOVER TAKEN <connections> <left behind> <ms>" or "HANDOVER FAILED <reason>";
// after a failure it runs without the state, as after a plain start.
//
//   handover_sender sender(control_fd, block, contexts, active, build);  // the running filter
//   receive_state(from_fd, rules, contexts, limits, build);                // the next one
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "packet/tcp/handover_state.hpp"
#include "packet/queue_context.hpp"
#include "queue/queue_block.hpp"
#include "rules/active_rules.hpp"

namespace nfq {

// What two filters must agree on to hand over: their build (the filter's
// and Hyperscan's version: stream states are only valid for the database
// they were made with) and the rule set followed.
std::string handover_build(const char* version);
std::string rules_identity(const rule_set& rules);

// The running filter's side: a thread that waits on the control socket and,
// when asked, writes the state and ends the process. Never destroyed (the
// process ends through end_process).
class handover_sender {
 public:
  handover_sender(int control_fd, queue_block& block, std::vector<queue_context*> contexts,
                  const active_rules& active, std::string build);
  handover_sender(const handover_sender&) = delete;
  handover_sender& operator=(const handover_sender&) = delete;

 private:
  void run();
  void hand_over(int state_fd);

  int control_fd_;
  queue_block& block_;
  std::vector<queue_context*> contexts_;
  const active_rules& active_;
  std::string build_;
};

// The next filter's side: the state read from `fd` (to its end), checked
// against this filter's build, rules and queue count, each queue's parts
// taken into the handler of the same index as they come. Throws
// handover_error; the handlers then hold part of the state and are to be
// made anew.
tcp_tracker::handover_count receive_state(int fd, const rule_set& rules,
                                          const std::vector<queue_context*>& contexts,
                                          const handover::limits& limits, const std::string& build);

}  // namespace nfq
