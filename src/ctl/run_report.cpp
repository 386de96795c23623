// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/run_report.hpp"

#include <cstdio>

#include "ctl/rule_check.hpp"
#include "protocol/contract_lines.hpp"

namespace nfqctl {

// Prints what a run has to say, as text or as JSON lines. Fixed messages (start, active rules,
// totals) go through `notice`; filter lines are counted first, then handed to `order_`, and
// whatever it returns goes to `print`. Counting therefore does not depend on when, or whether, an
// event is printed.
void run_report::notice(std::string_view type, const std::string& message, bool error,
                        const std::string& extra) const {
  const std::string line = format_notice(type, message, opt_.json, now_text(), extra) + "\n";
  // With JSON, errors also go to standard output, so that one stream carries the whole event
  // sequence.
  std::FILE* to = opt_.json || !error ? stdout : stderr;
  std::fputs(line.c_str(), to);
  // Standard output into a pipe or file is fully buffered, so without the flush a reader would see
  // notices late.
  std::fflush(to);
}

void run_report::rules_active(const std::vector<file_rule>& rules,
                              const std::string& origin) const {
  // Server rules are the remainder: 5 rules with 3 for the client report 2 for the server.
  const std::size_t client = count_rules(rules, protocol::direction::client);
  notice("rules", "rules active: " + counts_text(rules), false,
         "\"origin\":\"" + origin + "\",\"file\":" + json_string(opt_.rules) + ",\"client\":" +
             std::to_string(client) + ",\"server\":" + std::to_string(rules.size() - client));
}

// UDP lines count as dropped datagrams, any other protocol as a cut connection. The lines printed
// are the ones `order_` returns, which need not be just this one.
void run_report::block(const filter_line& line) {
  ++(line.proto == "udp" ? totals_.dropped : totals_.cut);
  print(order_.block(line));
}

void run_report::alert(const filter_line& line) {
  ++totals_.alerts;
  print(order_.block(line));
}

// Opened and closed connections are counted even when `no_connections` keeps them off the output,
// so the totals stay complete.
void run_report::connection(const filter_line& line) {
  ++(line.kind == line_kind::connection_open ? totals_.opened : totals_.closed);
  if (!opt_.no_connections) print(order_.connection(line, clock::now()));
}

void run_report::print(const std::vector<filter_line>& lines) const {
  // A line for which `format_event` returns nothing is skipped. The batch is flushed once, after
  // its last line.
  for (const filter_line& line : lines)
    if (auto event = format_event(line, index_, opt_.json, now_text()))
      std::fputs((*event + "\n").c_str(), stdout);
  if (!lines.empty()) std::fflush(stdout);
}

void run_report::started(const queues& q) const {
  std::string what, hooks;
  if (!opt_.tcp.empty()) what += " tcp " + opt_.tcp;
  if (!opt_.udp.empty()) what += " udp " + opt_.udp;
  for (const netfilter_hook h : opt_.hooks)
    hooks += (hooks.empty() ? "" : ",") + std::string(hook_name(h));
  // A first segment queue of 0 means there are none; the UDP range and its JSON members are then
  // left out.
  const bool segments = q.segment_first != 0;
  const std::string udp_queues =
      segments ? " (UDP on " + range_text(q.segment_first, q.segment_last) + ")" : "";
  std::string segment_json;
  if (segments)
    segment_json = ",\"segment_first_queue\":" + std::to_string(q.segment_first) +
                   ",\"segment_last_queue\":" + std::to_string(q.segment_last);
  notice("start",
         "filtering" + what + " on " + hooks + " (iptables and ip6tables) through queues " +
             range_text(q.first, q.last) + udp_queues + ", " + opt_.mode + " mode" +
             (q.whole_aggregates ? ", TCP aggregates whole" : "") +
             (opt_.fail_open ? ", fail-open" : "") +
             (opt_.monitor ? ", monitor (every rule only alerts)" : ""),
         false,
         "\"first_queue\":" + std::to_string(q.first) +
             ",\"last_queue\":" + std::to_string(q.last) + segment_json + ",\"mode\":\"" +
             opt_.mode + "\",\"whole_aggregates\":" + (q.whole_aggregates ? "true" : "false") +
             ",\"monitor\":" + (opt_.monitor ? "true" : "false"));
}

// The text leaves out alerts when there were none, while the JSON carries `alerts` even at 0, so
// its members stay the same from run to run.
void run_report::totals() const {
  notice("totals",
         "totals: " + std::to_string(totals_.cut) + " connections cut, " +
             std::to_string(totals_.dropped) + " datagrams dropped, " +
             (totals_.alerts == 0 ? "" : std::to_string(totals_.alerts) + " alerts, ") +
             std::to_string(totals_.opened) + " connections opened, " +
             std::to_string(totals_.closed) + " closed",
         false,
         "\"cut\":" + std::to_string(totals_.cut) + ",\"dropped\":" +
             std::to_string(totals_.dropped) + ",\"alerts\":" + std::to_string(totals_.alerts) +
             ",\"opened\":" + std::to_string(totals_.opened) +
             ",\"closed\":" + std::to_string(totals_.closed));
}

}  // namespace nfqctl
