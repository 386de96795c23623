// SPDX-License-Identifier: GPL-2.0-or-later
// The CPU side of a handover: one queue's handler follows N connections in
// stream mode with 1,000 rules (each opened by its handshake and a segment
// of data each way), then its state is written and encoded as the old
// filter's worker does, and decoded and taken into a new handler as the
// next filter does. Prints the time of each step and the state's size.
//
//   handover_bench [connections]     (default 100000)
#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "matching/hyperscan_matcher.hpp"
#include "packet/tcp/handover_state.hpp"
#include "packet/packet_handler.hpp"
#include "rules/active_rules.hpp"
#include "support/nl_messages.hpp"
#include "support/packets.hpp"
#include "support/rule_tokens.hpp"

namespace {

namespace nl = nfq::test::nl_messages;

std::string segment(std::uint32_t n, bool from_client, std::uint32_t seq, std::uint32_t ack,
                    std::uint16_t flags, const std::string& data) {
  const std::string client =
      "198.18." + std::to_string(1 + n / 60000) + "." + std::to_string(1 + (n / 240) % 250);
  const auto port = static_cast<std::uint16_t>(1024 + n % 60000);
  // libtins takes the destination before the source, here and in the IP constructor below.
  Tins::TCP tcp(from_client ? 8080 : port, from_client ? port : 8080);
  tcp.seq(seq);
  tcp.ack_seq(ack);
  tcp.flags(flags);
  tcp.window(65535);
  Tins::IP ip =
      Tins::IP(from_client ? "198.19.0.1" : client, from_client ? client : "198.19.0.1") / tcp;
  if (!data.empty()) ip /= Tins::RawPDU(data);
  // Serialising also fills in the lengths and checksums.
  const auto bytes = ip.serialize();
  return {bytes.begin(), bytes.end()};
}

double ms_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// One queue's handler with what it is built from. Members are initialised in declaration order, so
// handler must stay last: its constructor is given the four above it.
struct queue {
  explicit queue(const nfq::active_rules& rules)
      : matcher(rules), handler(out, matcher, counters, nfq::test::sending_to(sent)) {}
  nfq::test::sent_packets sent;
  nl::verdict_log out;
  nfq::queue_counters counters;
  nfq::hyperscan_matcher matcher;
  nfq::packet_handler handler;
};

}  // namespace

int main(int argc, char** argv) {
  const std::uint32_t n = argc > 1 ? static_cast<std::uint32_t>(std::atoi(argv[1])) : 100000;
  std::vector<std::string> tokens;
  for (int i = 0; i < 1000; ++i) {
    tokens.push_back(
        nfq::test::rule_token(i % 2 == 0 ? 'C' : 'S', "pattern-" + std::to_string(i) + "-x"));
  }
  // Both queues are built on this one object, so the state is imported under the same rules it was
  // exported under.
  nfq::active_rules active(std::make_shared<const nfq::rule_set>(tokens, true));
  queue old_filter(active);
  std::uint32_t id = 0;
  const auto feed = [&](const std::string& p) {
    old_filter.handler.build_verdict(nl::packet_message(1000, ++id, p).header());
  };
  std::freopen("/dev/null", "w", stdout);  // the "[+]" lines
  // Every connection uses the same initial sequence numbers; only address and port tell them
  // apart.
  const std::uint32_t c_isn = 1000, s_isn = 5000;
  for (std::uint32_t i = 0; i < n; ++i) {
    feed(segment(i, true, c_isn, 0, Tins::TCP::SYN, ""));
    feed(segment(i, false, s_isn, c_isn + 1, Tins::TCP::SYN | Tins::TCP::ACK, ""));
    feed(segment(i, true, c_isn + 1, s_isn + 1, Tins::TCP::ACK, ""));
    feed(segment(i, true, c_isn + 1, s_isn + 1, Tins::TCP::ACK | Tins::TCP::PSH,
                 "GET /index.html HTTP/1.1\r\n"));
    feed(segment(i, false, s_isn + 1, c_isn + 27, Tins::TCP::ACK | Tins::TCP::PSH,
                 "HTTP/1.1 200 OK\r\n"));
  }
  // The results printed below therefore appear on stderr.
  std::freopen("/dev/stderr", "w", stdout);
  auto t = std::chrono::steady_clock::now();
  nfq::handover::queue_state state;
  const auto exported = old_filter.handler.export_state(state);
  const double export_ms = ms_since(t);
  t = std::chrono::steady_clock::now();
  const std::string body = nfq::handover::encode(state);
  const double encode_ms = ms_since(t);
  // Releases the exported structure between two timings, so neither step is charged for it.
  state = {};
  t = std::chrono::steady_clock::now();
  const nfq::handover::queue_state back =
      nfq::handover::decode(body, {1U << 24, 8U << 20, 65536, 8192});
  const double decode_ms = ms_since(t);
  // Built before the clock restarts, so import_ms leaves out the handler's construction.
  queue next(active);
  t = std::chrono::steady_clock::now();
  const auto taken = next.handler.import_state(back);
  const double import_ms = ms_since(t);
  std::printf("connections %u carried %zu left %zu taken %zu | state %.1f MB (%.0f B each)\n", n,
              exported.carried, exported.left, taken.carried,
              static_cast<double>(body.size()) / 1e6, static_cast<double>(body.size()) / n);
  std::printf("export %.0f ms, encode %.0f ms, decode %.0f ms, import %.0f ms: %.0f ms in all\n",
              export_ms, encode_ms, decode_ms, import_ms,
              export_ms + encode_ms + decode_ms + import_ms);
  // Connections left behind at export do not fail the run; only a difference between those
  // exported and those taken does.
  return taken.carried == exported.carried ? 0 : 1;
}
