// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/events.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <ctime>

#include "protocol/contract_lines.hpp"
#include "ctl/rule_token.hpp"

namespace nfqctl {

namespace {

namespace protocol = nfq::protocol;

// Turns each raw line of the filter into a filter_line, then a filter_line into one human line or
// one JSON object. The parser picks a reader by output stream and sets a kind only once the parts
// that kind needs have parsed; any other line keeps the kind other. The formatter looks a block's
// token up in rule_index, so rules must be added before their blocks are formatted for the file
// and line to be known. The remaining helpers build the pieces both outputs share: timestamps,
// JSON strings, endpoints and a flow id equal for both directions.
std::optional<endpoint> parse_endpoint(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view port = text.substr(colon + 1);
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535)
    return std::nullopt;
  return endpoint{std::string(text.substr(0, colon)), static_cast<std::uint16_t>(value)};
}

// substr clamps to the length of s, so a line shorter than the prefix compares unequal instead of
// reading past its end.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The first endpoint is written as the source whatever the rule's direction. For a block by a TCP
// server rule this object therefore keeps the client as src_ip, while the EVE fields beside it
// name the server.
std::string endpoint_json(const std::string& proto, const endpoint& a, const endpoint& b) {
  return "{\"proto\":\"" + proto + "\",\"src_ip\":" + json_string(a.address) +
         ",\"src_port\":" + std::to_string(a.port) + ",\"dest_ip\":" + json_string(b.address) +
         ",\"dest_port\":" + std::to_string(b.port) + "}";
}

// An IPv6 address in brackets, so that the port cannot be read as part of it.
std::string endpoint_text(const endpoint& e) {
  const bool v6 = e.address.find(':') != std::string::npos;
  return (v6 ? "[" + e.address + "]" : e.address) + ":" + std::to_string(e.port);
}

}  // namespace

// Splits at the first separator and leaves each half to parse_endpoint. One bad half discards
// both, so a caller gets two complete endpoints or nothing.
std::optional<std::pair<endpoint, endpoint>> parse_endpoints(std::string_view text) {
  const std::size_t sep = text.find(protocol::ENDPOINT_SEPARATOR);
  if (sep == std::string_view::npos) return std::nullopt;
  auto a = parse_endpoint(text.substr(0, sep));
  auto b = parse_endpoint(text.substr(sep + protocol::ENDPOINT_SEPARATOR.size()));
  if (!a || !b) return std::nullopt;
  return std::pair{std::move(*a), std::move(*b)};
}

namespace {

// The kind is set only when both endpoints parse. On a malformed line the token or proto may
// already be filled in while the kind stays other, so readers must go by the kind first.
void set_endpoints(filter_line& out, std::string_view text, line_kind kind) {
  if (auto e = parse_endpoints(text)) {
    out.kind = kind;
    out.a = std::move(e->first);
    out.b = std::move(e->second);
  }
}

// "<first> <last>" of a QUEUES or SEGMENT QUEUES line.
void set_range(filter_line& out, std::string_view rest, line_kind kind) {
  const std::size_t sp = rest.find(' ');
  if (sp == std::string_view::npos) return;
  // The numbers go straight into out, so first may be written even when the second number fails.
  // Only the kind, set after both succeed and nothing follows the second, tells that the range is
  // usable: "0 3" gives first 0 and last 3.
  const auto r1 = std::from_chars(rest.data(), rest.data() + sp, out.first);
  const auto r2 = std::from_chars(rest.data() + sp + 1, rest.data() + rest.size(), out.last);
  if (r1.ec == std::errc() && r2.ec == std::errc() && r2.ptr == rest.data() + rest.size())
    out.kind = kind;
}

// A line of the filter's standard output: the contract's lines.
void read_stdout_line(filter_line& out, std::string_view line) {
  if (starts_with(line, protocol::QUEUES_PREFIX)) {
    set_range(out, line.substr(protocol::QUEUES_PREFIX.size()), line_kind::queues);
  } else if (starts_with(line, protocol::SEGMENT_QUEUES_PREFIX)) {
    set_range(out, line.substr(protocol::SEGMENT_QUEUES_PREFIX.size()), line_kind::segment_queues);
  } else if (starts_with(line, protocol::BLOCKED_PREFIX)) {
    // A BLOCKED line carries a token and no endpoints. The matching block line on standard error
    // brings the connection, and that one becomes the printed event.
    out.kind = line_kind::blocked;
    out.token = std::string(line.substr(protocol::BLOCKED_PREFIX.size()));
  } else if (starts_with(line, protocol::ALERT_PREFIX)) {
    out.kind = line_kind::alerted;
    out.token = std::string(line.substr(protocol::ALERT_PREFIX.size()));
  } else if (starts_with(line, protocol::NEW_CONNECTION_PREFIX)) {
    // The line itself names no protocol; connection events are TCP, and format_event and flow_id
    // need the field filled.
    out.proto = "tcp";
    set_endpoints(out, line.substr(protocol::NEW_CONNECTION_PREFIX.size()),
                  line_kind::connection_open);
  } else if (starts_with(line, protocol::CONNECTION_CLOSED_PREFIX)) {
    out.proto = "tcp";
    set_endpoints(out, line.substr(protocol::CONNECTION_CLOSED_PREFIX.size()),
                  line_kind::connection_close);
  }
}

// A line of its standard error: the configuration loop's answers, block
// lines, and log lines by their level.
void read_stderr_line(filter_line& out, std::string_view line) {
  // The two answers and the block and alert lines also start with a bracket, so they must be
  // tested before the general log case, which would otherwise take them as plain log lines.
  if (line == protocol::UPDATE_DONE_LINE) {
    out.kind = line_kind::update_done;
  } else if (line == protocol::UPDATE_FAILED_LINE) {
    out.kind = line_kind::update_failed;
  } else if (starts_with(line, protocol::BLOCK_LINE_PREFIX) ||
             starts_with(line, protocol::ALERT_LINE_PREFIX)) {
    const bool block = starts_with(line, protocol::BLOCK_LINE_PREFIX);
    const std::string_view rest =
        line.substr((block ? protocol::BLOCK_LINE_PREFIX : protocol::ALERT_LINE_PREFIX).size());
    const std::size_t sp1 = rest.find(' ');
    // Without a first space, sp1 + 1 would wrap to 0 and search the line from its start, so the
    // missing result is passed on instead.
    const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : rest.find(' ', sp1 + 1);
    // The rest reads "<token> <proto> <endpoints>". With fewer than two spaces nothing is filled
    // in and the line stays other, not log.
    if (sp2 != std::string_view::npos) {
      out.token = std::string(rest.substr(0, sp1));
      out.proto = std::string(rest.substr(sp1 + 1, sp2 - sp1 - 1));
      set_endpoints(out, rest.substr(sp2 + 1), block ? line_kind::block : line_kind::alert);
    }
  } else if (starts_with(line, "[")) {
    // The level is the text between the first pair of brackets: "[warning] queue full" gives
    // "warning". It is not checked against a list of known levels.
    const std::size_t close = line.find(']');
    if (close != std::string_view::npos) {
      out.kind = line_kind::log;
      out.level = std::string(line.substr(1, close - 1));
    }
  }
}

}  // namespace

filter_line parse_filter_line(std::string_view line, output_stream stream) {
  filter_line out;
  out.text = std::string(line);
  if (stream == output_stream::out) {
    read_stdout_line(out, line);
  } else {
    read_stderr_line(out, line);
  }
  return out;
}

void rule_index::add(const std::string& file, const std::vector<file_rule>& rules) {
  // Within one set the first line with a token names it, as a reader would look it up.
  std::unordered_map<std::string, rule_ref> fresh;
  for (const file_rule& rule : rules) fresh.emplace(encode_token(rule), rule_ref{file, rule});
  // Entries of earlier sets are overwritten but not removed, so the index grows with each reload
  // that brings new tokens.
  for (auto& [token, ref] : fresh) by_token_.insert_or_assign(token, std::move(ref));
}

std::optional<rule_ref> rule_index::find(const std::string& token) const {
  if (auto it = by_token_.find(token); it != by_token_.end()) return it->second;
  // The token itself holds direction, case flag, pattern, alert flag and id, enough to describe a
  // rule that was not added. File, message and category cannot be recovered and stay empty;
  // nullopt means the token did not decode either.
  const auto decoded = decode_token(token);
  if (!decoded) return std::nullopt;
  rule_ref ref;
  ref.rule.direction = decoded->direction;
  ref.rule.caseless = decoded->caseless;
  ref.rule.pattern = decoded->pattern;
  ref.rule.alert_only = decoded->alert_only;
  ref.rule.id = decoded->id;
  // There is no original line to quote, so one is rebuilt in the shape direction, /pattern/, and i
  // when caseless.
  ref.rule.source = std::string(direction_name(decoded->direction)) + " /" + decoded->pattern +
                    "/" + (decoded->caseless ? "i" : "");
  return ref;
}

std::string now_text() {
  // One reading of the wall clock supplies both parts, so seconds and milliseconds cannot
  // disagree: 1714557600123 ms splits into 1714557600 and 123.
  const auto now = std::chrono::system_clock::now();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return time_text(ms / 1000, static_cast<unsigned>(ms % 1000));
}

std::string time_text(std::int64_t seconds, unsigned milliseconds) {
  const auto secs = static_cast<std::time_t>(seconds);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32], zone[8], millis[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  // The remainder keeps the fraction at three digits, so the dot, the digits and the terminator
  // fit the buffer.
  std::snprintf(millis, sizeof millis, ".%03u", milliseconds % 1000);
  return std::string(date) + millis + zone;
}

std::string json_string(std::string_view s) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up positive; as signed values they could
  // compare below 0x20 and print with more than four hex digits.
  for (const unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          // Bytes outside printable ASCII are escaped one by one so the line
          // stays valid JSON whatever the pattern holds.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string eve_timestamp(std::string_view time) {
  // The fraction, whatever its digits, becomes six; the zone stays.
  std::size_t zone = time.find_first_of("+-Z", time.find('T'));
  if (zone == std::string_view::npos) zone = time.size();
  const std::size_t dot = time.find('.');
  std::string out(time.substr(0, dot != std::string_view::npos && dot < zone ? dot : zone));
  std::string fraction = dot != std::string_view::npos && dot < zone
                             ? std::string(time.substr(dot + 1, zone - dot - 1))
                             : std::string();
  // resize both pads and cuts: "123" becomes "123000", a missing fraction "000000", and digits
  // past the sixth are dropped without rounding.
  fraction.resize(6, '0');
  return out + "." + fraction + std::string(time.substr(zone));
}

std::uint64_t flow_id(std::string_view proto, const endpoint& a, const endpoint& b) {
  // The lower endpoint first: both directions of a flow give one id.
  const std::string ta = a.address + "|" + std::to_string(a.port);
  const std::string tb = b.address + "|" + std::to_string(b.port);
  const std::string key = std::string(proto) + "|" + std::min(ta, tb) + "|" + std::max(ta, tb);
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (const char c : key) {
    // FNV-1a: xor first, then multiply, with unsigned overflow wrapping as the hash intends. The
    // cast stops a byte above 0x7f from sign-extending into the upper bits.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return hash & ((1ULL << 53) - 1);
}

namespace {

// What names a rule in events: its id, else its place in the file.
std::string rule_name(const std::optional<rule_ref>& ref) {
  // Gives "id 7 (rules.conf:12)" with both parts, "rules.conf:12" without an id, and "id 7" for a
  // rule decoded from its token, which has no file. With neither part the name is "?".
  if (!ref) return "?";
  const std::string place =
      ref->file.empty() ? std::string() : ref->file + ":" + std::to_string(ref->rule.line);
  if (ref->rule.id != 0)
    return "id " + std::to_string(ref->rule.id) + (place.empty() ? "" : " (" + place + ")");
  return place.empty() ? "?" : place;
}

// The members of an EVE alert record (Suricata's eve.json, event_type
// "alert"): the packet's endpoints as the rule saw them (a server rule's
// match is data the server sent), "TCP" or "UDP", the action, and the rule
// as signature_id (its id, 0 without one), signature (its msg, else its
// name) and category when it has one.
std::string eve_alert_fields(const filter_line& line, const std::optional<rule_ref>& ref,
                             bool blocked, const std::string& time) {
  // For TCP, a is the client and b the server, so a server rule's match needs the two swapped. UDP
  // lines already hold source and destination, and an unknown rule leaves the order as it is.
  const bool from_server =
      line.proto == "tcp" && ref && ref->rule.direction == protocol::direction::server;
  const endpoint& src = from_server ? line.b : line.a;
  const endpoint& dest = from_server ? line.a : line.b;
  std::string proto = line.proto;
  for (char& c : proto) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string signature = ref && !ref->rule.msg.empty() ? ref->rule.msg : rule_name(ref);
  std::string alert = "{\"action\":\"" + std::string(blocked ? "blocked" : "allowed") +
                      "\",\"gid\":1,\"signature_id\":" + std::to_string(ref ? ref->rule.id : 0) +
                      ",\"rev\":1,\"signature\":" + json_string(signature);
  if (ref && !ref->rule.category.empty())
    alert += ",\"category\":" + json_string(ref->rule.category);
  alert += ",\"severity\":3}";
  // The result is a run of members without braces, for format_event to place inside its own
  // object. flow_id takes the unswapped endpoints, which changes nothing because it sorts them.
  return "\"timestamp\":" + json_string(eve_timestamp(time)) +
         ",\"flow_id\":" + std::to_string(flow_id(line.proto, line.a, line.b)) +
         ",\"event_type\":\"alert\",\"src_ip\":" + json_string(src.address) +
         ",\"src_port\":" + std::to_string(src.port) + ",\"dest_ip\":" + json_string(dest.address) +
         ",\"dest_port\":" + std::to_string(dest.port) + ",\"proto\":\"" + proto +
         "\",\"alert\":" + alert;
}

}  // namespace

std::optional<std::string> format_event(const filter_line& line, const rule_index& index, bool json,
                                        const std::string& time, std::string_view extra_json,
                                        std::string_view extra_text) {
  // The comma is added here, so callers pass bare fields and an empty argument leaves no trailing
  // comma in the object.
  const std::string more_json = extra_json.empty() ? "" : "," + std::string(extra_json);
  if (line.kind == line_kind::connection_open || line.kind == line_kind::connection_close) {
    const bool open = line.kind == line_kind::connection_open;
    const std::string message = std::string("connection ") + (open ? "opened " : "closed ") +
                                line.proto + " " + endpoint_text(line.a) + " - " +
                                endpoint_text(line.b);
    if (json)
      return "{\"time\":" + json_string(time) + ",\"event\":\"" +
             (open ? "connection_open" : "connection_close") +
             "\",\"message\":" + json_string(message) +
             ",\"connection\":" + endpoint_json(line.proto, line.a, line.b) +
             // The alerts' flow_id: a SIEM joins a connection's events to its alerts.
             ",\"flow_id\":" + std::to_string(flow_id(line.proto, line.a, line.b)) + more_json +
             "}";
    return time + " " + message + std::string(extra_text);
  }
  // BLOCKED and ALERT lines from standard output end here too; only their counterparts with a
  // connection are formatted, so one block does not print twice.
  if (line.kind != line_kind::block && line.kind != line_kind::alert) return std::nullopt;
  const bool blocked = line.kind == line_kind::block;
  const auto ref = index.find(line.token);
  const std::string action = !blocked              ? "passed"
                             : line.proto == "udp" ? "datagram dropped"
                                                   : "connection cut";
  if (json) {
    // The token is written even when no rule is found, and is then the object's only member. Id,
    // msg and category appear only when the rule has them, so a reader must treat them as
    // optional.
    std::string rule = "{\"token\":" + json_string(line.token);
    if (ref) {
      rule += ",\"file\":" + json_string(ref->file) +
              ",\"line\":" + std::to_string(ref->rule.line) + ",\"direction\":\"" +
              std::string(direction_name(ref->rule.direction)) +
              "\",\"pattern\":" + json_string(ref->rule.pattern) +
              ",\"caseless\":" + (ref->rule.caseless ? "true" : "false") +
              ",\"text\":" + json_string(ref->rule.source);
      if (ref->rule.id != 0) rule += ",\"id\":" + std::to_string(ref->rule.id);
      if (!ref->rule.msg.empty()) rule += ",\"msg\":" + json_string(ref->rule.msg);
      if (!ref->rule.category.empty()) rule += ",\"category\":" + json_string(ref->rule.category);
    }
    rule += "}";
    return "{\"time\":" + json_string(time) + ",\"event\":\"" + (blocked ? "block" : "alert") +
           "\",\"action\":\"" +
           (!blocked              ? "pass"
            : line.proto == "udp" ? "drop"
                                  : "cut") +
           "\",\"rule\":" + rule + ",\"connection\":" + endpoint_json(line.proto, line.a, line.b) +
           "," + eve_alert_fields(line, ref, blocked, time) + more_json + "}";
  }
  // Only the human line uses this text. An unknown rule prints as "? unknown rule <token>", since
  // rule_name gives "?" for it.
  const std::string rule = ref ? ref->rule.source : "unknown rule " + line.token;
  // The rule as written may hold any byte but a line feed.
  return time + (blocked ? " block " : " alert ") + protocol::escaped(rule_name(ref) + " " + rule) +
         ": " + line.proto + " " + endpoint_text(line.a) + " - " + endpoint_text(line.b) + " " +
         action + std::string(extra_text);
}

std::string format_notice(std::string_view type, std::string_view message, bool json,
                          const std::string& time, std::string_view extra_json) {
  // extra_json reaches only the JSON form; whatever a person should read must be in the message
  // itself.
  if (!json) return time + " " + protocol::escaped(message);
  std::string out = "{\"time\":" + json_string(time) + ",\"event\":" + json_string(type) +
                    ",\"message\":" + json_string(message);
  if (!extra_json.empty()) out += "," + std::string(extra_json);
  return out + "}";
}

}  // namespace nfqctl
