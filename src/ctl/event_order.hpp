// SPDX-License-Identifier: GPL-2.0-or-later
// Puts the filter's events in the order they happened, although they come on
// two pipes: a block is "BLOCKED <token>" on standard output and, with its
// connection, "[info] [block] ..." on standard error, while connection events
// come on standard output only. A connection event read after a BLOCKED line
// whose log line has not come yet waits for that log line (at most
// `max_hold`), so that a connection's block is never printed after its close.
//
// Owned by the controller's thread.
//
//   event_order order;
//   order.blocked();                              // BLOCKED on standard output
//   for (auto& e : order.connection(close_line, now)) print(e);  // held: nothing yet
//   for (auto& e : order.block(block_line)) print(e);            // the block, then the close
#pragma once

#include <chrono>
#include <deque>
#include <vector>

#include "ctl/events.hpp"

namespace nfqctl {

class event_order {
 public:
  using clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds max_hold{500};

  // Each returns the events to print now, in order.
  void blocked();                                           // a BLOCKED line
  std::vector<filter_line> block(const filter_line& line);  // a block's log line
  std::vector<filter_line> connection(const filter_line& line, clock::time_point now);
  std::vector<filter_line> expire(clock::time_point now);  // held longer than max_hold
  std::vector<filter_line> flush();                        // everything held

  bool holding() const { return !held_.empty(); }

 private:
  void release(std::vector<filter_line>& out);  // appends the held events

  struct held_event {
    filter_line line;
    clock::time_point since;
  };
  // BLOCKED lines whose log line has not come yet (negative: log lines that came first).
  int unlogged_ = 0;
  std::deque<held_event> held_;
};

}  // namespace nfqctl
