// SPDX-License-Identifier: GPL-2.0-or-later
// IP fragments through the packet handler: held until their datagram is
// whole, then all accepted or all dropped (a cut TCP segment in the first
// fragment's verdict), and given up whole on overlaps, time-outs, the byte
// bound and datagrams that cannot be reassembled. Fragments are made here
// from whole packets, byte by byte, for both families; the handler runs with
// the real matcher, its verdicts read back from a sink.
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

// The handler's clock, set by the tests.
std::int64_t fake_now = 1000;
std::int64_t fake_clock() { return fake_now; }

std::string udp(bool v6, const std::string& data, std::uint16_t sport = 4000) {
  if (v6) {
    Tins::IPv6 ip("2001:db8::2", "2001:db8::1");
    ip /= Tins::UDP(5000, sport) / Tins::RawPDU(data);
    return bytes_of(ip);
  }
  Tins::IP ip("198.18.0.2", "198.18.0.1");
  ip /= Tins::UDP(5000, sport) / Tins::RawPDU(data);
  return bytes_of(ip);
}

void put16(std::string& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<char>((v >> 8) & 0xff);
  b[at + 1] = static_cast<char>(v & 0xff);
}

// `pkt`, an IPv4 packet, with `options` (a multiple of 4 bytes) in its header.
std::string with_ipv4_options(std::string pkt, const std::string& options) {
  pkt.insert(20, options);
  pkt[0] = static_cast<char>(0x40 | ((20 + options.size()) / 4));
  put16(pkt, 2, static_cast<std::uint32_t>(pkt.size()));
  return pkt;
}

// One fragment of `whole` (an IPv4 packet, every fragment taking its header
// with any options, or an IPv6 packet without extension headers): `length`
// bytes of its IP payload from
// `offset` (a multiple of 8), or `replaced` in their place. `more` defaults
// to whether payload follows.
std::string fragment(const std::string& whole, std::uint32_t ident, std::size_t offset,
                     std::size_t length, std::optional<bool> more = std::nullopt,
                     const std::string& replaced = "") {
  const bool v6 = (static_cast<std::uint8_t>(whole[0]) >> 4) == 6;
  const std::size_t header = v6 ? 40 : (static_cast<std::uint8_t>(whole[0]) & 0x0f) * 4u;
  const std::string data = replaced.empty() ? whole.substr(header + offset, length) : replaced;
  const bool mf = more.value_or(header + offset + length < whole.size());
  if (!v6) {
    std::string f = whole.substr(0, header) + data;
    put16(f, 2, static_cast<std::uint32_t>(f.size()));
    put16(f, 4, ident & 0xffff);
    put16(f, 6, static_cast<std::uint32_t>(offset / 8) | (mf ? 0x2000 : 0));
    put16(f, 10, 0);  // the filter ignores the header checksum; the receiver's job
    return f;
  }
  std::string frag_header(8, '\0');
  frag_header[0] = whole[6];
  put16(frag_header, 2, static_cast<std::uint32_t>(offset) | (mf ? 1 : 0));
  put16(frag_header, 4, ident >> 16);
  put16(frag_header, 6, ident & 0xffff);
  std::string f = whole.substr(0, header) + frag_header + data;
  f[6] = 44;
  put16(f, 4, static_cast<std::uint32_t>(f.size() - 40));
  return f;
}

// (packet id, verdict, whether it carries a packet) of each verdict, in order.
struct brief {
  std::uint32_t id;
  std::uint32_t verdict;
  bool with_packet = false;
  bool operator==(const brief&) const = default;
};
void PrintTo(const brief& b, std::ostream* os) {
  *os << "{" << b.id << ", " << (b.verdict == DROP ? "DROP" : "ACCEPT")
      << (b.with_packet ? ", packet}" : "}");
}

class Fragments : public testing::TestWithParam<bool> {  // IPv6?
 protected:
  sent_packets sent;
  void SetUp() override {
    fake_now = 1000;
    make_handler(nfq::fragment_table::DEFAULT_LIMITS);
  }
  void make_handler(nfq::fragment_table::limits limits) {
    handler.reset();
    nfq::packet_handler::settings s;
    s.fragments = limits;
    s.clock = fake_clock;
    s.sender = &sent;
    counters = std::make_unique<nfq::queue_counters>();
    handler = std::make_unique<nfq::packet_handler>(verdicts, matcher, *counters, s);
  }
  // The verdicts due after packet `id`.
  std::vector<verdict_message> send(const std::string& packet, std::uint32_t id,
                                    std::optional<std::uint32_t> full_length = std::nullopt) {
    nfq::test::nl_messages::all_judged j = nfq::test::nl_messages::judge_all(
        *handler, packet_message(1000, id, packet, true, full_length));
    EXPECT_TRUE(j.ok);
    return j.verdicts;
  }
  std::vector<brief> briefly(const std::string& packet, std::uint32_t id,
                             std::optional<std::uint32_t> full_length = std::nullopt) {
    std::vector<brief> out;
    for (const verdict_message& v : send(packet, id, full_length)) {
      out.push_back({v.packet_id, v.verdict, v.packet.has_value()});
    }
    return out;
  }
  // Sends all but the last packet, expecting each to be held, then the last.
  std::vector<brief> held_then(const std::vector<std::string>& packets, std::uint32_t first_id) {
    for (std::size_t i = 0; i + 1 < packets.size(); ++i) {
      EXPECT_EQ(briefly(packets[i], first_id + static_cast<std::uint32_t>(i)), std::vector<brief>{})
          << "fragment " << i << " held";
    }
    return briefly(packets.back(), first_id + static_cast<std::uint32_t>(packets.size() - 1));
  }

  // A TCP segment of the connection 198.18.0.1:40000 -> 198.18.0.2:8080 (or
  // IPv6), advancing its sender's sequence number; `urgent`: its urgent pointer.
  std::string segment(bool from_client, std::uint16_t flags, const std::string& data,
                      std::uint16_t urgent = 0) {
    const bool v6 = GetParam();
    Tins::TCP tcp(from_client ? 8080 : 40000, from_client ? 40000 : 8080);
    tcp.flags(flags);
    tcp.urg_ptr(urgent);
    tcp.seq(from_client ? client_seq : server_seq);
    tcp.ack_seq((flags & Tins::TCP::ACK) ? (from_client ? server_seq : client_seq) : 0);
    (from_client ? client_seq : server_seq) +=
        static_cast<std::uint32_t>(data.size()) + ((flags & Tins::TCP::SYN) ? 1 : 0);
    if (!data.empty()) tcp /= Tins::RawPDU(data);
    const char* c = v6 ? "2001:db8::1" : "198.18.0.1";
    const char* s = v6 ? "2001:db8::2" : "198.18.0.2";
    if (v6) {
      Tins::IPv6 ip(from_client ? s : c, from_client ? c : s);
      ip /= tcp;
      return bytes_of(ip);
    }
    Tins::IP ip(from_client ? s : c, from_client ? c : s);
    ip /= tcp;
    return bytes_of(ip);
  }
  std::uint32_t client_seq = 0xfffffff0, server_seq = 77;

  // The handshake of the connection, each segment accepted; `id` moves on.
  void handshake(std::uint32_t& id) {
    for (const auto& [from_client, flags] : {std::pair<bool, std::uint16_t>{true, Tins::TCP::SYN},
                                             {false, Tins::TCP::SYN | Tins::TCP::ACK},
                                             {true, Tins::TCP::ACK}}) {
      EXPECT_EQ(briefly(segment(from_client, flags, ""), id), (std::vector<brief>{{id, ACCEPT}}));
      ++id;
    }
  }
  // The sequence number of a TCP segment's bytes.
  std::uint32_t seq_of(const std::string& packet) const {
    const std::size_t at = (GetParam() ? 40 : 20) + 4;
    std::uint32_t seq = 0;
    for (std::size_t i = 0; i < 4; ++i)
      seq = (seq << 8) | static_cast<std::uint8_t>(packet[at + i]);
    return seq;
  }

  nfq::test::nl_messages::verdict_log verdicts;
  nfq::active_rules active{std::make_shared<const nfq::rule_set>(
      std::vector<std::string>{rule_token('C', "secret")}, true)};
  nfq::hyperscan_matcher matcher{active};
  std::unique_ptr<nfq::queue_counters> counters;
  std::unique_ptr<nfq::packet_handler> handler;
};

INSTANTIATE_TEST_SUITE_P(IpVersions, Fragments, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "IPv6" : "IPv4";
                         });

// Three fragments of one datagram, sent last first: no verdict until the
// datagram is whole, then one per fragment, the first fragment's first; all
// accepted, or all dropped when the pattern lies across two fragments.
TEST_P(Fragments, HeldUntilWholeThenAllAcceptedOrAllDropped) {
  struct row {
    const char* why;
    std::string data;
    std::uint32_t verdict;
  };
  const row rows[] = {
      {"clean", std::string(3000, 'c'), ACCEPT},
      // UDP header 8 + 1000: "sec" ends the first fragment, "ret" starts the second.
      {"pattern across fragments", std::string(1000 - 3, 'a') + "secret" + std::string(1997, 'b'),
       DROP},
  };
  std::uint32_t ident = 0x1234'0001;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string whole = udp(GetParam(), r.data);
    const std::vector<std::string> frags = {fragment(whole, ident, 2008, 1000),
                                            fragment(whole, ident, 1008, 1000),
                                            fragment(whole, ident, 0, 1008)};
    EXPECT_EQ(held_then(frags, 10),
              (std::vector<brief>{{12, r.verdict}, {10, r.verdict}, {11, r.verdict}}));
    EXPECT_EQ(handler->fragments().pending(), 0u);
    EXPECT_EQ(handler->fragments().bytes_held(), 0u);
    ++ident;
  }
  EXPECT_EQ(counters->fragments_held.get(), 6u);
  EXPECT_EQ(counters->fragment_datagrams_reassembled.get(), 2u);
  EXPECT_EQ(counters->fragment_bytes_held.get(), 0);
}

// A TCP segment in fragments goes through the follower as one segment: a
// clean one is accepted whole; one whose data matches leaves as the FIN|ACK
// segment in the first fragment's verdict, and its other fragment is dropped.
// The handler's one clock drives the TCP time-outs as well as the
// fragments': a SYN left alone goes when the fake clock passes its time.
TEST_P(Fragments, TheHandlersClockDrivesTcpTimeOutsToo) {
  EXPECT_EQ(briefly(segment(true, Tins::TCP::SYN, ""), 1), (std::vector<brief>{{1, ACCEPT}}));
  ASSERT_EQ(handler->tracker().half_open(), 1U);
  fake_now += nfq::tcp_tracker::DEFAULT_LIMITS.half_open_timeout - 1;
  handler->idle();
  EXPECT_EQ(handler->tracker().half_open(), 1U);
  fake_now += 2;
  handler->idle();
  EXPECT_EQ(handler->tracker().half_open(), 0U);
}

TEST_P(Fragments, TcpSegmentInFragmentsIsFollowedAndCut) {
  const bool v6 = GetParam();
  testing::internal::CaptureStdout();
  std::uint32_t id = 1;
  const std::pair<bool, std::uint16_t> handshake[] = {
      {true, Tins::TCP::SYN}, {false, Tins::TCP::SYN | Tins::TCP::ACK}, {true, Tins::TCP::ACK}};
  for (const auto& [from_client, flags] : handshake) {
    EXPECT_EQ(briefly(segment(from_client, flags, ""), id), (std::vector<brief>{{id, ACCEPT}}));
    ++id;
  }
  const std::uint16_t psh_ack = Tins::TCP::PSH | Tins::TCP::ACK;
  const std::string clean = segment(true, psh_ack, std::string(1500, 'h'));
  EXPECT_EQ(held_then({fragment(clean, 7, 0, 800), fragment(clean, 7, 800, 720)}, 20),
            (std::vector<brief>{{20, ACCEPT}, {21, ACCEPT}}));

  // TCP header 20 + 1000 bytes: the cut at 1024 lies inside "secret".
  const std::string evil = segment(true, psh_ack, std::string(1001, 'x') + "secret" + "tail");
  EXPECT_EQ(briefly(fragment(evil, 8, 1024, evil.size() - 1024 - (v6 ? 40 : 20)), 31),
            std::vector<brief>{});
  // Every fragment is dropped: the kernel drops a fragment handed back as a
  // packet that is no longer one. The cut leaves as a packet of its own.
  EXPECT_EQ(briefly(fragment(evil, 8, 0, 1024), 30), (std::vector<brief>{{30, DROP}, {31, DROP}}));
  ASSERT_EQ(sent.packets.size(), 1u);
  EXPECT_EQ(counters->cuts_sent.get(), 1u);
  const std::string& cut = sent.packets[0];
  const std::size_t ip_header = v6 ? 40 : 20;
  ASSERT_EQ(cut.size(), ip_header + 20) << "a whole segment without data";
  if (v6) {
    EXPECT_EQ(cut[6], 6) << "no fragment header";
  } else {
    EXPECT_EQ(cut.substr(6, 2), std::string(2, '\0')) << "neither MF nor an offset";
  }
  EXPECT_EQ(cut.substr(v6 ? 8 : 12, v6 ? 32 : 8), evil.substr(v6 ? 8 : 12, v6 ? 32 : 8))
      << "from the sender to the receiver";
  EXPECT_EQ(static_cast<std::uint8_t>(cut[ip_header + 13]) & (Tins::TCP::FIN | Tins::TCP::ACK),
            Tins::TCP::FIN | Tins::TCP::ACK);
  const std::string lines = testing::internal::GetCapturedStdout();
  EXPECT_NE(lines.find("BLOCKED " + rule_token('C', "secret")), std::string::npos) << lines;
}

// IPv4 options a receiver takes but libtins refuses (END before the
// header's last byte) in a datagram and a TCP segment that come in
// fragments: the reassembled packet is read, and the cut sent for the
// segment carries the options it came with.
class Ipv4Fragments : public Fragments {};
INSTANTIATE_TEST_SUITE_P(IpVersions, Ipv4Fragments, testing::Values(false),
                         [](const testing::TestParamInfo<bool>&) { return "IPv4"; });

TEST_P(Ipv4Fragments, OptionsInFragmentsAreRead) {
  testing::internal::CaptureStdout();
  const std::string options("\x01\0\0\0\0\0\0\0", 8);  // NOP, END, padding
  std::uint32_t ident = 0x4242;
  for (const bool evil : {false, true}) {
    SCOPED_TRACE(evil ? "with a rule's text" : "clean");
    const std::string whole = with_ipv4_options(
        udp(false, std::string(1000, 'a') + (evil ? "secret" : "public")), options);
    const std::uint32_t verdict = evil ? DROP : ACCEPT;
    EXPECT_EQ(held_then({fragment(whole, ident, 0, 800), fragment(whole, ident, 800, 214)}, 10),
              (std::vector<brief>{{10, verdict}, {11, verdict}}));
    ++ident;
  }
  std::uint32_t id = 20;
  for (const auto& [from_client, flags] : {std::pair<bool, std::uint16_t>{true, Tins::TCP::SYN},
                                           {false, Tins::TCP::SYN | Tins::TCP::ACK},
                                           {true, Tins::TCP::ACK}}) {
    EXPECT_EQ(briefly(with_ipv4_options(segment(from_client, flags, ""), options), id),
              (std::vector<brief>{{id, ACCEPT}}));
    ++id;
  }
  const std::string evil = with_ipv4_options(
      segment(true, Tins::TCP::PSH | Tins::TCP::ACK, std::string(1000, 'x') + "secret"), options);
  EXPECT_EQ(held_then({fragment(evil, 9, 0, 800), fragment(evil, 9, 800, 226)}, 30),
            (std::vector<brief>{{30, DROP}, {31, DROP}}));
  ASSERT_EQ(sent.packets.size(), 1u);
  const std::string& cut = sent.packets[0];
  ASSERT_EQ(cut.size(), 20 + options.size() + 20) << "the header with its options, no data";
  EXPECT_EQ(cut.substr(20, options.size()), options);
  EXPECT_EQ(cut.substr(6, 2), std::string(2, '\0')) << "neither MF nor an offset";
  EXPECT_EQ(static_cast<std::uint8_t>(cut[28 + 13]) & (Tins::TCP::FIN | Tins::TCP::ACK),
            Tins::TCP::FIN | Tins::TCP::ACK);
  testing::internal::GetCapturedStdout();
}

// Bytes that passed, sent again with other bytes in fragments: first copy
// wins would rewrite them, but the fragments leave as they came, so the
// connection is cut (all fragments dropped, the FIN|ACK segment sent).
TEST_P(Fragments, OtherBytesSentAgainInFragmentsCutTheConnection) {
  testing::internal::CaptureStdout();
  std::uint32_t id = 1;
  for (const auto& [from_client, flags] : {std::pair<bool, std::uint16_t>{true, Tins::TCP::SYN},
                                           {false, Tins::TCP::SYN | Tins::TCP::ACK},
                                           {true, Tins::TCP::ACK}}) {
    EXPECT_EQ(briefly(segment(from_client, flags, ""), id), (std::vector<brief>{{id, ACCEPT}}));
    ++id;
  }
  const std::uint16_t psh_ack = Tins::TCP::PSH | Tins::TCP::ACK;
  const std::uint32_t at = client_seq;
  EXPECT_EQ(briefly(segment(true, psh_ack, std::string(1500, 'h')), id),
            (std::vector<brief>{{id, ACCEPT}}));
  client_seq = at;
  const std::string same = segment(true, psh_ack, std::string(1500, 'h'));
  EXPECT_EQ(held_then({fragment(same, 9, 0, 800), fragment(same, 9, 800, 720)}, 20),
            (std::vector<brief>{{20, ACCEPT}, {21, ACCEPT}}))
      << "the same bytes again pass as they came";
  client_seq = at;
  const std::string other = segment(true, psh_ack, std::string(1500, 'o'));
  EXPECT_EQ(held_then({fragment(other, 10, 0, 800), fragment(other, 10, 800, 720)}, 30),
            (std::vector<brief>{{30, DROP}, {31, DROP}}));
  EXPECT_EQ(counters->passed_bytes_cuts.get(), 1u);
  ASSERT_EQ(sent.packets.size(), 1u) << "the cut segment, on its own";
  // Its FIN stands where the receiver stands, past the bytes that passed,
  // not at the copy's own number, which the receiver would take for old.
  EXPECT_EQ(seq_of(sent.packets[0]), at + 1500);
  // Data from the FIN's place is cut again (the receiver sees the end again
  // if it missed it); any other is dropped.
  EXPECT_EQ(briefly(segment(true, psh_ack, "more"), 40), (std::vector<brief>{{40, ACCEPT, true}}));
  EXPECT_EQ(briefly(segment(true, psh_ack, "more"), 41), (std::vector<brief>{{41, DROP}}));
  testing::internal::GetCapturedStdout();
}

// Urgent data in fragments: the fragments pass as they came, URG with them,
// so a receiver without SO_OOBINLINE would take the urgent byte out of what
// the filter matched ("secxret" read as "secret"), or, from a mark on a
// segment without data, out of a later segment. No such segment passes: all
// its fragments are dropped, and one with data cuts its connection. Nothing
// counts as cleared: the cleared copy never left. An unfragmented segment is
// still cleared, and counted.
TEST_P(Fragments, UrgentDataInFragmentsNeverPasses) {
  const std::size_t ip_header = GetParam() ? 40 : 20;
  const std::uint16_t psh_ack = Tins::TCP::PSH | Tins::TCP::ACK;
  const std::uint16_t urg = Tins::TCP::URG;
  struct row {
    const char* why;
    std::string data;
    std::uint16_t pointer;  // counted to the byte after the urgent one, as Linux does
    std::size_t cut_at;     // of the TCP segment, for the second fragment
  };
  const row rows[] = {
      {"the urgent byte inside the pattern", std::string(1000, 'a') + "secxret", 1004, 800},
      {"clean data, the mark past it (on the next segment's first byte)", std::string(1500, 'c'),
       1501, 800},
      {"a mark without data", "", 1, 8},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    make_handler(nfq::fragment_table::DEFAULT_LIMITS);
    sent.packets.clear();
    client_seq = 0xfffffff0;
    server_seq = 77;
    testing::internal::CaptureStdout();
    std::uint32_t id = 1;
    handshake(id);
    const std::uint32_t expected = client_seq;
    const std::string whole = segment(
        true, (r.data.empty() ? 0 : Tins::TCP::PSH) | Tins::TCP::ACK | urg, r.data, r.pointer);
    const std::size_t tcp_length = whole.size() - ip_header;
    EXPECT_EQ(held_then({fragment(whole, 11, 0, r.cut_at),
                         fragment(whole, 11, r.cut_at, tcp_length - r.cut_at)},
                        10),
              (std::vector<brief>{{10, DROP}, {11, DROP}}));
    EXPECT_EQ(counters->urgent_fragments_dropped.get(), 1u);
    EXPECT_EQ(counters->urgent_cleared.get(), 0u);
    if (r.data.empty()) {
      EXPECT_TRUE(sent.packets.empty()) << "nothing to cut";
      EXPECT_EQ(briefly(segment(true, psh_ack, "more"), 20), (std::vector<brief>{{20, ACCEPT}}))
          << "the connection goes on";
    } else {
      ASSERT_EQ(sent.packets.size(), 1u) << "the cut, on its own";
      EXPECT_EQ(sent.packets[0].size(), ip_header + 20);
      EXPECT_EQ(static_cast<std::uint8_t>(sent.packets[0][ip_header + 13]) &
                    (Tins::TCP::FIN | Tins::TCP::ACK | urg),
                Tins::TCP::FIN | Tins::TCP::ACK);
      EXPECT_EQ(seq_of(sent.packets[0]), expected);
      EXPECT_EQ(briefly(segment(true, psh_ack, "xsecret tail"), 20),
                (std::vector<brief>{{20, DROP}}))
          << "the connection stays cut";
    }
    testing::internal::GetCapturedStdout();
  }
  const std::string plain = segment(true, psh_ack | urg, "secxret", 4);
  EXPECT_EQ(briefly(plain, 30), (std::vector<brief>{{30, ACCEPT, true}}));
  EXPECT_EQ(counters->urgent_cleared.get(), 1u);
  EXPECT_EQ(counters->urgent_fragments_dropped.get(), 1u);
}

// Fragments that give two readings of one datagram drop all of it at once,
// those held before included; an exact repeat of held bytes is harmless.
TEST_P(Fragments, OverlapsDropTheWholeDatagram) {
  const std::string whole = udp(GetParam(), std::string(2000, 'd'));
  const std::string head = fragment(whole, 1, 0, 1000);
  const std::string tail = fragment(whole, 1, 1000, 1008);
  struct row {
    const char* why;
    std::string extra;  // sent after `head`
    bool harmless;
  };
  const row rows[] = {
      {"same range, other bytes", fragment(whole, 1, 0, 1000, true, std::string(1000, 'z')), false},
      // Linux keeps the first copy of bytes it holds: what it reads is not
      // what a filter that let the later copy win would have read.
      {"within, other bytes", fragment(whole, 1, 8, 16, true, std::string(16, 'z')), false},
      {"partly over the held range", fragment(whole, 1, 992, 16), false},
      {"a last fragment ending within held bytes", fragment(whole, 1, 984, 8, false), false},
      {"exact repeat", head, true},
      {"repeat of a part", fragment(whole, 1, 8, 16), true},
  };
  std::uint32_t id = 100;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    const std::uint32_t first = id;
    EXPECT_EQ(briefly(head, id++), std::vector<brief>{});
    const std::vector<brief> after_extra = briefly(r.extra, id++);
    if (r.harmless) {
      EXPECT_EQ(after_extra, std::vector<brief>{});
      EXPECT_EQ(briefly(tail, id),
                (std::vector<brief>{{first, ACCEPT}, {first + 1, ACCEPT}, {id, ACCEPT}}));
      ++id;
      fake_now += 1000;  // the released datagram's identity is free again
      continue;
    }
    EXPECT_EQ(after_extra, (std::vector<brief>{{first, DROP}, {first + 1, DROP}}));
    EXPECT_EQ(handler->fragments().pending(), 0u);
    // The rest of the datagram starts afresh, and waits for a first fragment.
    EXPECT_EQ(briefly(tail, id), std::vector<brief>{});
    fake_now += 1000;
    EXPECT_EQ(briefly(udp(GetParam(), "flush"), id + 1),
              (std::vector<brief>{{id, DROP}, {id + 1, ACCEPT}}));
    id += 2;
  }
  EXPECT_EQ(counters->fragment_datagrams_overlapping.get(), 4u);
  EXPECT_EQ(counters->fragment_datagrams_timed_out.get(), 4u);
}

// A released datagram leaves nothing the receiver could complete otherwise:
// had one of its fragments been lost behind the filter, the receiver would
// hold the others, so every later fragment of it is dropped until it would
// have timed out.
TEST_P(Fragments, NoFragmentOfAReleasedDatagramPassesUntilItsTimeOut) {
  make_handler({1 << 20, 30});
  const std::string clean = udp(GetParam(), std::string(2000, 'c'));
  const std::string evil =
      udp(GetParam(), std::string(1000, 'c') + "nfq-secret" + std::string(990, 'c'));
  EXPECT_EQ(briefly(fragment(clean, 9, 0, 1000), 1), std::vector<brief>{});
  EXPECT_EQ(briefly(fragment(clean, 9, 1000, 1008, false), 2),
            (std::vector<brief>{{1, ACCEPT}, {2, ACCEPT}}));
  EXPECT_EQ(handler->fragments().pending(), 0u);
  EXPECT_EQ(handler->fragments().bytes_held(), 0u);
  // Another last fragment, or a whole other datagram under the same identity.
  EXPECT_EQ(briefly(fragment(evil, 9, 1000, 1008, false), 3), (std::vector<brief>{{3, DROP}}));
  EXPECT_EQ(briefly(fragment(evil, 9, 0, 1000), 4), (std::vector<brief>{{4, DROP}}));
  EXPECT_EQ(counters->fragment_after_release_dropped.get(), 2u);
  EXPECT_EQ(counters->fragment_datagrams_timed_out.get(), 0u);
  fake_now += 30;
  EXPECT_EQ(briefly(fragment(clean, 9, 0, 1000), 5), std::vector<brief>{});
  EXPECT_EQ(briefly(fragment(clean, 9, 1000, 1008, false), 6),
            (std::vector<brief>{{5, ACCEPT}, {6, ACCEPT}}));
  EXPECT_EQ(counters->fragment_datagrams_timed_out.get(), 0u);
}

// At the byte bound the released datagrams' identities are forgotten first:
// they never push out a datagram still being reassembled.
TEST_P(Fragments, ReleasedIdentitiesMakeRoomBeforeHeldDatagrams) {
  make_handler({4000, 30});
  const std::string held = udp(GetParam(), std::string(1200, 'h'));
  EXPECT_EQ(briefly(fragment(held, 1, 0, 1000), 1), std::vector<brief>{});
  std::uint32_t id = 2;
  for (std::uint32_t ident = 100; ident < 120; ++ident) {
    const std::string clean = udp(GetParam(), std::string(200, 'c'));
    EXPECT_EQ(briefly(fragment(clean, ident, 0, 8), id), std::vector<brief>{});
    EXPECT_EQ(briefly(fragment(clean, ident, 8, clean.size() - (GetParam() ? 40 : 20) - 8, false),
                      id + 1),
              (std::vector<brief>{{id, ACCEPT}, {id + 1, ACCEPT}}));
    id += 2;
  }
  EXPECT_GT(counters->fragment_released_forgotten.get(), 0u);
  EXPECT_EQ(briefly(fragment(held, 1, 1000, 208, false), id),
            (std::vector<brief>{{1, ACCEPT}, {id, ACCEPT}}));
  EXPECT_EQ(counters->fragment_datagrams_evicted.get(), 0u);
}

// An incomplete datagram is dropped once FRAG_TIMEOUT has passed since its
// first fragment came, checked on every packet and when the worker is idle.
TEST_P(Fragments, IncompleteDatagramTimesOut) {
  make_handler({1 << 20, 30});
  const std::string whole = udp(GetParam(), std::string(2000, 't'));
  EXPECT_EQ(briefly(fragment(whole, 5, 0, 1000), 1), std::vector<brief>{});
  fake_now += 20;
  EXPECT_EQ(briefly(fragment(whole, 6, 0, 1000), 2), std::vector<brief>{});
  fake_now += 9;
  EXPECT_EQ(briefly(udp(GetParam(), "other"), 3), (std::vector<brief>{{3, ACCEPT}}));
  fake_now += 1;  // 30 s after the first one: it goes, the second stays
  EXPECT_EQ(briefly(udp(GetParam(), "other"), 4), (std::vector<brief>{{1, DROP}, {4, ACCEPT}}));
  // A fragment that completes a datagram after its time-out meets no datagram.
  EXPECT_EQ(briefly(fragment(whole, 5, 1000, 1008), 5), std::vector<brief>{});
  EXPECT_EQ(counters->fragment_datagrams_timed_out.get(), 1u);

  // With no packet coming in, the worker's idle call drops them.
  fake_now += 30;
  verdicts.out.clear();
  handler->idle();
  EXPECT_EQ(handler->fragments().pending(), 0u);
  ASSERT_FALSE(verdicts.out.empty());
  for (const verdict_message& v : verdicts.out) EXPECT_EQ(v.verdict, DROP);
  EXPECT_EQ(counters->fragment_datagrams_timed_out.get(), 3u);
  EXPECT_EQ(counters->fragment_bytes_held.get(), 0);
}

// The fragments held are bounded in copied bytes: the oldest datagram is
// given up first to make room, and a fragment larger than the bound is
// dropped at once.
TEST_P(Fragments, ByteBoundEvictsOldestFirst) {
  const std::string whole = udp(GetParam(), std::string(2000, 'e'));
  const std::string first_of = fragment(whole, 0, 0, 1000);
  make_handler({first_of.size() * 2 + 100, 30});
  EXPECT_EQ(briefly(fragment(whole, 1, 0, 1000), 1), std::vector<brief>{});
  EXPECT_EQ(briefly(fragment(whole, 2, 0, 1000), 2), std::vector<brief>{});
  // Datagram 1 was first: it makes room for datagram 3.
  EXPECT_EQ(briefly(fragment(whole, 3, 0, 1000), 3), (std::vector<brief>{{1, DROP}}));
  // The last fragment of 2 needs room too: the oldest other datagram, 3, goes.
  EXPECT_EQ(briefly(fragment(whole, 2, 1000, 1008), 4),
            (std::vector<brief>{{3, DROP}, {2, ACCEPT}, {4, ACCEPT}}));
  EXPECT_EQ(handler->fragments().pending(), 0u);
  EXPECT_EQ(counters->fragment_datagrams_evicted.get(), 2u);
  make_handler({first_of.size() - 1, 30});
  EXPECT_EQ(briefly(fragment(whole, 9, 0, 1000), 9), (std::vector<brief>{{9, DROP}}));
}

// What cannot be reassembled into what the receiver would read is dropped
// with all that is held of its datagram.
TEST_P(Fragments, DatagramsThatCannotBeReassembledAreDropped) {
  const std::string whole = udp(GetParam(), std::string(2000, 'x'));
  struct row {
    const char* why;
    std::string packet;
    std::optional<std::uint32_t> full_length;
  };
  const std::string last = fragment(whole, 1, 1000, 1008);
  const row rows[] = {
      {"copied only in part", last.substr(0, 200), static_cast<std::uint32_t>(last.size())},
      {"past 65,535 bytes", fragment(whole, 1, 65528, 16, false, std::string(16, 'y')), {}},
      {"not a multiple of 8 before the last", fragment(whole, 1, 1000, 1001, true), {}},
  };
  std::uint32_t id = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    EXPECT_EQ(briefly(fragment(whole, 1, 0, 1000), id), std::vector<brief>{});
    EXPECT_EQ(briefly(r.packet, id + 1, r.full_length),
              (std::vector<brief>{{id, DROP}, {id + 1, DROP}}));
    id += 2;
  }
  EXPECT_EQ(handler->fragments().pending(), 0u);
}

// An IPv6 atomic fragment (offset 0, no more fragments) is a datagram of its
// own, decided on at once, even when a pending datagram has its identification.
TEST_P(Fragments, AtomicFragmentIsDecidedAtOnce) {
  if (!GetParam()) GTEST_SKIP() << "IPv6 only";
  const std::string whole = udp(true, std::string(2000, 'a'));
  EXPECT_EQ(briefly(fragment(whole, 3, 0, 1000), 1), std::vector<brief>{});
  EXPECT_EQ(briefly(fragment(udp(true, "a secret"), 3, 0, 16, false), 2),
            (std::vector<brief>{{2, DROP}}));
  EXPECT_EQ(briefly(fragment(udp(true, "fine"), 3, 0, 12, false), 3),
            (std::vector<brief>{{3, ACCEPT}}));
  EXPECT_EQ(briefly(fragment(whole, 3, 1000, 1008), 4),
            (std::vector<brief>{{1, ACCEPT}, {4, ACCEPT}}));
}

}  // namespace
