// SPDX-License-Identifier: GPL-2.0-or-later
// GSO aggregates queued whole (QUEUE_GSO=1) through the packet handler: a TCP
// aggregate is decided as one segment; where the kernel cannot take its bytes
// replaced (every hook but local input) a cut leaves from the raw socket and
// the aggregate is dropped, and an aggregate longer than the copy or a UDP
// aggregate never passes unread. The handler runs with the real matcher, its
// verdicts read back from a sink.
#include <gtest/gtest.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "matching/hyperscan_matcher.hpp"
#include "packet/packet_handler.hpp"
#include "rules/active_rules.hpp"
#include "support/nl_messages.hpp"
#include "support/packets.hpp"
#include "support/rule_tokens.hpp"

namespace {

using nfq::test::bytes_of;
using nfq::test::rule_token;
using nfq::test::sent_packets;
using nfq::test::nl_messages::packet_message;
using nfq::test::nl_messages::verdict_message;

constexpr std::uint32_t ACCEPT = NF_ACCEPT;
constexpr std::uint32_t DROP = NF_DROP;

class Aggregates : public testing::TestWithParam<bool> {  // IPv6?
 protected:
  void SetUp() override {
    nfq::packet_handler::settings s;
    s.sender = &sent;
    handler = std::make_unique<nfq::packet_handler>(verdicts, matcher, counters, s);
  }
  // The next segment of the connection, client to server or back.
  std::string segment(bool from_client, std::uint16_t flags, const std::string& data) {
    Tins::TCP tcp(from_client ? 8080 : 40000, from_client ? 40000 : 8080);
    tcp.flags(flags);
    tcp.seq(from_client ? client_seq : server_seq);
    tcp.ack_seq((flags & Tins::TCP::ACK) ? (from_client ? server_seq : client_seq) : 0);
    (from_client ? client_seq : server_seq) +=
        static_cast<std::uint32_t>(data.size()) + ((flags & Tins::TCP::SYN) ? 1 : 0);
    if (!data.empty()) tcp /= Tins::RawPDU(data);
    const char* c = GetParam() ? "2001:db8::1" : "198.18.0.1";
    const char* s = GetParam() ? "2001:db8::2" : "198.18.0.2";
    if (GetParam()) {
      Tins::IPv6 ip(from_client ? s : c, from_client ? c : s);
      ip /= tcp;
      return bytes_of(ip);
    }
    Tins::IP ip(from_client ? s : c, from_client ? c : s);
    ip /= tcp;
    return bytes_of(ip);
  }
  std::vector<verdict_message> send(const std::string& packet, std::uint8_t hook, bool gso = true,
                                    std::optional<std::uint32_t> full_length = std::nullopt) {
    // The interfaces as the kernel names them: in by 3 (but on output),
    // out by 5 (but on input).
    const std::uint32_t in = hook == NF_INET_LOCAL_OUT ? 0 : 3;
    const std::uint32_t out = hook == NF_INET_LOCAL_IN ? 0 : 5;
    const auto j = nfq::test::nl_messages::judge_all(
        *handler, packet_message(1000, ++id, packet, true, full_length,
                                 gso ? NFQA_SKB_GSO | NFQA_SKB_CSUMNOTREADY : 0, hook, in, out));
    EXPECT_TRUE(j.ok);
    return j.verdicts;
  }
  void handshake(std::uint8_t hook) {
    const std::pair<bool, std::uint16_t> steps[] = {
        {true, Tins::TCP::SYN}, {false, Tins::TCP::SYN | Tins::TCP::ACK}, {true, Tins::TCP::ACK}};
    for (const auto& [from_client, flags] : steps) {
      const auto out = send(segment(from_client, flags, ""), hook, false);
      ASSERT_EQ(out.size(), 1u);
      ASSERT_EQ(out[0].verdict, ACCEPT);
    }
  }

  std::uint32_t client_seq = 1000, server_seq = 5000, id = 0;
  sent_packets sent;
  nfq::test::nl_messages::verdict_log verdicts;
  nfq::active_rules active{std::make_shared<const nfq::rule_set>(
      std::vector<std::string>{rule_token('C', "secret")}, true)};
  nfq::hyperscan_matcher matcher{active};
  nfq::queue_counters counters;
  std::unique_ptr<nfq::packet_handler> handler;
};

INSTANTIATE_TEST_SUITE_P(IpVersions, Aggregates, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "IPv6" : "IPv4";
                         });

// A clean aggregate passes unchanged on every hook; one that matches is cut
// in the verdict on local input, and elsewhere dropped with the cut sent
// from the raw socket; its data sent again is cut again the same way.
TEST_P(Aggregates, CutLeavesWhereTheKernelTakesIt) {
  const std::uint16_t psh_ack = Tins::TCP::PSH | Tins::TCP::ACK;
  struct row {
    const char* why;
    std::uint8_t hook;
    bool in_verdict;  // the cut replaces the aggregate's bytes
  };
  const row rows[] = {
      {"local input: the kernel delivers the bytes it is handed", NF_INET_LOCAL_IN, true},
      {"forward: segmentation would lose them", NF_INET_FORWARD, false},
      {"local output, likewise", NF_INET_LOCAL_OUT, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    SetUp();
    sent.packets.clear();
    client_seq += 100000;
    server_seq += 100000;
    testing::internal::CaptureStdout();
    handshake(r.hook);
    auto out = send(segment(true, psh_ack, std::string(20000, 'a')), r.hook);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].verdict, ACCEPT);
    EXPECT_FALSE(out[0].packet.has_value());
    const std::string evil = segment(true, psh_ack, std::string(30000, 'b') + "secret");
    for (int round = 0; round < 2; ++round) {  // then the same data sent again
      out = send(evil, r.hook);
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].verdict, r.in_verdict ? ACCEPT : DROP);
      EXPECT_EQ(out[0].packet.has_value(), r.in_verdict);
      const std::string cut = r.in_verdict ? *out[0].packet : sent.packets.back();
      const std::size_t ip_header = GetParam() ? 40 : 20;
      ASSERT_EQ(cut.size(), ip_header + 20);
      EXPECT_EQ(static_cast<std::uint8_t>(cut[ip_header + 13]) & (Tins::TCP::FIN | Tins::TCP::ACK),
                Tins::TCP::FIN | Tins::TCP::ACK);
      EXPECT_EQ(sent.packets.size(), r.in_verdict ? 0u : round + 1u);
      // It leaves by the aggregate's own way out (a link-local receiver
      // cannot be reached without it).
      if (!r.in_verdict) {
        EXPECT_EQ(sent.scopes.back(), 5u);
      }
    }
    testing::internal::GetCapturedStdout();
  }
}

// An aggregate longer than the kernel's copy is trimmed where its bytes can
// be replaced and dropped elsewhere (the sender sends the rest again); so is
// one with urgent data, whose URG is cleared only where it can leave
// cleared (and only then counted as cleared); a UDP aggregate is dropped on
// every hook: its datagrams' bounds are unknown.
TEST_P(Aggregates, NeverPassedUnread) {
  const std::uint16_t psh_ack = Tins::TCP::PSH | Tins::TCP::ACK;
  struct row {
    const char* why;
    std::uint8_t hook;
    bool udp;
    std::uint32_t verdict;
    bool with_packet;
    bool urgent = false;  // URG set, no longer than the copy
  };
  const row rows[] = {
      {"longer than the copy, local input: trimmed", NF_INET_LOCAL_IN, false, ACCEPT, true},
      {"urgent data, local input: cleared", NF_INET_LOCAL_IN, false, ACCEPT, true, true},
      {"urgent data, forward: dropped", NF_INET_FORWARD, false, DROP, false, true},
      {"longer than the copy, forward: dropped", NF_INET_FORWARD, false, DROP, false},
      {"longer than the copy, local output: dropped", NF_INET_LOCAL_OUT, false, DROP, false},
      {"UDP, local input", NF_INET_LOCAL_IN, true, DROP, false},
      {"UDP, local output", NF_INET_LOCAL_OUT, true, DROP, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    SetUp();
    client_seq += 100000;
    server_seq += 100000;
    std::string packet;
    if (r.udp) {
      Tins::IP ip("198.18.0.2", "198.18.0.1");
      ip /= Tins::UDP(5000, 4000) / Tins::RawPDU(std::string(12000, 'u'));
      packet = bytes_of(ip);
    } else {
      handshake(r.hook);
      packet = segment(true, psh_ack | (r.urgent ? Tins::TCP::URG : 0), std::string(4000, 'c'));
    }
    const auto out =
        send(packet, r.hook, true,
             r.udp || r.urgent
                 ? std::nullopt
                 : std::optional<std::uint32_t>(static_cast<std::uint32_t>(packet.size() + 70000)));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].verdict, r.verdict);
    EXPECT_EQ(out[0].packet.has_value(), r.with_packet);
  }
  EXPECT_EQ(counters.aggregates_truncated_dropped.get(), 2u);
  EXPECT_EQ(counters.aggregates_udp_dropped.get(), 2u);
  EXPECT_EQ(counters.aggregates_rewrite_dropped.get(), 1u);
  EXPECT_EQ(counters.urgent_cleared.get(), 1u);
  EXPECT_EQ(counters.truncated_segments_trimmed.get(), 1u);
}

// Off the input path an aggregate whose data must be edited is dropped. Data
// the receiver has acknowledged, sent again, is the ordinary case on a
// router (its answer was late): counted, no warning. Data sent again with
// other bytes than passed is warned about.
TEST_P(Aggregates, OldDataSentAgainIsCountedNotWarned) {
  const std::uint16_t psh_ack = Tins::TCP::PSH | Tins::TCP::ACK;
  struct row {
    const char* why;
    bool acknowledged;  // the receiver acknowledged the first copy
    char again;         // the bytes sent again
    std::uint64_t old_data, rewrite;
    bool warned;
  };
  const row rows[] = {
      {"acknowledged, sent again", true, 'a', 1, 0, false},
      {"not acknowledged, sent again with other bytes", false, 'z', 0, 1, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    SetUp();
    const std::uint64_t old_before = counters.aggregates_old_data_dropped.get();
    const std::uint64_t rewrite_before = counters.aggregates_rewrite_dropped.get();
    client_seq += 100000;
    server_seq += 100000;
    handshake(NF_INET_FORWARD);
    const std::uint32_t first = client_seq;
    auto out = send(segment(true, psh_ack, std::string(20000, 'a')), NF_INET_FORWARD);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].verdict, ACCEPT);
    if (r.acknowledged) {
      ASSERT_EQ(send(segment(false, Tins::TCP::ACK, ""), NF_INET_FORWARD, false)[0].verdict,
                ACCEPT);
    }
    const std::uint32_t next = client_seq;
    client_seq = first;
    testing::internal::CaptureStderr();
    out = send(segment(true, psh_ack, std::string(20000, r.again)), NF_INET_FORWARD);
    const std::string err = testing::internal::GetCapturedStderr();
    client_seq = next;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].verdict, DROP);
    EXPECT_EQ(counters.aggregates_old_data_dropped.get() - old_before, r.old_data);
    EXPECT_EQ(counters.aggregates_rewrite_dropped.get() - rewrite_before, r.rewrite);
    EXPECT_EQ(err.find("GSO aggregate that cannot be inspected") != std::string::npos, r.warned)
        << err;
  }
}

}  // namespace
