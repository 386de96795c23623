// SPDX-License-Identifier: GPL-2.0-or-later
// The packet handler on fake packet messages, without a queue: each test runs
// messages through build_verdict (or handle, whose verdicts go to a sink that
// reads them back) and reads the verdict message back from its bytes.
// tests/queue/queue_context_test.cpp sends them to a real queue.
#include <gtest/gtest.h>
#include <tins/icmp.h>
#include <tins/icmpv6.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/udp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "matching/hyperscan_matcher.hpp"
#include "packet/packet_handler.hpp"
#include "packet/ground/packet_layers.hpp"
#include "rules/active_rules.hpp"
#include "support/nl_messages.hpp"
#include "support/packets.hpp"
#include "support/rule_tokens.hpp"

namespace {

using nfq::direction;
using nfq::test::bytes_of;
using nfq::test::rule_token;
using nfq::test::nl_messages::judge;
using nfq::test::nl_messages::judged;
using nfq::test::nl_messages::packet_message;
using nfq::test::nl_messages::verdict_message;

// ---------------------------------------------------------------------------
// A matcher whose answer the test sets, and that records what it was shown.

struct seen_record {
  std::string payload, stream_id;
  direction from;
  bool is_tcp;
};
struct probe_state {
  bool answer = true;
  std::string block_on;  // when set, a payload holding it is blocked whatever `answer` says
  std::vector<seen_record> seen;
};
probe_state probe;

class probe_matcher final : public nfq::matcher {
 public:
  bool match(nfq::payload_record& p) override {
    probe.seen.push_back({std::string(p.payload),
                          p.is_tcp ? nfq::stream_identifier(p.stream) : std::string(), p.direction,
                          p.is_tcp});
    if (!p.is_tcp) {
      EXPECT_EQ(p.stream, nfq::flow_key{}) << "a datagram has no stream";
    }
    if (!probe.block_on.empty() && p.payload.find(probe.block_on) != std::string_view::npos) {
      return false;
    }
    return probe.answer;
  }
  void forget(const nfq::flow_key&) override {}
};

// A handler with the matcher it is given, its verdicts put to `sent`.
struct handler_on_queue {
  explicit handler_on_queue(nfq::matcher& m)
      : handler(sent, m, counters, nfq::test::sending_to(cuts_sent)) {}
  nfq::test::sent_packets cuts_sent;
  nfq::test::nl_messages::verdict_log sent;
  nfq::queue_counters counters;
  nfq::packet_handler handler;
};

// ---------------------------------------------------------------------------
// Packets

std::string udp4(const std::string& data) {
  Tins::IP ip("127.0.0.2", "127.0.0.1");
  if (data.empty()) {
    ip /= Tins::UDP(5000, 4000);
  } else {
    ip /= Tins::UDP(5000, 4000) / Tins::RawPDU(data);
  }
  return bytes_of(ip);
}

std::string udp6(const std::string& data) {
  Tins::IPv6 ip("::1", "::1");
  ip /= Tins::UDP(5000, 4000) / Tins::RawPDU(data);
  return bytes_of(ip);
}

std::string icmp4() {
  Tins::IP ip("127.0.0.2", "127.0.0.1");
  ip /= Tins::ICMP(Tins::ICMP::ECHO_REQUEST) / Tins::RawPDU("ping");
  return bytes_of(ip);
}

std::string icmp6() {
  Tins::IPv6 ip("::1", "::1");
  ip /= Tins::ICMPv6(Tins::ICMPv6::ECHO_REQUEST) / Tins::RawPDU("ping");
  return bytes_of(ip);
}

// ---------------------------------------------------------------------------
// Checksums, computed here rather than trusted to the library under test.

std::uint32_t sum16(const std::string& b, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) {
    sum += (static_cast<std::uint8_t>(b[i]) << 8) | static_cast<std::uint8_t>(b[i + 1]);
  }
  if (b.size() % 2 != 0) sum += static_cast<std::uint8_t>(b.back()) << 8;
  return sum;
}
std::uint16_t fold(std::uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}
std::uint16_t be16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>((static_cast<std::uint8_t>(b[at]) << 8) |
                                    static_cast<std::uint8_t>(b[at + 1]));
}

// Checks lengths and checksums of a packet that ends with a TCP header
// (no payload): IPv4 total length and header checksum, or IPv6 payload
// length, and the TCP checksum over the pseudo header.
void expect_consistent_tcp_packet(const std::string& pkt, std::size_t tcp_header_size) {
  ASSERT_GE(pkt.size(), tcp_header_size);
  const std::string tcp = pkt.substr(pkt.size() - tcp_header_size);
  const auto len_hi = static_cast<char>(tcp.size() >> 8);
  const auto len_lo = static_cast<char>(tcp.size() & 0xff);
  std::string pseudo;
  if ((pkt[0] & 0xf0) == 0x40) {
    const std::size_t ihl = (pkt[0] & 0x0f) * 4u;
    EXPECT_EQ(be16(pkt, 2), pkt.size()) << "IPv4 total length";
    EXPECT_EQ(fold(sum16(pkt.substr(0, ihl))), 0xffff) << "IPv4 header checksum";
    // addresses, zero, protocol, TCP length
    pseudo = pkt.substr(12, 8) + std::string{'\0', 6, len_hi, len_lo};
  } else {
    EXPECT_EQ(be16(pkt, 4), pkt.size() - 40) << "IPv6 payload length";
    // addresses, 32-bit TCP length, three zero bytes, next header
    pseudo = pkt.substr(8, 32) + std::string{'\0', '\0', len_hi, len_lo, '\0', '\0', '\0', 6};
  }
  EXPECT_EQ(fold(sum16(tcp, sum16(pseudo))), 0xffff) << "TCP checksum";
}

// ---------------------------------------------------------------------------
// TCP conversations

struct conversation {
  bool v6;
  std::uint32_t client_seq;  // next sequence number of each side
  std::uint32_t server_seq;
  std::uint16_t client_port = 40000;

  template <typename IPType>
  std::string make(bool from_client, std::uint16_t flags, const std::string& data,
                   std::uint32_t seq, std::uint32_t ack, bool timestamps) const {
    const char* client = v6 ? "::1" : "127.0.0.1";
    const char* server = v6 ? "::2" : "127.0.0.2";
    IPType ip(from_client ? server : client, from_client ? client : server);
    Tins::TCP tcp(from_client ? 8080 : client_port, from_client ? client_port : 8080);
    tcp.flags(flags);
    tcp.seq(seq);
    tcp.ack_seq(ack);
    tcp.window(512);
    if (flags & Tins::TCP::URG) tcp.urg_ptr(3);
    if (timestamps) tcp.timestamp(0x01020304, 0x05060708);
    if (data.empty()) {
      ip /= tcp;
    } else {
      ip /= tcp / Tins::RawPDU(data);
    }
    return bytes_of(ip);
  }

  // One segment; advances the sender's sequence number.
  std::string segment(bool from_client, std::uint16_t flags, const std::string& data = "",
                      bool timestamps = false) {
    std::uint32_t& own = from_client ? client_seq : server_seq;
    const std::uint32_t other = from_client ? server_seq : client_seq;
    const std::uint32_t ack = (flags & Tins::TCP::ACK) ? other : 0;
    std::string pkt = v6 ? make<Tins::IPv6>(from_client, flags, data, own, ack, timestamps)
                         : make<Tins::IP>(from_client, flags, data, own, ack, timestamps);
    own += static_cast<std::uint32_t>(data.size());
    if (flags & (Tins::TCP::SYN | Tins::TCP::FIN)) ++own;
    return pkt;
  }

  std::vector<std::string> handshake() {
    return {segment(true, Tins::TCP::SYN), segment(false, Tins::TCP::SYN | Tins::TCP::ACK),
            segment(true, Tins::TCP::ACK)};
  }

  std::string id() const {
    return (v6 ? "::1:" : "127.0.0.1:") + std::to_string(client_port) +
           (v6 ? " - ::2:8080" : " - 127.0.0.2:8080");
  }
};

// Runs each packet through the handler and expects a plain accept for it.
void expect_plain_accepts(nfq::packet_handler& q, const std::vector<std::string>& packets) {
  for (const std::string& p : packets) {
    const judged j = judge(q, p);
    ASSERT_EQ(j.rc, MNL_CB_OK);
    EXPECT_EQ(j.answer->verdict, static_cast<std::uint32_t>(NF_ACCEPT));
    EXPECT_FALSE(j.answer->packet.has_value());
  }
}

// ---------------------------------------------------------------------------
// Message framing

class ProbeHandler : public testing::Test {
 protected:
  void SetUp() override {
    probe = probe_state{};
    on_queue = std::make_unique<handler_on_queue>(matcher);
    q = &on_queue->handler;
  }
  probe_matcher matcher;
  std::unique_ptr<handler_on_queue> on_queue;
  nfq::packet_handler* q = nullptr;
};

// Every verdict names the message's own queue and packet id, and ends with
// the conntrack nest holding the mark 42, whatever the verdict.
TEST_F(ProbeHandler, VerdictMessageFraming) {
  struct framing_case {
    const char* why;
    std::string packet;
    bool answer;
    std::uint32_t verdict;
  };
  const framing_case cases[] = {
      {"accepted datagram", udp4("hello"), true, NF_ACCEPT},
      {"dropped datagram", udp4("hello"), false, NF_DROP},
      {"no transport layer", icmp4(), true, NF_ACCEPT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    probe.answer = c.answer;
    // Queue number and id differ from the endpoint's own and are not
    // byte-symmetric, so byte order and source both show.
    const judged j = judge(*q, packet_message(0x1234, 0xa1b2c3d4, c.packet));
    ASSERT_EQ(j.rc, MNL_CB_OK);
    const verdict_message& v = *j.answer;
    EXPECT_EQ(v.type, (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT);
    EXPECT_EQ(v.queue, 0x1234);
    EXPECT_EQ(v.packet_id, 0xa1b2c3d4u);
    EXPECT_EQ(v.verdict, c.verdict);
    EXPECT_EQ(v.attrs, (std::vector<std::uint16_t>{NFQA_VERDICT_HDR, NFQA_CT}));
    EXPECT_EQ(v.ct_attrs, (std::vector<std::uint16_t>{CTA_MARK}));
    EXPECT_EQ(v.mark, 42u);
    // 16 header + 4 nfgenmsg + 12 verdict + 4 nest + 8 mark
    EXPECT_EQ(v.length, 44u);
  }
}

// Which packets reach the matcher, and the verdict each one gets.
TEST_F(ProbeHandler, NonTcpVerdicts) {
  std::string ipv6_as_version_7 = udp6("seven");
  ipv6_as_version_7[0] = static_cast<char>(0x70 | (ipv6_as_version_7[0] & 0x0f));
  std::string ipv6_as_version_0 = udp6("zero");
  ipv6_as_version_0[0] = static_cast<char>(ipv6_as_version_0[0] & 0x0f);
  struct verdict_case {
    const char* why;
    std::optional<std::string> packet;  // nullopt: no NFQA_PAYLOAD at all
    bool answer;
    std::uint32_t verdict;
    std::optional<std::string> payload_seen;  // nullopt: the matcher is not called
  };
  const verdict_case cases[] = {
      {"ICMP has no transport payload", icmp4(), false, NF_ACCEPT, {}},
      {"ICMPv6 likewise", icmp6(), false, NF_ACCEPT, {}},
      {"empty datagram is accepted at once", udp4(""), false, NF_ACCEPT, {}},
      {"message without the packet", std::nullopt, false, NF_ACCEPT, {}},
      {"rejected datagram is dropped", udp4("bad stuff"), false, NF_DROP, "bad stuff"},
      {"accepted datagram passes", udp4("fine"), true, NF_ACCEPT, "fine"},
      {"0x60: IPv6", udp6("six"), false, NF_DROP, "six"},
      // Bytes past the IP header's length (link padding) are no datagram's.
      {"IPv4 padded past its length", udp4("padded") + "pad", false, NF_DROP, "padded"},
      {"IPv6 padded past its length", udp6("padded") + "pad", false, NF_DROP, "padded"},
      {"full-size datagram", udp4(std::string(1400, 'f')), false, NF_DROP, std::string(1400, 'f')},
      {"other high nibble is read as IPv6 (7)", ipv6_as_version_7, false, NF_DROP, "seven"},
      {"other high nibble is read as IPv6 (0)", ipv6_as_version_0, false, NF_DROP, "zero"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    probe = probe_state{};
    probe.answer = c.answer;
    const judged j = judge(*q, packet_message(1000, 5, c.packet));
    ASSERT_EQ(j.rc, MNL_CB_OK);
    EXPECT_EQ(j.answer->verdict, c.verdict);
    EXPECT_FALSE(j.answer->packet.has_value()) << "only a rewritten segment carries a packet";
    EXPECT_EQ(j.answer->mark, 42u);
    if (!c.payload_seen) {
      EXPECT_TRUE(probe.seen.empty());
      continue;
    }
    ASSERT_EQ(probe.seen.size(), 1u);
    const seen_record& r = probe.seen[0];
    EXPECT_EQ(r.payload, *c.payload_seen);
    EXPECT_EQ(r.stream_id, "");
    EXPECT_EQ(r.from, direction::client);
    EXPECT_FALSE(r.is_tcp);
  }
}

TEST_F(ProbeHandler, MissingPacketHeaderIsAnError) {
  testing::internal::CaptureStderr();
  const judged j = judge(*q, packet_message(1000, 5, udp4("data"), /*with_packet_hdr=*/false));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[error] [NetfilterQueue.queue_cb] metaheader not set\n");
  EXPECT_EQ(j.rc, MNL_CB_ERROR);
  EXPECT_TRUE(probe.seen.empty());
}

// ---------------------------------------------------------------------------
// Malformed packets: accepted unchanged with the mark, one rate-limited
// warning, and the handler goes on.

// Waits until the warning limiter's one-second window has turned over.
void next_warning_window() {
  timespec start{}, now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &start);
  do {
    timespec pause{0, 5'000'000};
    nanosleep(&pause, nullptr);
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  } while (now.tv_sec == start.tv_sec);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

const std::string warning_prefix = "[warning] [NetfilterQueue.queue_cb] ";

std::string with_byte(std::string pkt, std::size_t at, std::uint8_t value) {
  pkt[at] = static_cast<char>(value);
  return pkt;
}

struct malformed_case {
  const char* why;
  std::string packet;
};

std::vector<malformed_case> malformed_cases() {
  const std::string v4 = udp4("payload");
  const std::string v6 = udp6("payload");
  conversation tcp{false, 1, 1};
  const std::string syn = tcp.segment(true, Tins::TCP::SYN);
  return {
      {"zero-length packet", ""},
      {"one byte", std::string(1, '\x45')},
      {"IPv4 header cut", v4.substr(0, 12)},
      {"IHL past the end", with_byte(v4.substr(0, 20), 0, 0x4f)},
      {"TCP header cut", syn.substr(0, 20 + 12)},
      {"TCP data offset past the end", with_byte(syn, 20 + 12, 0xf0)},
      {"UDP header cut", v4.substr(0, 20 + 4)},
      {"IPv6 header cut", v6.substr(0, 30)},
      {"IPv6 payload length past the end", with_byte(v6, 4, 0x7f)},
  };
}

void PrintTo(const malformed_case& c, std::ostream* os) { *os << c.why; }

class Malformed : public ProbeHandler, public testing::WithParamInterface<malformed_case> {};

TEST_P(Malformed, AcceptedWithOneWarning) {
  next_warning_window();
  testing::internal::CaptureStderr();
  const judged j = judge(*q, packet_message(1000, 77, GetParam().packet));
  const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
  ASSERT_EQ(j.rc, MNL_CB_OK);
  EXPECT_EQ(j.answer->verdict, static_cast<std::uint32_t>(NF_ACCEPT));
  EXPECT_EQ(j.answer->packet_id, 77u);
  EXPECT_FALSE(j.answer->packet.has_value());
  EXPECT_EQ(j.answer->mark, 42u);
  EXPECT_TRUE(probe.seen.empty());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind(warning_prefix, 0), 0u) << lines[0];
  // And the next good packet is handled as usual.
  EXPECT_EQ(judge(*q, udp4("next")).answer->verdict, static_cast<std::uint32_t>(NF_ACCEPT));
  EXPECT_EQ(probe.seen.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Packets, Malformed, testing::ValuesIn(malformed_cases()),
                         [](const testing::TestParamInfo<malformed_case>& param_info) {
                           std::string name = param_info.param.why;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

// A flood of bad packets writes a few lines a second; the lines held back are
// counted and that count is reported with the next line written.
TEST_F(ProbeHandler, MalformedFloodIsRateLimited) {
  constexpr int flood = 2000;
  const std::string bad = udp4("x").substr(0, 10);
  next_warning_window();
  testing::internal::CaptureStderr();
  for (int i = 0; i < flood; ++i) {
    ASSERT_EQ(judge(*q, packet_message(1000, static_cast<std::uint32_t>(i), bad)).rc, MNL_CB_OK);
  }
  next_warning_window();
  judge(*q, bad);  // one more in a fresh window carries the count
  const std::vector<std::string> lines = lines_of(testing::internal::GetCapturedStderr());
  ASSERT_GE(lines.size(), 2u);
  EXPECT_LE(lines.size(), 20u);
  std::uint64_t held_back = 0;
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind(warning_prefix, 0), 0u) << line;
    const auto open = line.rfind(" (");
    if (open != std::string::npos && line.ends_with(" similar lines held back)")) {
      held_back += std::stoull(line.substr(open + 2));
    }
  }
  EXPECT_EQ(lines.size() + held_back, static_cast<std::uint64_t>(flood) + 1);
  EXPECT_NE(lines.back().find(" similar lines held back)"), std::string::npos) << lines.back();
}

// ---------------------------------------------------------------------------
// TCP through the follower, with a matcher under the test's control.

TEST_F(ProbeHandler, TcpDataReachesTheMatcherThroughTheFollower) {
  conversation c{false, 0xfffffff0, 0x10};
  testing::internal::CaptureStdout();
  expect_plain_accepts(*q, c.handshake());
  EXPECT_TRUE(probe.seen.empty()) << "segments without data never reach the matcher";

  const std::string request = c.segment(true, Tins::TCP::PSH | Tins::TCP::ACK, "GET / wraps 2^32");
  const std::string response = c.segment(false, Tins::TCP::PSH | Tins::TCP::ACK, "200 OK");
  expect_plain_accepts(*q, {request, response});
  testing::internal::GetCapturedStdout();

  ASSERT_EQ(probe.seen.size(), 2u);
  EXPECT_EQ(probe.seen[0].payload, "GET / wraps 2^32");
  EXPECT_EQ(probe.seen[0].from, direction::client);
  EXPECT_TRUE(probe.seen[0].is_tcp);
  EXPECT_EQ(probe.seen[0].stream_id, c.id());
  EXPECT_EQ(probe.seen[1].payload, "200 OK");
  EXPECT_EQ(probe.seen[1].from, direction::server);
  EXPECT_EQ(probe.seen[1].stream_id, c.id());
}

// Out-of-order data the follower holds back is accepted unchanged, unseen
// until the gap fills.
TEST_F(ProbeHandler, TcpDataTheFollowerHoldsBackIsNotMatched) {
  probe.answer = false;  // would block anything it saw
  testing::internal::CaptureStdout();

  conversation c{true, 0xffffff00, 7};
  expect_plain_accepts(*q, c.handshake());
  c.client_seq += 100;  // a gap: the next segment is out of order
  expect_plain_accepts(*q, {c.segment(true, Tins::TCP::PSH | Tins::TCP::ACK, "later data")});
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(probe.seen.empty());
}

// The shapes a segment arrives in: plain headers (parsed apart from the
// data, which is matched where it lies), and headers the handler parses
// whole with the data (IPv4 with bytes past its total length or with
// options, IPv6 with an extension header). The matcher must see the same
// either way.
enum class shape { plain, padded_v4, options_v4, extension_v6 };

std::string reshape(std::string pkt, shape s) {
  if (s == shape::padded_v4) return pkt + std::string(6, '\xee');  // not part of the datagram
  if (s == shape::options_v4) {
    const std::size_t total = be16(pkt, 2) + 4;
    pkt[0] = 0x46;  // four NOP options
    pkt[2] = static_cast<char>(total >> 8);
    pkt[3] = static_cast<char>(total & 0xff);
    pkt.insert(20, std::string(4, '\x01'));
  }
  if (s == shape::extension_v6) {
    // A destination options header (PadN only) between the IPv6 and TCP headers.
    const std::string options{'\x06', '\0', '\x01', '\x04', '\0', '\0', '\0', '\0'};
    const std::size_t payload = be16(pkt, 4) + options.size();
    pkt[4] = static_cast<char>(payload >> 8);
    pkt[5] = static_cast<char>(payload & 0xff);
    pkt[6] = 60;
    pkt.insert(40, options);
  }
  return pkt;
}

// Segments in order are matched straight from the packet, anything else
// through the follower's reassembly; both must give the receiver's bytes in
// the receiver's order, and the same verdicts, in every shape.
TEST_F(ProbeHandler, InOrderAndReassembledDataGiveTheSameDeliveries) {
  enum class outcome { accept, cut, drop };
  struct step {
    std::uint32_t at;  // offset in the client's stream
    std::string data;
    bool fin = false;
    outcome expected = outcome::accept;
  };
  struct row {
    const char* why;
    std::vector<step> steps;
    std::vector<std::string> delivered;
  };
  const row rows[] = {
      {"in order, each segment delivered as it comes",
       {{0, "abc"}, {3, "defg"}, {7, "hij"}},
       {"abc", "defg", "hij"}},
      {"delivered data sent again, whole and in part, is not matched again",
       {{0, "abcdef"}, {0, "abcdef"}, {2, "cd"}, {6, "gh"}},
       {"abcdef", "gh"}},
      {"a segment overlapping delivered data gives only its new bytes, then in order again",
       {{0, "abcdef"}, {3, "defXYZ"}, {9, "ij"}},
       {"abcdef", "XYZ", "ij"}},
      {"a gap is held until its filler comes, then in order again",
       {{6, "ghi"}, {0, "abcdef"}, {9, "jk"}},
       {"abcdefghi", "jk"}},
      {"a filler overlapping held data delivers each byte once",
       {{6, "ghij"}, {0, "abcdefgh"}},
       {"abcdefghij"}},
      {"data with FIN is matched", {{0, "abc"}, {3, "def", true}}, {"abc", "def"}},
      {"blocked in order: cut, later data dropped",
       {{0, "abc"}, {3, "BAD", false, outcome::cut}, {6, "xyz", false, outcome::drop}},
       {"abc", "BAD"}},
      {"blocked once reassembled: cut at the filler",
       {{3, "BAD"}, {0, "abc", false, outcome::cut}, {6, "xyz", false, outcome::drop}},
       {"abcBAD"}},
  };
  const std::pair<bool, shape> shapes[] = {{false, shape::plain},
                                           {false, shape::padded_v4},
                                           {false, shape::options_v4},
                                           {true, shape::plain},
                                           {true, shape::extension_v6}};
  for (const auto& [v6, form] : shapes) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.why) + (v6 ? ", IPv6" : ", IPv4") + " shape " +
                   std::to_string(static_cast<int>(form)));
      probe = probe_state{};
      probe.block_on = "BAD";
      on_queue.reset();  // a fresh handler for each row
      on_queue = std::make_unique<handler_on_queue>(matcher);
      conversation c{v6, 0xfffffffa, 0x10};  // the client's data wraps past 2^32
      // The connection's lines go to stdout: verdicts are checked once it is released.
      testing::internal::CaptureStdout();
      std::vector<judged> handshake;
      std::vector<judged> verdicts;
      for (const std::string& p : c.handshake()) {
        handshake.push_back(judge(on_queue->handler, reshape(p, form)));
      }
      for (const step& s : r.steps) {
        const std::uint16_t flags = Tins::TCP::PSH | Tins::TCP::ACK | (s.fin ? Tins::TCP::FIN : 0);
        const std::string pkt =
            v6 ? c.make<Tins::IPv6>(true, flags, s.data, c.client_seq + s.at, c.server_seq, false)
               : c.make<Tins::IP>(true, flags, s.data, c.client_seq + s.at, c.server_seq, false);
        verdicts.push_back(judge(on_queue->handler, reshape(pkt, form)));
      }
      testing::internal::GetCapturedStdout();
      for (const judged& j : handshake) {
        ASSERT_EQ(j.rc, MNL_CB_OK);
        EXPECT_EQ(j.answer->verdict, static_cast<std::uint32_t>(NF_ACCEPT));
      }
      for (std::size_t i = 0; i < r.steps.size(); ++i) {
        const step& s = r.steps[i];
        ASSERT_EQ(verdicts[i].rc, MNL_CB_OK);
        const verdict_message& v = *verdicts[i].answer;
        switch (s.expected) {
          case outcome::accept:
            EXPECT_EQ(v.verdict, static_cast<std::uint32_t>(NF_ACCEPT)) << s.data;
            EXPECT_FALSE(v.packet.has_value()) << s.data;
            break;
          case outcome::cut:
            EXPECT_EQ(v.verdict, static_cast<std::uint32_t>(NF_ACCEPT)) << s.data;
            ASSERT_TRUE(v.packet.has_value()) << s.data;
            EXPECT_EQ(v.packet->size(), (v6 ? 40u : 20u) + (form == shape::extension_v6 ? 8u : 0u) +
                                            (form == shape::options_v4 ? 4u : 0u) + 20u)
                << "the headers as received, without data";
            expect_consistent_tcp_packet(*v.packet, 20);
            break;
          case outcome::drop:
            EXPECT_EQ(v.verdict, static_cast<std::uint32_t>(NF_DROP)) << s.data;
            break;
        }
      }
      std::vector<std::string> delivered;
      for (const seen_record& seen : probe.seen) {
        EXPECT_EQ(seen.from, direction::client);
        EXPECT_EQ(seen.stream_id, c.id());
        delivered.push_back(seen.payload);
      }
      EXPECT_EQ(delivered, r.delivered);
    }
  }
}

// TCP options libtins cannot read (an MSS option of the wrong length) on a
// SYN: the filter reads no more of a SYN's options than the window scale,
// so such a SYN passes unchanged and its connection is followed.
TEST_F(ProbeHandler, TcpOptionLibtinsCannotReadDoesNotStopFollowing) {
  conversation bad{false, 0xfffffffe, 1};
  std::string syn = bad.segment(true, Tins::TCP::SYN);
  {
    const std::vector<std::uint8_t> bad_mss{0x05};  // one byte instead of two
    Tins::IP ip(reinterpret_cast<const std::uint8_t*>(syn.data()),
                static_cast<std::uint32_t>(syn.size()));
    ip.rfind_pdu<Tins::TCP>().add_option(
        Tins::TCP::option(Tins::TCP::MSS, bad_mss.begin(), bad_mss.end()));
    syn = bytes_of(ip);
  }
  testing::internal::CaptureStdout();
  const judged j = judge(*q, syn);
  ASSERT_EQ(j.rc, MNL_CB_OK);
  EXPECT_EQ(j.answer->verdict, static_cast<std::uint32_t>(NF_ACCEPT));
  EXPECT_FALSE(j.answer->packet.has_value());
  EXPECT_EQ(j.answer->mark, 42u);
  expect_plain_accepts(
      *q, {bad.segment(false, Tins::TCP::SYN | Tins::TCP::ACK), bad.segment(true, Tins::TCP::ACK)});
  expect_plain_accepts(*q, {bad.segment(true, Tins::TCP::PSH | Tins::TCP::ACK, "still here")});
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(probe.seen.size(), 1u);
  EXPECT_EQ(probe.seen[0].payload, "still here");
}

// ---------------------------------------------------------------------------
// TCP through the follower and the real matcher with installed rules.

class RuleFixture : public testing::Test {
 protected:
  void SetUp() override {
    on_queue = std::make_unique<handler_on_queue>(matcher);
    q = &on_queue->handler;
    testing::internal::CaptureStdout();
  }
  void TearDown() override {
    if (capturing) testing::internal::GetCapturedStdout();
  }
  // Ends the capture of standard output and returns its lines.
  std::vector<std::string> stdout_lines() {
    capturing = false;
    return lines_of(testing::internal::GetCapturedStdout());
  }
  nfq::active_rules active{std::make_shared<const nfq::rule_set>(
      std::vector<std::string>{rule_token('C', "secret"), rule_token('S', "forbidden")}, true)};
  nfq::hyperscan_matcher matcher{active};
  std::unique_ptr<handler_on_queue> on_queue;
  nfq::packet_handler* q = nullptr;
  bool capturing = true;
};

class RuleHandler : public RuleFixture, public testing::WithParamInterface<bool> {};  // IPv6?

// A blocked segment leaves as a FIN|ACK without its data: only the IP and TCP
// headers, SYN clear, every other field as received, lengths and checksums
// written for the shortened packet.
TEST_P(RuleHandler, BlockedSegmentIsRewrittenToFinAck) {
  conversation c{GetParam(), 0xfffffff8, 0x12345678};  // the data wraps past 2^32
  expect_plain_accepts(*q, c.handshake());
  expect_plain_accepts(*q, {c.segment(true, Tins::TCP::PSH | Tins::TCP::ACK, "harmless ", true)});

  const std::uint32_t seq = c.client_seq, ack = c.server_seq;
  const std::uint16_t flags = Tins::TCP::PSH | Tins::TCP::ACK | Tins::TCP::URG | Tins::TCP::ECE;
  const std::string blocked = c.segment(true, flags, "a secret here", true);
  const judged j = judge(*q, packet_message(1000, 0x01020304, blocked));
  ASSERT_EQ(j.rc, MNL_CB_OK);
  const verdict_message& v = *j.answer;
  EXPECT_EQ(v.verdict, static_cast<std::uint32_t>(NF_ACCEPT));
  EXPECT_EQ(v.packet_id, 0x01020304u);
  EXPECT_EQ(v.attrs, (std::vector<std::uint16_t>{NFQA_PAYLOAD, NFQA_VERDICT_HDR, NFQA_CT}));
  EXPECT_EQ(v.mark, 42u);
  ASSERT_TRUE(v.packet.has_value());

  const std::string& out = *v.packet;
  const std::size_t ip_header = GetParam() ? 40 : 20;
  const std::size_t tcp_header = 20 + 12;  // with the timestamps option, padded
  EXPECT_EQ(out.size(), ip_header + tcp_header);
  expect_consistent_tcp_packet(out, tcp_header);
  // Everything but lengths, checksums and the flags is as received.
  EXPECT_EQ(out.substr(ip_header, 12), blocked.substr(ip_header, 12)) << "ports, seq, ack";
  EXPECT_EQ(out.substr(ip_header + 14, 2), blocked.substr(ip_header + 14, 2)) << "window";
  // URG and the urgent pointer are cleared on every segment (see UrgentData).
  EXPECT_EQ(out.substr(ip_header + 18, 2), std::string(2, '\0')) << "urgent pointer";
  EXPECT_EQ(out.substr(ip_header + 20), blocked.substr(ip_header + 20, tcp_header - 20))
      << "options";

  std::unique_ptr<Tins::PDU> parsed;
  if (GetParam()) {
    parsed = std::make_unique<Tins::IPv6>(reinterpret_cast<const std::uint8_t*>(out.data()),
                                          static_cast<std::uint32_t>(out.size()));
  } else {
    parsed = std::make_unique<Tins::IP>(reinterpret_cast<const std::uint8_t*>(out.data()),
                                        static_cast<std::uint32_t>(out.size()));
  }
  const auto& tcp = parsed->rfind_pdu<Tins::TCP>();
  EXPECT_EQ(tcp.flags(), (flags & ~Tins::TCP::URG) | Tins::TCP::FIN);
  EXPECT_EQ(tcp.seq(), seq);
  EXPECT_EQ(tcp.ack_seq(), ack);
  EXPECT_EQ(tcp.inner_pdu(), nullptr);

  // The connection stays cut: later data is dropped without matching, and
  // the cut segment sent again is cut again.
  const judged later = judge(*q, c.segment(true, Tins::TCP::PSH | Tins::TCP::ACK, "more secret"));
  ASSERT_EQ(later.rc, MNL_CB_OK);
  EXPECT_EQ(later.answer->verdict, static_cast<std::uint32_t>(NF_DROP));
  const judged again = judge(*q, blocked);
  ASSERT_EQ(again.rc, MNL_CB_OK);
  EXPECT_EQ(again.answer->verdict, static_cast<std::uint32_t>(NF_ACCEPT));
  ASSERT_TRUE(again.answer->packet.has_value());
  EXPECT_EQ(*again.answer->packet, out);
  // Sent again from its second byte, as after the receiver acknowledged the
  // FIN in its place: cut again too, so that a receiver whose socket is gone
  // answers with a RST and the sender stops.
  c.client_seq = seq + 1;
  const judged second =
      judge(*q, c.segment(true, Tins::TCP::PSH | Tins::TCP::ACK, " secret here", true));
  ASSERT_EQ(second.rc, MNL_CB_OK);
  EXPECT_EQ(second.answer->verdict, static_cast<std::uint32_t>(NF_ACCEPT));
  ASSERT_TRUE(second.answer->packet.has_value());
  EXPECT_EQ(second.answer->packet->size(), ip_header + tcp_header) << "no data left";
  EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"[+] New connection " + c.id(),
                                                      "BLOCKED " + rule_token('C', "secret")}));
}

TEST_P(RuleHandler, UnmatchedSegmentsPassUnchanged) {
  conversation c{GetParam(), 0x7ffffff0, 0xfffffffe};
  expect_plain_accepts(*q, c.handshake());
  // An S rule's text from the client, a C rule's text from the server:
  // each direction is matched only against its own rules.
  expect_plain_accepts(*q, {c.segment(true, Tins::TCP::PSH | Tins::TCP::ACK, "forbidden"),
                            c.segment(false, Tins::TCP::PSH | Tins::TCP::ACK, "secret")});
  expect_plain_accepts(
      *q, {c.segment(true, Tins::TCP::FIN | Tins::TCP::ACK),
           c.segment(false, Tins::TCP::FIN | Tins::TCP::ACK), c.segment(true, Tins::TCP::ACK)});
}

// A blocked segment larger than a page stays whole in its verdict: an IPv6
// packet whose extension headers alone take 6 KiB.
TEST_F(RuleFixture, LargeRewrittenPacketFits) {
  conversation c{true, 100, 200};
  expect_plain_accepts(*q, c.handshake());
  std::string pkt = c.segment(true, Tins::TCP::PSH | Tins::TCP::ACK, "the secret");
  // Three destination-options headers of 2048 bytes each between the IPv6
  // header and TCP; the TCP checksum does not cover them. Each holds eight
  // options of a type the receiver skips (0x1e: top bits 00), as many as
  // Linux takes in one header (padding of more than 7 bytes it refuses).
  std::string ext;
  for (int i = 0; i < 3; ++i) {
    std::string h{static_cast<char>(i < 2 ? 60 : 6), static_cast<char>(255)};
    for (int option = 0; option < 8; ++option) {
      const std::size_t n = option < 7 ? 257 : 2046 - 7 * 257;
      h.push_back(0x1e);
      h.push_back(static_cast<char>(n - 2));
      h.append(n - 2, '\0');
    }
    ext += h;
  }
  pkt[6] = 60;
  const std::uint16_t plen = static_cast<std::uint16_t>(be16(pkt, 4) + ext.size());
  pkt[4] = static_cast<char>(plen >> 8);
  pkt[5] = static_cast<char>(plen & 0xff);
  pkt.insert(40, ext);

  const judged j = judge(*q, pkt);
  ASSERT_EQ(j.rc, MNL_CB_OK);
  EXPECT_EQ(j.answer->verdict, static_cast<std::uint32_t>(NF_ACCEPT));
  ASSERT_TRUE(j.answer->packet.has_value());
  EXPECT_EQ(j.answer->packet->size(), 40 + ext.size() + 20);
  EXPECT_EQ(j.answer->mark, 42u);
  expect_consistent_tcp_packet(*j.answer->packet, 20);
}

INSTANTIATE_TEST_SUITE_P(IpVersions, RuleHandler, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& param_info) {
                           return std::string(param_info.param ? "IPv6" : "IPv4");
                         });

}  // namespace

// ---------------------------------------------------------------------------
// Packets longer than the kernel's copy, and the MSS of SYNs.

// A segment the kernel copied only in part is handed back trimmed to the
// bytes the filter saw, as a whole packet: the receiver acknowledges only
// those, the sender sends the rest again, and the follower stays in step with
// what the receiver reads (a pattern across the trim point is still caught).
TEST_P(RuleHandler, TruncatedSegmentIsTrimmedToWhatWasSeen) {
  conversation c{GetParam(), 0xfffff000, 0x1000};
  expect_plain_accepts(*q, c.handshake());
  const std::uint32_t seq = c.client_seq;
  const std::string data = std::string(3000, 'a') + "sec" + "ret" + std::string(100, 'b');
  const std::string whole = c.segment(true, Tins::TCP::PSH | Tins::TCP::ACK, data.substr(0, 3003));
  // The kernel copied all but the last 4 bytes ("sec" and one 'a' are cut off).
  const std::string seen_bytes = whole.substr(0, whole.size() - 4);
  const judged j = judge(
      *q, packet_message(1000, 7, seen_bytes, true, static_cast<std::uint32_t>(whole.size())));
  ASSERT_EQ(j.rc, MNL_CB_OK);
  EXPECT_EQ(j.answer->verdict, static_cast<std::uint32_t>(NF_ACCEPT));
  ASSERT_TRUE(j.answer->packet.has_value()) << "a truncated segment must not pass as it was";
  const std::string& out = *j.answer->packet;
  EXPECT_EQ(out.size(), seen_bytes.size());
  const std::size_t ip_header = GetParam() ? 40 : 20;
  expect_consistent_tcp_packet(out, out.size() - ip_header);
  EXPECT_EQ(out.substr(ip_header + 4, 4), whole.substr(ip_header + 4, 4)) << "sequence number";
  EXPECT_EQ(out.substr(out.size() - 10), whole.substr(seen_bytes.size() - 10, 10)) << "payload";

  // The sender sends again what the receiver did not acknowledge, from the
  // trim point: the pattern completed there is blocked.
  const std::size_t delivered = 2999;
  c.client_seq = seq + static_cast<std::uint32_t>(delivered);
  const std::string rest = c.segment(true, Tins::TCP::PSH | Tins::TCP::ACK, data.substr(delivered));
  const judged r = judge(*q, rest);
  ASSERT_EQ(r.rc, MNL_CB_OK);
  ASSERT_TRUE(r.answer->packet.has_value());
  EXPECT_EQ(r.answer->packet->size(), ip_header + 20) << "cut into a FIN|ACK";
  EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"[+] New connection " + c.id(),
                                                      "BLOCKED " + rule_token('C', "secret")}));
}

// A datagram the kernel copied only in part cannot be inspected whole: dropped.
TEST_F(RuleFixture, TruncatedDatagramIsDropped) {
  const std::string whole = udp4(std::string(2000, 'x'));
  testing::internal::CaptureStderr();
  const judged j = judge(*q, packet_message(1000, 3, whole.substr(0, 1500), true,
                                            static_cast<std::uint32_t>(whole.size())));
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(j.rc, MNL_CB_OK);
  EXPECT_EQ(j.answer->verdict, static_cast<std::uint32_t>(NF_DROP));
  EXPECT_NE(err.find("packet longer than the kernel's copy (2028 bytes), dropped"),
            std::string::npos)
      << err;
  // The same datagram copied whole passes (no rule matches it).
  const judged ok = judge(*q, whole);
  EXPECT_EQ(ok.answer->verdict, static_cast<std::uint32_t>(NF_ACCEPT));
}

// SYNs and SYN-ACKs are handed back with an MSS that keeps every segment of
// the connection within the kernel's copy range; smaller ones pass unchanged.
TEST_P(RuleHandler, LargeSynMssIsLoweredToTheCopyRange) {
  const bool v6 = GetParam();
  struct row {
    const char* why;
    std::uint16_t flags;
    std::uint16_t mss;
    std::uint16_t expected;  // 0: passes unchanged
  };
  const std::uint16_t limit = v6 ? 65531 - 40 - 20 : 65531 - 20 - 20;
  const row rows[] = {
      {"loopback SYN", Tins::TCP::SYN, 65495, limit},
      {"loopback SYN-ACK", Tins::TCP::SYN | Tins::TCP::ACK, 65495, limit},
      {"just over", Tins::TCP::SYN, static_cast<std::uint16_t>(limit + 1), limit},
      {"at the limit", Tins::TCP::SYN, limit, 0},
      {"ethernet", Tins::TCP::SYN, 1460, 0},
  };
  std::uint16_t port = 41000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    Tins::TCP tcp(8080, port++);
    tcp.flags(r.flags);
    tcp.mss(r.mss);
    tcp.sack_permitted();
    Tins::IPv6 ip6("::2", "::1");
    Tins::IP ip4("127.0.0.2", "127.0.0.1");
    ip6 /= tcp;
    ip4 /= tcp;
    const std::string pkt = v6 ? bytes_of(ip6) : bytes_of(ip4);
    const judged j = judge(*q, pkt);
    ASSERT_EQ(j.rc, MNL_CB_OK);
    EXPECT_EQ(j.answer->verdict, static_cast<std::uint32_t>(NF_ACCEPT));
    if (r.expected == 0) {
      EXPECT_FALSE(j.answer->packet.has_value());
      continue;
    }
    ASSERT_TRUE(j.answer->packet.has_value());
    const std::string& out = *j.answer->packet;
    ASSERT_EQ(out.size(), pkt.size());
    expect_consistent_tcp_packet(out, out.size() - (v6 ? 40 : 20));
    std::unique_ptr<Tins::PDU> parsed;
    if (v6) {
      parsed = std::make_unique<Tins::IPv6>(reinterpret_cast<const std::uint8_t*>(out.data()),
                                            static_cast<std::uint32_t>(out.size()));
    } else {
      parsed = std::make_unique<Tins::IP>(reinterpret_cast<const std::uint8_t*>(out.data()),
                                          static_cast<std::uint32_t>(out.size()));
    }
    EXPECT_EQ(parsed->rfind_pdu<Tins::TCP>().mss(), r.expected);
    EXPECT_EQ(parsed->rfind_pdu<Tins::TCP>().flags(), r.flags);
  }
}

// A segment whose header is whole but whose options cannot be read still
// carries data a receiver takes (Linux stops reading options at a bad
// length): it is dropped, never passed uninspected. Without data it passes,
// with its URG cleared all the same: a receiver takes the urgent mark of a
// segment without data too, and then a later segment's byte out of the stream.
TEST_F(RuleFixture, UnreadableSegmentWithDataIsDropped) {
  struct row {
    const char* why;
    bool with_data;
    bool urgent;
  };
  const row rows[] = {
      {"with data", true, false},
      {"without data", false, false},
      {"without data, with an urgent mark", false, true},
  };
  for (const auto& [why, with_data, urgent] : rows) {
    SCOPED_TRACE(why);
    Tins::IP ip("127.0.0.2", "127.0.0.1");
    Tins::TCP tcp(8080, 40000);
    tcp.flags(Tins::TCP::PSH | Tins::TCP::ACK | (urgent ? Tins::TCP::URG : 0));
    tcp.urg_ptr(urgent ? 1 : 0);
    tcp.timestamp(1, 2);
    if (with_data) {
      ip /= tcp / Tins::RawPDU("a secret");
    } else {
      ip /= tcp;
    }
    std::string pkt = bytes_of(ip);
    // The timestamp option's length byte now runs past the header.
    const std::size_t kind = pkt.find('\x08', 20 + 20);
    ASSERT_NE(kind, std::string::npos);
    pkt[kind + 1] = 40;
    testing::internal::CaptureStderr();
    const judged j = judge(*q, pkt);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(j.rc, MNL_CB_OK);
    EXPECT_EQ(j.answer->verdict, static_cast<std::uint32_t>(with_data ? NF_DROP : NF_ACCEPT));
    EXPECT_NE(err.find(with_data ? "unreadable TCP segment with data dropped: "
                                 : "malformed packet accepted unchanged: "),
              std::string::npos)
        << err;
    EXPECT_EQ(j.answer->packet.has_value(), urgent);
    if (urgent) {
      std::string cleared = pkt;
      cleared[20 + 13] = static_cast<char>(Tins::TCP::PSH | Tins::TCP::ACK);
      cleared[20 + 18] = cleared[20 + 19] = 0;
      cleared.replace(20 + 16, 2, j.answer->packet->substr(20 + 16, 2));  // the checksum
      EXPECT_EQ(*j.answer->packet, cleared);
    }
  }
  EXPECT_EQ(on_queue->counters.urgent_cleared.get(), 1u);
}

// IPv4 option lists Linux takes (ip_options_compile: END ends the list and
// what follows is ignored, NOP is one byte, any other option has a length)
// and two it refuses, in a UDP datagram and in a TCP segment with data, each
// with a rule's text and without: the ones taken are read like any packet
// (the datagram dropped, the segment cut, the clean ones passed as they
// came); the refused ones are dropped unread, as their receiver drops them.
std::string with_ipv4_options(std::string pkt, const std::string& options) {
  pkt.insert(20, options);
  pkt[0] = static_cast<char>(0x40 | ((20 + options.size()) / 4));
  pkt[2] = static_cast<char>(pkt.size() >> 8);
  pkt[3] = static_cast<char>(pkt.size() & 0xff);
  pkt[10] = pkt[11] = '\0';
  const std::uint16_t sum =
      static_cast<std::uint16_t>(~fold(sum16(pkt.substr(0, 20 + options.size()))));
  pkt[10] = static_cast<char>(sum >> 8);
  pkt[11] = static_cast<char>(sum & 0xff);
  return pkt;
}

struct options_case {
  const char* why;
  std::string options;
  bool taken;  // by a Linux receiver
};

const options_case ipv4_option_lists[] = {
    {"END then padding", std::string(4, '\0'), true},
    {"NOP, END, padding", std::string("\x01\0\0\0", 4), true},
    {"router alert, END, padding", std::string("\x94\x04\0\0\0\0\0\0", 8), true},
    {"forty bytes of END", std::string(40, '\0'), true},
    {"record route with one slot, END", std::string("\x07\x07\x04\0\0\0\0\0", 8), true},
    {"record route, END, padding", std::string("\x07\x07\x04\0\0\0\0\0\0\0\0\0", 12), true},
    // libtins takes 0x81 (copied, number 1) for a one-byte option.
    {"unknown copied option, skipped by its length", std::string("\x81\x04\0\0", 4), true},
    {"NOPs only", std::string("\x01\x01\x01\x01", 4), true},
    {"loose source route", std::string("\x83\x07\x04\x7f\0\0\x01\0", 8), false},
    {"length past the header", std::string("\x94\x08\0\0", 4), false},
};

TEST_F(RuleFixture, Ipv4OptionListsAreReadAsTheReceiverReadsThem) {
  std::uint16_t port = 41000;  // a connection of its own for each case
  for (const options_case& c : ipv4_option_lists) {
    for (const bool hit : {true, false}) {
      SCOPED_TRACE(std::string(c.why) + (hit ? ", with a rule's text" : ", clean"));
      const std::string data = hit ? "a secret here" : "harmless";
      const std::uint64_t dropped_before = on_queue->counters.ip_option_dropped.get();
      // A datagram: dropped when it matches.
      const judged d = judge(*q, with_ipv4_options(udp4(data), c.options));
      ASSERT_EQ(d.rc, MNL_CB_OK);
      EXPECT_EQ(d.answer->verdict,
                static_cast<std::uint32_t>(c.taken && !hit ? NF_ACCEPT : NF_DROP));
      EXPECT_FALSE(d.answer->packet.has_value());

      // A segment: cut when it matches, the cut carrying the options it came with.
      conversation t{false, 1000, 2000, port++};
      std::vector<std::string> handshake = t.handshake();
      for (std::string& h : handshake) h = with_ipv4_options(h, c.options);
      std::vector<std::uint32_t> verdicts;
      for (const std::string& h : handshake) verdicts.push_back(judge(*q, h).answer->verdict);
      const std::string segment =
          with_ipv4_options(t.segment(true, Tins::TCP::PSH | Tins::TCP::ACK, data), c.options);
      const judged s = judge(*q, segment);
      ASSERT_EQ(s.rc, MNL_CB_OK);
      if (!c.taken) {
        EXPECT_EQ(s.answer->verdict, static_cast<std::uint32_t>(NF_DROP));
        EXPECT_EQ(verdicts, std::vector<std::uint32_t>(3, NF_DROP));
        EXPECT_EQ(on_queue->counters.ip_option_dropped.get(), dropped_before + 5);
        continue;
      }
      EXPECT_EQ(verdicts, std::vector<std::uint32_t>(3, NF_ACCEPT));
      EXPECT_EQ(s.answer->verdict, static_cast<std::uint32_t>(NF_ACCEPT));
      if (!hit) {
        EXPECT_FALSE(s.answer->packet.has_value());
        continue;
      }
      ASSERT_TRUE(s.answer->packet.has_value());
      const std::string& out = *s.answer->packet;
      const std::size_t ip_header = 20 + c.options.size();
      ASSERT_EQ(out.size(), ip_header + 20) << "headers only";
      expect_consistent_tcp_packet(out, 20);
      EXPECT_EQ(out.substr(0, 1), segment.substr(0, 1)) << "header length";
      EXPECT_EQ(out.substr(4, 6), segment.substr(4, 6)) << "id, flags, TTL, protocol";
      EXPECT_EQ(out.substr(12, ip_header - 12), segment.substr(12, ip_header - 12))
          << "addresses and options";
      EXPECT_EQ(static_cast<std::uint8_t>(out[ip_header + 13]),
                Tins::TCP::FIN | Tins::TCP::ACK | Tins::TCP::PSH);
    }
  }
  EXPECT_EQ(on_queue->counters.malformed_packets.get(), 0u);
}

// What libtins reads otherwise than the receiver (an IPv6 authentication
// header, whose length counts 4-byte units: libtins skips it in 8-byte
// ones and takes bytes of the payload for a header) is dropped when the
// receiver would find a TCP or UDP payload behind it.
TEST_F(RuleFixture, PayloadBehindHeadersReadOtherwiseIsDropped) {
  const auto behind_ah = [](std::string pkt) {
    // next header, length 4 (24 bytes), reserved, SPI 1, sequence 1, a 12-byte ICV
    std::string ah = std::string{pkt[6], 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1} + std::string(12, '\x5a');
    pkt.insert(40, ah);
    pkt[6] = 51;
    pkt[4] = static_cast<char>((pkt.size() - 40) >> 8);
    pkt[5] = static_cast<char>((pkt.size() - 40) & 0xff);
    return pkt;
  };
  conversation t{true, 1000, 2000};
  t.handshake();
  const std::string unreached =
      "TCP or UDP payload behind headers the filter does not read as "
      "its receiver does, dropped";
  const struct {
    const char* why;
    std::string packet;
    std::uint32_t verdict;
    std::string warning;
  } cases[] = {
      // libtins finds a UDP header in the AH's bytes.
      {"datagram", behind_ah(udp6("harmless, long enough to be misread")), NF_DROP, unreached},
      // libtins finds a TCP header it cannot read.
      {"segment with data",
       behind_ah(t.segment(true, Tins::TCP::PSH | Tins::TCP::ACK, "harmless, long enough")),
       NF_DROP, "unreadable TCP segment with data dropped: Malformed packet"},
      {"segment without data", behind_ah(t.segment(true, Tins::TCP::ACK)), NF_ACCEPT, ""},
      {"datagram without payload", behind_ah(udp6("")), NF_ACCEPT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    next_warning_window();
    testing::internal::CaptureStderr();
    const judged j = judge(*q, c.packet);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(j.rc, MNL_CB_OK);
    EXPECT_EQ(j.answer->verdict, c.verdict);
    if (!c.warning.empty()) {
      EXPECT_EQ(err, warning_prefix + c.warning + "\n");
    }
  }
  EXPECT_EQ(on_queue->counters.unreached_payload_dropped.get(), 1u);
  EXPECT_EQ(on_queue->counters.unparsed_payload_dropped.get(), 1u);
}

namespace {

// One batch mixing every kind of verdict: each packet gets its own message,
// in the order received, with its own id, verdict, mark and (when rewritten)
// packet. (How an endpoint sends a batch's verdicts: queue_endpoint_test.)
TEST_F(RuleFixture, BatchGivesEachPacketItsOwnVerdict) {
  conversation c{false, 1000, 5000};
  std::vector<std::string> packets = c.handshake();
  packets.push_back(udp4("hello"));
  packets.push_back(udp4("a secret datagram"));
  packets.push_back(c.segment(true, Tins::TCP::PSH | Tins::TCP::ACK, "my secret"));
  packets.push_back(c.segment(true, Tins::TCP::PSH | Tins::TCP::ACK, "more after the cut"));
  Tins::IP syn_ip("127.0.0.2", "127.0.0.1");
  Tins::TCP syn(8080, 41000);
  syn.flags(Tins::TCP::SYN);
  syn.mss(65495);
  syn_ip /= syn;
  packets.push_back(bytes_of(syn_ip));
  packets.push_back(udp4("bye"));
  struct expected {
    const char* why;
    std::uint32_t verdict;
    std::optional<std::size_t> packet_size;  // set: rewritten, with this many bytes
  };
  const expected want[] = {
      {"SYN", NF_ACCEPT, std::nullopt},
      {"SYN-ACK", NF_ACCEPT, std::nullopt},
      {"ACK", NF_ACCEPT, std::nullopt},
      {"datagram that passes", NF_ACCEPT, std::nullopt},
      {"datagram that matches", NF_DROP, std::nullopt},
      {"segment that matches: cut to a FIN|ACK", NF_ACCEPT, 40},
      {"later data of the cut connection", NF_DROP, std::nullopt},
      {"SYN with its MSS lowered", NF_ACCEPT, packets[7].size()},
      {"datagram that passes", NF_ACCEPT, std::nullopt},
  };
  ASSERT_EQ(packets.size(), std::size(want));

  q->begin_batch();
  std::uint32_t id = 100;
  std::size_t datagram_bytes = 0;
  for (const std::string& p : packets) {
    const auto msg = packet_message(1000, id++, p);
    ASSERT_TRUE(q->handle(msg.header()));
    if (p == packets[3] || p == packets[4] || p == packets[8])
      datagram_bytes += msg.header()->nlmsg_len;
  }
  // The datagrams' messages, which decide nothing about who sends the
  // batch's verdicts; the next batch counts its own.
  EXPECT_EQ(q->batch_datagram_bytes(), datagram_bytes);
  q->begin_batch();
  EXPECT_EQ(q->batch_datagram_bytes(), 0u);
  const std::vector<verdict_message>& sent = on_queue->sent.out;
  ASSERT_EQ(sent.size(), std::size(want));
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(want[i].why);
    EXPECT_EQ(sent[i].packet_id, 100 + i);
    EXPECT_EQ(sent[i].queue, 1000);
    EXPECT_EQ(sent[i].verdict, want[i].verdict);
    EXPECT_EQ(sent[i].mark, 42u);
    EXPECT_EQ(sent[i].packet.has_value(), want[i].packet_size.has_value());
    if (sent[i].packet && want[i].packet_size) {
      EXPECT_EQ(sent[i].packet->size(), *want[i].packet_size);
    }
  }
}

}  // namespace
