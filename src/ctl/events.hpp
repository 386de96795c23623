// SPDX-License-Identifier: GPL-2.0-or-later
// What the filter says, read as events for people and for log shippers.
//
// The filter's standard output and standard error lines are parsed into
// filter_line values; blocks are mapped back to the rule (file and line) whose
// token the filter names, then written as one human line or one JSON object.
//
//   rule_index index; index.add("rules.conf", file.rules);
//   if (auto line = parse_filter_line(text, output_stream::err)) print(format_event(...));
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ctl/rule_file.hpp"

namespace nfqctl {

struct endpoint {
  std::string address;
  std::uint16_t port = 0;
  bool operator==(const endpoint&) const = default;
};

// "127.0.0.1:80 - ::1:443": the split is at the last colon of each side.
std::optional<std::pair<endpoint, endpoint>> parse_endpoints(std::string_view text);

enum class line_kind {
  queues,            // QUEUES <first> <last>
  segment_queues,    // SEGMENT QUEUES <first> <last>  (QUEUE_GSO=1 with SEGMENT_QUEUES)
  blocked,           // BLOCKED <token>             (standard output)
  block,             // [info] [block] <token> <proto> <a> - <b>
  alerted,           // ALERT <token>               (standard output; an alert-only rule)
  alert,             // [info] [alert] <token> <proto> <a> - <b>
  connection_open,   // [+] New connection <c> - <s>
  connection_close,  // [+] Connection closed: <c> - <s>
  update_done,       // [info] [updater] Config update done
  update_failed,     // [error] [updater] Failed to build new configuration!
  log,               // any other log line
  other,
};

enum class output_stream { out, err };

struct filter_line {
  line_kind kind = line_kind::other;
  unsigned first = 0, last = 0;  // queues, segment_queues
  std::string token;             // blocked, block, alerted, alert
  std::string proto;             // block, alert: tcp or udp; connections: tcp
  endpoint a, b;                 // client and server (udp: source and destination)
  std::string level;             // log lines: info, warning, error, fatal
  std::string text;              // the line as written
};

filter_line parse_filter_line(std::string_view line, output_stream stream);

struct rule_ref {
  std::string file;
  file_rule rule;
};

// Tokens of the active rule set and of earlier ones, so that a block reported
// just after a reload still finds its rule.
class rule_index {
 public:
  void add(const std::string& file, const std::vector<file_rule>& rules);  // newer entries win
  // The rule for `token`; a token never sent is decoded on the spot (file empty).
  std::optional<rule_ref> find(const std::string& token) const;

 private:
  std::unordered_map<std::string, rule_ref> by_token_;
};

// ISO 8601 local time with milliseconds: 2024-05-01T12:00:00.123+0200.
std::string now_text();
// The same for a moment of its own (a captured packet's time stamp).
std::string time_text(std::int64_t seconds, unsigned milliseconds);

std::string json_string(std::string_view s);

// EVE's timestamp from one of now_text: microseconds, the zone as +HHMM
// ("2024-05-01T12:00:00.123000+0200").
std::string eve_timestamp(std::string_view time);

// EVE's flow_id of a connection (or of the two endpoints of a datagram):
// the same for both directions and every event of it, below 2^53 so that
// any JSON reader keeps it exact.
std::uint64_t flow_id(std::string_view proto, const endpoint& a, const endpoint& b);

// A block, alert or connection event; nullopt for lines that are not events.
// Text from the rule file is escaped as the filter escapes its log lines
// (protocol::escaped), JSON strings as JSON. A block or alert names its rule
// by id (or FILE:LINE where it has none); in JSON it is also an EVE alert
// record (eve_alert_fields), so that a reader of Suricata's eve.json takes
// it as it is.
// `extra_json` (fields without braces) ends the JSON object, `extra_text`
// the human line.
std::optional<std::string> format_event(const filter_line& line, const rule_index& index, bool json,
                                        const std::string& time, std::string_view extra_json = "",
                                        std::string_view extra_text = "");

// A controller event (start, rules, restart, stop...) as a human line or JSON
// object: {"time":..., "event": type, "message": text, ...extra fields}; the
// human line escapes control bytes of the message (protocol::escaped).
std::string format_notice(std::string_view type, std::string_view message, bool json,
                          const std::string& time, std::string_view extra_json = "");

}  // namespace nfqctl
