// SPDX-License-Identifier: GPL-2.0-or-later
// `nfqctl replay`: runs capture files through the filter's own packet path
// (replay/capture_replay.hpp) with a rule file, and reports what the filter
// would have done as `run` reports it: its blocks and connections as events
// (each with the packet of the capture that made it), then the totals.
// Exit 0 when every capture was read to its end, 1 when one could not be
// read (or the rule file is refused), 2 for a command line that cannot be used.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "control/config_loop.hpp"
#include "ctl/events.hpp"
#include "ctl/rule_check.hpp"
#include "ctl/verbs.hpp"
#include "replay/capture_file.hpp"
#include "replay/capture_replay.hpp"

namespace nfqctl {

namespace {

// Option values of one replay, filled in while the command line is parsed and read only when the
// chosen action runs. The report and the replay loop hold references into it, so it has to outlive
// both.
struct replay_command {
  std::string rules;
  std::string mode = "stream";
  bool json = false;
  bool no_connections = false;
  std::vector<std::string> captures;
};

// Prints the events of one replay, in the order the filter wrote its lines.
class replay_report {
 public:
  // Keeps a reference to the command but takes the rule index over by move.
  replay_report(const replay_command& c, rule_index index) : c_(c), index_(std::move(index)) {}

  // The packet whose lines come next.
  void at(const std::string& capture, const nfq::capture_frame& frame) {
    // Only the address of the path is kept, so the string must stay put until the next call; the
    // elements of the command's capture list do, as nothing changes that list during a replay.
    capture_ = &capture;
    packet_ = frame.number;
    seconds_ = frame.seconds;
    // Rounds down to whole milliseconds: 123456789 ns becomes 123.
    millis_ = frame.nanoseconds / 1000000;
    // From here on events carry the capture's clock instead of the present time.
    dated_ = true;
  }

  // Sorts one line of the filter into a counter, a printed event or a warning. The packet set by
  // the last at() is the one named in the event, so at() has to run before the packet is fed.
  void on_line(std::string_view text, bool standard_output) {
    const filter_line line =
        parse_filter_line(text, standard_output ? output_stream::out : output_stream::err);
    switch (line.kind) {
      case line_kind::block:
        // A blocked UDP packet counts as a dropped datagram; a block of any other protocol counts
        // as a cut connection.
        ++(line.proto == "udp" ? dropped_ : cut_);
        print(line);
        return;
      case line_kind::alert:
        ++alerts_;
        print(line);
        return;
      case line_kind::connection_open:
      case line_kind::connection_close:
        ++(line.kind == line_kind::connection_open ? opened_ : closed_);
        // Only the printing is optional: opened and closed connections are counted above either
        // way, so the totals stay the same with --no-connections.
        if (!c_.no_connections) print(line);
        return;
      case line_kind::log:
        // The filter's warnings, as `run` shows them.
        if (line.level != "info") std::fprintf(stderr, "nfqfilter: %s\n", line.text.c_str());
        return;
      default:
        return;  // BLOCKED: its log line names the connection too
    }
  }

  // With --json an error joins the events on standard output as one more notice; otherwise it goes
  // to standard error, apart from the events.
  void error(const std::string& message) {
    if (c_.json) {
      std::puts(format_notice("error", message, true, time()).c_str());
    } else {
      std::fprintf(stderr, "nfqctl replay: %s\n", message.c_str());
    }
  }

  void totals(const nfq::capture_replay& replay) {
    const nfq::capture_replay::totals t = replay.counts();
    // Packets without a final verdict are what remains after the others are taken away: 10 frames
    // with 1 not IP, 6 accepted, 1 rewritten and 1 dropped leave 1 held. The counts must cover
    // disjoint packets, or this unsigned difference would wrap.
    const std::uint64_t held = t.frames - t.not_ip - t.accepted - t.rewritten - t.dropped;
    const std::string message =
        "totals: " + std::to_string(cut_) + " connections cut, " + std::to_string(dropped_) +
        " datagrams dropped, " + std::to_string(opened_) + " connections opened, " +
        std::to_string(closed_) + " closed" +
        (alerts_ == 0 ? std::string() : ", " + std::to_string(alerts_) + " alerts") + "; " +
        std::to_string(t.frames) + " packets (" + std::to_string(t.not_ip) +
        " not IP): " + std::to_string(t.accepted) + " accepted, " + std::to_string(t.rewritten) +
        " rewritten, " + std::to_string(t.dropped) + " dropped, " + std::to_string(held) +
        " held; " + std::to_string(replay.connections_open()) + " connections followed at the end";
    // The same figures as in the message, as bare JSON members without enclosing braces, for a
    // reader that should not have to take the sentence apart.
    const std::string extra =
        "\"cut\":" + std::to_string(cut_) + ",\"dropped\":" + std::to_string(dropped_) +
        ",\"opened\":" + std::to_string(opened_) + ",\"closed\":" + std::to_string(closed_) +
        ",\"alerts\":" + std::to_string(alerts_) + ",\"packets\":" + std::to_string(t.frames) +
        ",\"not_ip\":" + std::to_string(t.not_ip) +
        ",\"verdicts\":{\"accepted\":" + std::to_string(t.accepted) +
        ",\"rewritten\":" + std::to_string(t.rewritten) +
        ",\"dropped\":" + std::to_string(t.dropped) + ",\"held\":" + std::to_string(held) +
        "},\"followed\":" + std::to_string(replay.connections_open());
    std::puts(format_notice("totals", message, c_.json, time(), extra).c_str());
  }

 private:
  // Before the first packet there is no capture time, so an early error or the totals of an empty
  // capture carry the current time.
  std::string time() const { return dated_ ? time_text(seconds_, millis_) : now_text(); }

  // Builds the packet's origin in both forms, JSON members and plain text, and hands both to the
  // formatter along with the output mode. Nothing is printed when the formatter returns no event.
  void print(const filter_line& line) {
    const std::string where = capture_ != nullptr ? *capture_ : "";
    // The path goes through json_string because a file name may hold quotes or backslashes.
    const std::string json = "\"capture\":{\"file\":" + json_string(where) +
                             ",\"packet\":" + std::to_string(packet_) + "}";
    const std::string text = " (packet " + std::to_string(packet_) + " of " + where + ")";
    if (auto event = format_event(line, index_, c_.json, time(), json, text))
      std::puts(event->c_str());
  }

  const replay_command& c_;
  rule_index index_;
  const std::string* capture_ = nullptr;
  std::uint64_t packet_ = 0;
  std::int64_t seconds_ = 0;
  unsigned millis_ = 0;
  bool dated_ = false;
  unsigned long long cut_ = 0, dropped_ = 0, opened_ = 0, closed_ = 0, alerts_ = 0;
};

// Checks the rules, builds one replay from them and feeds it the captures in turn. Refused rules
// end it before any packet is read, without totals.
int replay_verb(const replay_command& c) {
  const rule_check checked = check_rule_file(c.rules);
  for (const std::string& w : checked.warnings) std::fprintf(stderr, "%s\n", w.c_str());
  for (const std::string& e : checked.errors) std::fprintf(stderr, "%s\n", e.c_str());
  if (!checked.readable) return 1;
  if (!checked.ok()) {
    std::fprintf(stderr, "%s: %zu error%s; the file is refused\n", c.rules.c_str(),
                 checked.errors.size(), checked.errors.size() == 1 ? "" : "s");
    return 1;
  }
  // An empty rule set is only worth a notice here, whereas `check` fails on it: the replay still
  // follows and counts connections.
  if (checked.rules.empty())
    std::fprintf(stderr, "%s: no rules (nothing is blocked)\n", c.rules.c_str());
  rule_index index;
  index.add(c.rules, checked.rules);
  // Declared before the replay, whose callback refers to it, so that it is destroyed after it.
  replay_report report(c, std::move(index));
  // The optional lets construction happen inside the try block while the object lives on for the
  // loop and the totals.
  std::optional<nfq::capture_replay> replay;
  try {
    replay.emplace(nfq::split_tokens(checked.line), c.mode == "stream",
                   [&report](std::string_view line, bool out) { report.on_line(line, out); });
  } catch (const std::exception& e) {
    report.error(std::string("the rule set does not build: ") + e.what());
    return 1;
  }
  int status = 0;
  // All captures feed the same replay, so a connection begun in one file can go on in the next.
  for (const std::string& path : c.captures) {
    try {
      // Opened inside the try block, so a failure to open is reported like one in the middle of
      // the file.
      nfq::capture_file capture(path);
      while (const nfq::capture_frame* frame = capture.next()) {
        report.at(path, *frame);
        replay->feed(*frame);
      }
    } catch (const nfq::capture_error& e) {
      // What came before the unreadable part has been replayed and is counted.
      report.error(e.what());
      status = 1;
      // Later captures are skipped, since they would continue a trace with a gap in it; the totals
      // below are still printed.
      break;
    }
  }
  report.totals(*replay);
  std::fflush(stdout);
  return status;
}

}  // namespace

void add_replay_verb(CLI::App& app, verb_action& action) {
  // The options write into this object after this function has returned, so the callback, and then
  // the action, share its ownership.
  auto c = std::make_shared<replay_command>();
  auto* cmd = app.add_subcommand(
      "replay",
      "run capture files through the filter's packet path and report what it would block");
  cmd->add_option("--rules", c->rules, "rule file")->required()->check(CLI::ExistingFile);
  cmd->add_option("--mode", c->mode, "stream: patterns may span segments; block: each packet alone")
      ->check(CLI::IsMember({"stream", "block"}))
      ->capture_default_str();
  cmd->add_flag("--json", c->json, "print events as one JSON object per line");
  cmd->add_flag("--no-connections", c->no_connections,
                "print no connection opened/closed events (blocks and totals only)");
  cmd->add_option(
         "CAPTURE", c->captures,
         "pcap or pcapng files (Ethernet, Linux cooked or raw IP), replayed in order as one trace")
      ->required();
  cmd->footer(
      "No root, no queue: every packet goes through the filter's normaliser, TCP tracker and "
      "matcher "
      "as one queue of the filter would take it, with the capture's time stamps as its clock. The "
      "filter's settings (TCP_MAX_CONNECTIONS, CUT_TIMEOUT, ...) are read from the environment.");
  // Parsing only stores the work; main runs it later. `action` is held by reference and must still
  // exist when the command line is parsed.
  cmd->callback([c, &action] { action = [c] { return replay_verb(*c); }; });
}

}  // namespace nfqctl
