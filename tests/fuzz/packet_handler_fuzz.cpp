// SPDX-License-Identifier: GPL-2.0-or-later
// libFuzzer target: arbitrary packet bytes through the packet handler
// (build_verdicts: IP reassembly, parsing, the TCP tracker and the real matcher with a
// stream-mode rule set), without a queue: nothing leaves the process.
//
// An input is a list of packets, each handed to the handler as the packet of
// one fake NFQNL_MSG_PACKET message. Each packet starts with a kind byte:
//
//   kind & 0x80   raw: the rest of the input is one packet, as it stands
//   otherwise     the next byte is a length n, then n body bytes, wrapped in
//                 an IP header made here:
//     kind & 0x01   IPv6 (else IPv4)
//     kind & 0x02   UDP (else TCP)
//     kind & 0x04   sent by the server (else by the client)
//     kind & 0x08   structured: the transport header is made here too (for
//                   TCP: flags = first body byte, sequence and acknowledgement
//                   numbers follow the conversation, starting near 2^32);
//                   otherwise the body starts with the transport header
//   kind & 0x40   (either way) the next rule set of a fixed cycle is made
//                 active before the packet: a reload, with one older rule set
//                 kept at most, so that give-ups and their cuts come quickly
//
// Every input starts from a fresh handler (follower) and matcher, so a crash
// reproduces from its input alone.
#include <unistd.h>
#include <fcntl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "matching/hyperscan_matcher.hpp"
#include "packet/packet_handler.hpp"
#include "rules/active_rules.hpp"
#include "support/nl_messages.hpp"
#include "support/rule_tokens.hpp"

namespace {

namespace nl_messages = nfq::test::nl_messages;
using nfq::test::rule_token;

// Made once; the matcher and the handler (with its follower) are made anew
// for every input, and so is the active rule set, which starts as the first
// rule set of the cycle.
std::vector<std::shared_ptr<const nfq::rule_set>>* cycle = nullptr;

void put16(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>((v >> 8) & 0xff);
  b[at + 1] = static_cast<char>(v & 0xff);
}
void put32(std::string& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xffff);
}

struct conversation {
  std::uint32_t seq[2] = {0xfffffff0u, 0x7ffffff0u};  // client, server

  std::string transport(bool tcp, bool from_server, const std::string& body) {
    const std::uint16_t sport = from_server ? 8080 : 40000;
    const std::uint16_t dport = from_server ? 40000 : 8080;
    if (!tcp) {
      std::string udp(8, '\0');
      put16(udp, 0, sport);
      put16(udp, 2, dport);
      put16(udp, 4, static_cast<std::uint32_t>(8 + body.size()));
      return udp + body;
    }
    const std::uint8_t flags = body.empty() ? 0x18 : static_cast<std::uint8_t>(body[0]);
    const std::string data = body.empty() ? std::string() : body.substr(1);
    std::uint32_t& own = seq[from_server ? 1 : 0];
    const std::uint32_t other = seq[from_server ? 0 : 1];
    if ((flags & 0x02) != 0 && !from_server) seq[0] = 0xfffffff0u;  // a new SYN starts over
    std::string h(20, '\0');
    put16(h, 0, sport);
    put16(h, 2, dport);
    put32(h, 4, own);
    put32(h, 8, (flags & 0x10) != 0 ? other : 0);
    h[12] = 0x50;
    h[13] = static_cast<char>(flags);
    put16(h, 14, 512);
    own += static_cast<std::uint32_t>(data.size()) + ((flags & 0x03) != 0 ? 1 : 0);
    return h + data;
  }
};

std::string ip_packet(bool v6, bool udp, bool from_server, const std::string& transport) {
  const std::uint8_t proto = udp ? 17 : 6;
  if (!v6) {
    std::string h(20, '\0');
    h[0] = 0x45;
    put16(h, 2, static_cast<std::uint32_t>(20 + transport.size()));
    h[8] = 64;
    h[9] = static_cast<char>(proto);
    put32(h, from_server ? 16 : 12, 0x7f000001);
    put32(h, from_server ? 12 : 16, 0x7f000002);
    return h + transport;
  }
  std::string h(40, '\0');
  h[0] = 0x60;
  put16(h, 4, static_cast<std::uint32_t>(transport.size()));
  h[6] = static_cast<char>(proto);
  h[7] = 64;
  h[from_server ? 39 : 23] = 1;  // ::1 is the client, ::2 the server
  h[from_server ? 23 : 39] = 2;
  return h + transport;
}

// Every verdict must be well formed whatever the packet was.
void check(const nl_messages::verdict_message& v) {
  const std::size_t n = v.attrs.size();
  if (n < 2 || v.attrs[n - 2] != NFQA_VERDICT_HDR || v.attrs[n - 1] != NFQA_CT) __builtin_trap();
  if (n == 3 && (v.attrs[0] != NFQA_PAYLOAD || v.verdict != NF_ACCEPT)) __builtin_trap();
  if (n > 3) __builtin_trap();
  if (v.verdict != NF_ACCEPT && v.verdict != NF_DROP) __builtin_trap();
  if (!v.mark || *v.mark != 42) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // "[+]" and "BLOCKED " lines are of no interest while fuzzing; set
  // NFQ_FUZZ_STDOUT to see them when replaying an input.
  if (std::getenv("NFQ_FUZZ_STDOUT") == nullptr) {
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, STDOUT_FILENO);
  }
  const std::string secret = rule_token('C', "secret"), admin = rule_token('C', "GET /admin");
  const std::string forbidden = rule_token('S', "forbidden"), code = rule_token('S', "s[0-9]{3}x");
  const std::vector<std::vector<std::string>> lines = {
      {secret, admin, forbidden, code},
      {admin, secret, rule_token('C', "ev[i1]l"), code, forbidden},  // the same rules and one more
      {admin, code},                                                 // two removed
      {},                                                            // none
  };
  cycle = new std::vector<std::shared_ptr<const nfq::rule_set>>();
  for (const auto& line : lines)
    cycle->push_back(std::make_shared<const nfq::rule_set>(line, true));
  return 0;
}

namespace {
class discarding_sender final : public nfq::packet_sender {
 public:
  bool send(const std::uint8_t*, std::size_t, std::uint32_t) noexcept override { return true; }
};
discarding_sender nowhere;
class discarding_sink final : public nfq::verdict_sink {
 public:
  void put(const nlmsghdr*) override {}
};
discarding_sink no_queue;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  nfq::active_rules active(cycle->front());
  nfq::hyperscan_matcher matcher(active, nfq::matcher_settings{1, false});
  std::size_t reloads = 0;
  nfq::queue_counters counters;
  // Nothing the fuzzer makes leaves the process: cuts the handler would send go nowhere.
  nfq::packet_handler::settings settings = nfq::packet_handler::settings::from_env();
  settings.sender = &nowhere;
  nfq::packet_handler handler(no_queue, matcher, counters, settings);

  conversation conv;
  std::uint32_t id = 0;
  std::size_t at = 0;
  while (at < size) {
    const std::uint8_t kind = data[at++];
    if ((kind & 0x40) != 0) active.publish((*cycle)[++reloads % cycle->size()]);
    std::string packet;
    if ((kind & 0x80) != 0) {
      packet.assign(reinterpret_cast<const char*>(data + at), size - at);
      at = size;
    } else {
      if (at >= size) break;
      std::size_t n = data[at++];
      if (n > size - at) n = size - at;
      const std::string body(reinterpret_cast<const char*>(data + at), n);
      at += n;
      const bool v6 = (kind & 0x01) != 0, udp = (kind & 0x02) != 0;
      const bool from_server = (kind & 0x04) != 0;
      const std::string transport =
          (kind & 0x08) != 0 ? conv.transport(!udp, from_server, body) : body;
      packet = ip_packet(v6, udp, from_server, transport);
    }
    // A fragment may be held (no verdict) or complete a datagram (several).
    const nl_messages::all_judged j =
        nl_messages::judge_all(handler, nl_messages::packet_message(1000, ++id, packet));
    if (!j.ok) __builtin_trap();
    for (const nl_messages::verdict_message& v : j.verdicts) check(v);
  }
  return 0;
}
