// SPDX-License-Identifier: GPL-2.0-or-later
// What `nfqctl run` tells its user: notices (text on standard output, errors
// on standard error; with --json one event per line on standard output), the
// filter's blocks and connections as events in their order, and the totals
// at the end. Used on nfqctl's main thread.
//
//   run_report report(options);
//   report.notice("reload", "reloading rules.conf (SIGHUP)");
//   report.block(line);                  // a block's log line from the filter
//   report.totals();
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ctl/controller.hpp"
#include "ctl/event_order.hpp"
#include "ctl/events.hpp"
#include "ctl/rule_file.hpp"

namespace nfqctl {

class run_report {
 public:
  using clock = std::chrono::steady_clock;
  explicit run_report(const run_options& options) : opt_(options) {}

  // One notice of `type`; an `error` one goes to standard error in text
  // mode. `extra` holds more JSON members (without braces).
  void notice(std::string_view type, const std::string& message, bool error = false,
              const std::string& extra = "") const;
  // The rule set the filter took, from a rule file read at `origin` ("start", "reload", "restart").
  void rules_active(const std::vector<file_rule>& rules, const std::string& origin) const;
  // Events then name the rules of `rules` by their place in the file.
  void know_rules(const std::vector<file_rule>& rules) { index_.add(opt_.rules, rules); }

  // The filter's lines about what it blocked and followed.
  void blocked() { order_.blocked(); }
  void block(const filter_line& line);
  // An alert's lines ("ALERT <token>", then its log line): in order as a block's.
  void alerted() { order_.blocked(); }
  void alert(const filter_line& line);
  void connection(const filter_line& line);
  // Events held for their order are due, or all of them at the end.
  void expire() { print(order_.expire(clock::now())); }
  void flush() { print(order_.flush()); }
  bool holding() const { return order_.holding(); }

  // The start notice, with the queues the run took.
  struct queues {
    unsigned first = 0, last = 0;
    unsigned segment_first = 0, segment_last = 0;  // none when segment_first is 0
    bool whole_aggregates = false;
  };
  void started(const queues& q) const;
  void totals() const;

  static std::string range_text(unsigned first, unsigned last) {
    return std::to_string(first) + (first == last ? "" : "-" + std::to_string(last));
  }

 private:
  void print(const std::vector<filter_line>& lines) const;

  const run_options& opt_;
  rule_index index_;
  event_order order_;
  struct {
    unsigned long long cut = 0, dropped = 0, alerts = 0, opened = 0, closed = 0;
  } totals_;
};

}  // namespace nfqctl
