// SPDX-License-Identifier: GPL-2.0-or-later
// The filter's packet path run on captured packets instead of a queue: one
// packet handler with its TCP tracker, cut table and fragment table, as one
// queue's worker holds them (NTHREADS=1), and a Hyperscan matcher on the
// rule set the filter would build from the same configuration line. Each
// packet goes in as the NFQNL_MSG_PACKET message the kernel would have
// queued it in (packet/ground/queued_packet.hpp), in capture order, with the
// capture's timestamps as the clock of every time-out; the handler's
// verdicts are recorded, not sent, and so are the cut segments it would
// send from its raw socket. What the filter writes (its "BLOCKED" and "[+]"
// lines, its log) goes to `lines`, as a controller reads it from the
// filter's pipes. Settings come from the environment, as for the filter.
//
// Used by one thread; one replay at a time per thread (the clock is the
// thread's).
//
//   capture_replay replay(split_tokens(line), /*stream=*/true, on_line);
//   while (const capture_frame* f = capture.next()) replay.feed(*f);
//   replay.totals().dropped;
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "control/counters.hpp"
#include "control/output.hpp"
#include "packet/packet_handler.hpp"
#include "packet/ground/queued_packet.hpp"
#include "replay/capture_file.hpp"
#include "rules/active_rules.hpp"

namespace nfq {

class hyperscan_matcher;

// What became of each packet; `held` for one still waiting for its verdict
// (a fragment whose datagram never completed).
enum class replay_verdict : std::uint8_t { held, accepted, rewritten, dropped };

class capture_replay final : line_capture {
 public:
  // A line of the filter's: `standard_output` for its standard output
  // ("BLOCKED ...", "[+] ..."), false for its log.
  using line_handler = std::function<void(std::string_view line, bool standard_output)>;

  // Builds the rule set of `tokens` (throws, as the filter refuses the
  // line, for a bad token or pattern) and routes the process's filter lines
  // to `lines` until destroyed.
  capture_replay(const std::vector<std::string>& tokens, bool stream, line_handler lines);
  ~capture_replay();
  capture_replay(const capture_replay&) = delete;
  capture_replay& operator=(const capture_replay&) = delete;

  // Runs one frame through the handler; a frame that holds no IP packet is
  // only counted.
  void feed(const capture_frame& frame);

  struct totals {
    std::uint64_t frames = 0;  // read, of every capture
    std::uint64_t not_ip = 0;  // frames without an IP packet
    std::uint64_t accepted = 0, rewritten = 0, dropped = 0;
    std::uint64_t cuts_sent = 0;  // cut segments the raw socket would have sent
  };
  totals counts() const;
  // The verdict on the `n`th frame fed (from 1), over every capture.
  replay_verdict verdict(std::uint64_t n) const;
  // TCP connections followed now.
  std::int64_t connections_open() const { return counters_.connections_open.get(); }

 private:
  // Records each verdict against its packet, whose id is its frame's place.
  class recording_sink final : public verdict_sink {
   public:
    void put(const nlmsghdr* verdict) override;
    std::vector<replay_verdict> verdicts;  // by packet id less 1
  };
  // Counts the packets the handler would send itself instead.
  class recording_sender final : public packet_sender {
   public:
    bool send(const std::uint8_t*, std::size_t, std::uint32_t) noexcept override {
      ++sent;
      return true;
    }
    std::uint64_t sent = 0;
  };

  void stdout_line(std::string_view line) override { lines_(line, true); }
  void stderr_line(std::string_view line) override { lines_(line, false); }

  line_handler lines_;
  active_rules rules_;
  queue_counters counters_;
  recording_sink sink_;
  recording_sender sender_;
  std::unique_ptr<hyperscan_matcher> matcher_;
  std::unique_ptr<packet_handler> handler_;
  packet_message message_;
  std::uint64_t fed_ = 0;
  std::uint64_t not_ip_ = 0;
  std::int64_t idle_at_ = 0;  // the capture second the handler last had its idle call
};

}  // namespace nfq
