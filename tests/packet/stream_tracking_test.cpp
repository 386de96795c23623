// SPDX-License-Identifier: GPL-2.0-or-later
// TCP stream tracking through the packet handler. Whole connections are
// crafted segment by segment with libtins and fed to build_verdict of a
// handler without a queue; the tests check the verdicts, the records the matcher was handed, the
// "[+]" and "BLOCKED" lines, and the stream matchers left in the queue context.
//
// The handler is given a matcher that records each record it is handed and
// then runs the filter's own matcher, so the tests see exactly which bytes the
// follower delivered for which direction and connection.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

#include "matching/hyperscan_matcher.hpp"
#include "packet/packet_handler.hpp"
#include "packet/normalise/segment_rewrite.hpp"
#include "packet/ground/packet_layers.hpp"
#include "rules/active_rules.hpp"
#include "support/nl_messages.hpp"
#include "support/packets.hpp"
#include "support/rule_tokens.hpp"

namespace {

namespace nl_messages = nfq::test::nl_messages;
using nfq::direction;

// The matcher's key of "<client>:<port> - <server>:<port>".
nfq::flow_key key_from_id(const std::string& id) {
  const std::size_t dash = id.find(" - ");
  bool ipv6 = false;
  const auto side = [&ipv6](const std::string& text, std::array<std::uint8_t, 16>& addr,
                            std::uint16_t& port) {
    const std::size_t colon = text.rfind(':');
    const std::string address = text.substr(0, colon);
    ipv6 = address.find(':') != std::string::npos;
    EXPECT_EQ(inet_pton(ipv6 ? AF_INET6 : AF_INET, address.c_str(), addr.data()), 1) << text;
    port = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
  };
  nfq::flow_key::address client{}, server{};
  std::uint16_t client_port = 0, server_port = 0;
  side(id.substr(0, dash), client, client_port);
  side(id.substr(dash + 3), server, server_port);
  return nfq::flow_key::between(client, client_port, server, server_port, ipv6);
}

struct seen_record {
  bool from_client;
  std::string stream_id;
  std::string payload;
};
std::vector<seen_record> seen;

// Records what it is handed, then lets the filter's matcher decide.
class recording_matcher final : public nfq::matcher {
 public:
  explicit recording_matcher(const nfq::active_rules& rules) : real_(rules) {}
  bool match(nfq::payload_record& record) override {
    seen.push_back({record.direction == direction::client, nfq::stream_identifier(record.stream),
                    std::string(record.payload)});
    return real_.match(record);
  }
  void forget(const nfq::flow_key& stream) override { real_.forget(stream); }
  void forget(const nfq::flow_key& stream, nfq::stream_slot& slot) override {
    real_.forget(stream, slot);
  }
  void add_slots(const void* owner, slot_walk walk) override {
    real_.add_slots(owner, std::move(walk));
  }
  void remove_slots(const void* owner) override { real_.remove_slots(owner); }
  const nfq::hyperscan_matcher& real() const { return real_; }

 private:
  nfq::hyperscan_matcher real_;
};

// A rule token: '1' (case-sensitive), 'C'/'S', then the pattern in hex.
std::string token(char d, std::string_view pattern) { return nfq::test::rule_token(d, pattern); }

// An IPv4 segment with a timestamp option of TSval `tsval` added (none: as it is).
std::string with_ts(const std::string& packet, std::optional<std::uint32_t> tsval) {
  if (!tsval) return packet;
  Tins::IP ip(reinterpret_cast<const std::uint8_t*>(packet.data()),
              static_cast<std::uint32_t>(packet.size()));
  ip.rfind_pdu<Tins::TCP>().timestamp(*tsval, 0);
  const Tins::PDU::serialization_type bytes = ip.serialize();
  return std::string(bytes.begin(), bytes.end());
}

constexpr std::uint16_t SYN = Tins::TCP::SYN;
constexpr std::uint16_t ACK = Tins::TCP::ACK;
constexpr std::uint16_t FIN = Tins::TCP::FIN;
constexpr std::uint16_t RST = Tins::TCP::RST;
constexpr std::uint16_t PSH = Tins::TCP::PSH;
constexpr std::uint16_t ECE = Tins::TCP::ECE;
constexpr std::uint16_t CWR = Tins::TCP::CWR;

// One TCP connection's segments. Both initial sequence numbers lie just below
// 2^32, so the first bytes of data of either side cross the wrap.
struct tcp_conn {
  std::string client = "192.0.2.10";
  std::string server = "198.51.100.5";
  std::uint16_t cport = 51000;
  std::uint16_t sport = 443;
  bool v6 = false;
  std::uint32_t client_isn = 0xfffffff8;
  std::uint32_t server_isn = 0xfffffffc;
  std::uint32_t c_next = client_isn + 1;  // next sequence number of each side
  std::uint32_t s_next = server_isn + 1;
  std::uint16_t window = 32678;  // what both ends advertise (libtins' default)

  std::string id() const {
    return client + ":" + std::to_string(cport) + " - " + server + ":" + std::to_string(sport);
  }

  std::string packet(bool from_client, std::uint32_t seq, std::uint32_t ack, std::uint16_t flags,
                     std::string_view data) const {
    Tins::TCP tcp(from_client ? sport : cport, from_client ? cport : sport);
    tcp.seq(seq);
    tcp.ack_seq(ack);
    tcp.flags(flags);
    tcp.window(window);
    const std::string& src = from_client ? client : server;
    const std::string& dst = from_client ? server : client;
    Tins::PDU::serialization_type bytes;
    if (v6) {
      Tins::IPv6 ip = Tins::IPv6(dst, src) / tcp;
      if (!data.empty()) ip /= Tins::RawPDU(std::string(data));
      bytes = ip.serialize();
    } else {
      Tins::IP ip = Tins::IP(dst, src) / tcp;
      if (!data.empty()) ip /= Tins::RawPDU(std::string(data));
      bytes = ip.serialize();
    }
    return std::string(bytes.begin(), bytes.end());
  }

  std::string syn(std::uint16_t flags = SYN) const {
    return packet(true, client_isn, 0, flags, "");
  }
  std::string syn_ack(std::uint16_t flags = SYN | ACK) const {
    return packet(false, server_isn, client_isn + 1, flags, "");
  }
  std::string ack() const { return packet(true, client_isn + 1, server_isn + 1, ACK, ""); }

  // In-order data, advancing the sender's sequence number.
  std::string client_data(std::string_view data, std::uint16_t flags = PSH | ACK) {
    const std::string out = packet(true, c_next, s_next, flags, data);
    c_next += static_cast<std::uint32_t>(data.size()) + ((flags & FIN) ? 1 : 0);
    return out;
  }
  std::string server_data(std::string_view data, std::uint16_t flags = PSH | ACK) {
    const std::string out = packet(false, s_next, c_next, flags, data);
    s_next += static_cast<std::uint32_t>(data.size()) + ((flags & FIN) ? 1 : 0);
    return out;
  }
  // Client data at `offset` bytes into the client's stream, out of order or
  // retransmitted; the sequence number kept for in-order data stays.
  std::string client_data_at(std::uint32_t offset, std::string_view data) const {
    return packet(true, client_isn + 1 + offset, s_next, PSH | ACK, data);
  }
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

class StreamTracking : public testing::Test {
 protected:
  nfq::active_rules active{std::make_shared<const nfq::rule_set>(false)};
  recording_matcher matcher{active};
  nfq::test::sent_packets cuts_sent;
  nfq::test::nl_messages::verdict_log verdicts;
  nfq::queue_counters counters;
  nfq::packet_handler q{verdicts, matcher, counters, nfq::test::sending_to(cuts_sent)};

  void SetUp() override { seen.clear(); }

  void rules(const std::vector<std::string>& tokens, bool stream) {
    active.publish(std::make_shared<const nfq::rule_set>(tokens, stream));
  }

  // What the handler wrote to standard output since the last call, as lines.
  std::vector<std::string> stdout_lines() {
    std::vector<std::string> out = lines_of(written);
    written.clear();
    return out;
  }

  // Runs one packet through the handler, collecting its standard output
  // (only there, so that test failures still reach the terminal).
  // `skb_info` is what the kernel says of the packet (NFQA_SKB_INFO).
  nl_messages::verdict_message feed(const std::string& packet, std::uint32_t skb_info = 0) {
    testing::internal::CaptureStdout();
    const nl_messages::judged result = nl_messages::judge(
        *target,
        nl_messages::packet_message(1000, ++packet_id, packet, true, std::nullopt, skb_info));
    written += testing::internal::GetCapturedStdout();
    EXPECT_EQ(result.rc, MNL_CB_OK);
    if (!result.answer) return {};
    EXPECT_EQ(result.answer->packet_id, packet_id);
    EXPECT_EQ(result.answer->mark, nfq::CONNTRACK_MARK);
    return *result.answer;
  }

  void handshake(const tcp_conn& c) {
    for (const std::string& p : {c.syn(), c.syn_ack(), c.ack()}) expect_passed(feed(p));
  }

  // A followed connection from client port `cport`, with "evil" rules in both
  // directions (stream mode) and a matcher open in each after one exchange.
  tcp_conn inspected_connection(std::uint16_t cport, std::uint16_t window = 32678) {
    rules({token('C', "evil"), token('S', "evil")}, true);
    tcp_conn c;
    c.cport = cport;
    c.window = window;
    handshake(c);
    expect_passed(feed(c.client_data("request")));
    expect_passed(feed(c.server_data("reply")));
    return c;
  }

  bool has_matchers(const std::string& id) const {
    return matcher.real().has_stream(direction::client, key_from_id(id)) ||
           matcher.real().has_stream(direction::server, key_from_id(id));
  }

  static void expect_passed(const nl_messages::verdict_message& v) {
    EXPECT_EQ(v.verdict, static_cast<std::uint32_t>(NF_ACCEPT));
    EXPECT_FALSE(v.packet.has_value()) << "packet rewritten";
  }

  static void expect_dropped(const nl_messages::verdict_message& v) {
    EXPECT_EQ(v.verdict, static_cast<std::uint32_t>(NF_DROP));
    EXPECT_FALSE(v.packet.has_value()) << "packet rewritten";
  }

  // The verdict accepts `original` rewritten into a payload-less FIN|ACK
  // segment at `fin_seq` (by default its own sequence number), with
  // everything else as received and lengths and checksums written anew.
  static void expect_fin_ack(const nl_messages::verdict_message& v, const std::string& original,
                             bool v6 = false, std::optional<std::uint32_t> fin_seq = std::nullopt) {
    EXPECT_EQ(v.verdict, static_cast<std::uint32_t>(NF_ACCEPT));
    ASSERT_TRUE(v.packet.has_value()) << "segment not rewritten";
    const auto* in = reinterpret_cast<const std::uint8_t*>(original.data());
    const auto* out = reinterpret_cast<const std::uint8_t*>(v.packet->data());
    const auto size = static_cast<std::uint32_t>(v.packet->size());
    std::unique_ptr<Tins::PDU> before, after;
    if (v6) {
      before = std::make_unique<Tins::IPv6>(in, static_cast<std::uint32_t>(original.size()));
      after = std::make_unique<Tins::IPv6>(out, size);
    } else {
      before = std::make_unique<Tins::IP>(in, static_cast<std::uint32_t>(original.size()));
      after = std::make_unique<Tins::IP>(out, size);
    }
    const auto& was = before->rfind_pdu<Tins::TCP>();
    const auto& now = after->rfind_pdu<Tins::TCP>();
    EXPECT_EQ(now.flags(), (was.flags() | FIN | ACK) & ~SYN);
    EXPECT_EQ(now.seq(), fin_seq.value_or(was.seq()));
    EXPECT_EQ(now.ack_seq(), was.ack_seq());
    EXPECT_EQ(now.window(), was.window());
    EXPECT_EQ(now.sport(), was.sport());
    EXPECT_EQ(now.dport(), was.dport());
    EXPECT_EQ(now.inner_pdu(), nullptr) << "payload left in the rewritten segment";
    EXPECT_EQ(size, (v6 ? 40U : 20U) + now.header_size());
    // libtins computes lengths and checksums when serialising: a packet that
    // serialises back to its own bytes carries correct ones.
    const Tins::PDU::serialization_type again = after->serialize();
    EXPECT_EQ(std::string(again.begin(), again.end()), *v.packet);
  }

  // The verdict accepts `original` with its data made `data` (the bytes that
  // passed first, less those from before what the filter holds: `left_out`
  // of them, the sequence number moved past them by `seq_moved`), everything
  // else as received and lengths and checksums right.
  static void expect_rewritten(const nl_messages::verdict_message& v, const std::string& original,
                               std::string_view data, std::uint32_t left_out = 0,
                               std::uint32_t seq_moved = 0) {
    EXPECT_EQ(v.verdict, static_cast<std::uint32_t>(NF_ACCEPT));
    ASSERT_TRUE(v.packet.has_value()) << "segment not rewritten";
    ASSERT_EQ(v.packet->size(), original.size() - left_out);
    const auto* out = reinterpret_cast<const std::uint8_t*>(v.packet->data());
    Tins::IP after(out, static_cast<std::uint32_t>(v.packet->size()));
    const auto* raw = after.find_pdu<Tins::RawPDU>();
    EXPECT_EQ(
        raw == nullptr ? std::string() : std::string(raw->payload().begin(), raw->payload().end()),
        data);
    const std::size_t headers = v.packet->size() - data.size();
    if (left_out == 0) {
      EXPECT_EQ(v.packet->substr(0, headers - 20 + 16), original.substr(0, headers - 20 + 16))
          << "headers before the checksum changed";
    }
    Tins::IP before(reinterpret_cast<const std::uint8_t*>(original.data()),
                    static_cast<std::uint32_t>(original.size()));
    const auto& was = before.rfind_pdu<Tins::TCP>();
    const auto& now = after.rfind_pdu<Tins::TCP>();
    EXPECT_EQ(now.seq(), was.seq() + seq_moved);
    EXPECT_EQ(now.ack_seq(), was.ack_seq());
    EXPECT_EQ(now.flags(), was.flags());
    const Tins::PDU::serialization_type again = after.serialize();  // with the checksum computed
    EXPECT_EQ(std::string(again.begin(), again.end()), *v.packet);
  }

  // The idle hook, whose time-outs may write lines.
  void idle() {
    testing::internal::CaptureStdout();
    target->idle();
    written += testing::internal::GetCapturedStdout();
  }

  // Switches `feed` to a handler that picks up connections it does not
  // follow (TCP_PICKUP=1).
  void allow_pickups() {
    nfq::tcp_tracker::limits l = nfq::tcp_tracker::DEFAULT_LIMITS;
    l.pickup = true;
    use_limits(l);
  }

  // Switches `feed` to a handler with other TCP limits.
  void use_limits(const nfq::tcp_tracker::limits& l) {
    nfq::packet_handler::settings s;
    s.tcp = l;
    s.sender = &cuts_sent;
    limited = std::make_unique<nfq::packet_handler>(verdicts, matcher, counters, s);
    target = limited.get();
  }

  std::uint32_t packet_id = 0;
  std::string written;
  std::unique_ptr<nfq::packet_handler> limited;
  nfq::packet_handler* target = &q;
};

TEST_F(StreamTracking, FollowsConnectionAndBlocksClientDataMatchingCRule) {
  const std::string evil = token('C', "evil");
  rules({evil}, false);
  tcp_conn c;
  handshake(c);
  EXPECT_EQ(stdout_lines(),
            std::vector<std::string>{"[+] New connection 192.0.2.10:51000 - 198.51.100.5:443"});
  EXPECT_TRUE(seen.empty()) << "handshake segments carry no data";

  // Server data: direction S, which has no rule here.
  expect_passed(feed(c.server_data("evil reply")));
  // Client data crossing the sequence wrap, matching the C rule.
  const std::string bad = c.client_data("an evil word");
  expect_fin_ack(feed(bad), bad);

  ASSERT_EQ(seen.size(), 2U);
  EXPECT_FALSE(seen[0].from_client);
  EXPECT_EQ(seen[0].stream_id, c.id());
  EXPECT_EQ(seen[0].payload, "evil reply");
  EXPECT_TRUE(seen[1].from_client);
  EXPECT_EQ(seen[1].stream_id, c.id());
  EXPECT_EQ(seen[1].payload, "an evil word");
  EXPECT_EQ(stdout_lines(), std::vector<std::string>{"BLOCKED " + evil});
}

TEST_F(StreamTracking, ServerDataBlockCleansBothMatchersAndEndsInspection) {
  const std::string secret = token('S', "secret");
  rules({token('C', "never"), secret}, true);
  tcp_conn c;
  handshake(c);
  expect_passed(feed(c.client_data("hello")));
  expect_passed(feed(c.server_data("hi")));
  // Accepted data leaves the matchers open for the rest of the connection.
  EXPECT_EQ(
      static_cast<unsigned>(matcher.real().has_stream(direction::client, key_from_id(c.id()))), 1U);
  EXPECT_EQ(
      static_cast<unsigned>(matcher.real().has_stream(direction::server, key_from_id(c.id()))), 1U);

  const std::string bad = c.server_data("top secret");
  expect_fin_ack(feed(bad), bad);
  ASSERT_EQ(seen.size(), 3U);
  EXPECT_FALSE(seen[2].from_client);
  EXPECT_FALSE(has_matchers(c.id()));

  // Nothing of either direction is matched again: a cut connection carries
  // no more data.
  expect_dropped(feed(c.client_data("never")));
  expect_dropped(feed(c.server_data("secret again")));
  // Segments without data still pass, so that both ends can close.
  expect_passed(feed(c.client_data("", ACK)));
  EXPECT_EQ(seen.size(), 3U);
  EXPECT_FALSE(has_matchers(c.id()));
  EXPECT_EQ(stdout_lines(),
            (std::vector<std::string>{"[+] New connection " + c.id(), "BLOCKED " + secret}));
}

// An alert-only rule's match passes with its ALERT and alert log lines, in
// order after the connection's line; the connection is still followed and
// matched, so a blocking rule later in it cuts.
TEST_F(StreamTracking, AlertOnlyRulePassesItsDataAndTheConnectionStaysMatched) {
  const std::string probe = nfq::test::alert_token('C', "probe", 1001), evil = token('C', "evil");
  rules({probe, evil}, true);
  tcp_conn c;
  handshake(c);
  testing::internal::CaptureStderr();
  expect_passed(feed(c.client_data("GET /probe")));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[info] [alert] " + probe + " tcp " + c.id() + "\n");
  expect_passed(feed(c.client_data(" probe again")));  // once per connection and direction
  const std::string bad = c.client_data("evil");
  expect_fin_ack(feed(bad), bad);
  EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"[+] New connection " + c.id(),
                                                      "ALERT " + probe, "BLOCKED " + evil}));
  EXPECT_EQ(counters.alerts.get(), 1U);
}

class SplitPattern : public StreamTracking, public testing::WithParamInterface<bool> {};

TEST_P(SplitPattern, MatchesAcrossSegmentsInStreamModeOnly) {
  const bool stream = GetParam();
  const std::string evil = token('C', "evil");
  rules({evil}, stream);
  tcp_conn c;
  handshake(c);
  expect_passed(feed(c.client_data("xx ev")));
  const std::string second = c.client_data("il yy");
  const nl_messages::verdict_message v = feed(second);
  if (stream) {
    expect_fin_ack(v, second);
    EXPECT_EQ(stdout_lines(),
              (std::vector<std::string>{"[+] New connection " + c.id(), "BLOCKED " + evil}));
  } else {
    expect_passed(v);
    EXPECT_EQ(stdout_lines(), std::vector<std::string>{"[+] New connection " + c.id()});
  }
  // Neither mode matches a pattern split between the two directions.
  tcp_conn other = inspected_connection(50001);
  expect_passed(feed(other.client_data("xx ev")));
  expect_passed(feed(other.server_data("il")));
}

INSTANTIATE_TEST_SUITE_P(Modes, SplitPattern, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "stream" : "block";
                         });

// Segment 2 arrives before segment 1. The follower holds segment 2 back and
// delivers both when segment 1 fills the gap; the matcher must see them then,
// and segment 1, which completes the in-order data, is the one rewritten.
TEST_F(StreamTracking, ReorderedSegmentsAreMatchedWhenTheGapFills) {
  struct row {
    const char* why;
    bool stream;
    std::string first, second;
  };
  const row rows[] = {
      // The pattern spans the two segments.
      {"spanning, stream mode", true, "head ev", "il tail"},
      // The follower hands both segments over in one delivery, so even block
      // mode sees the pattern whole.
      {"spanning, block mode", false, "head ev", "il tail"},
      // Accepted unscanned while out of order; scanned once in order.
      {"entirely in the early segment, stream mode", true, "head ", "evil"},
      {"entirely in the early segment, block mode", false, "head ", "evil"},
  };
  std::uint16_t cport = 52000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    seen.clear();
    rules({token('C', "evil")}, r.stream);
    tcp_conn c;
    c.cport = cport++;
    handshake(c);
    expect_passed(feed(c.client_data_at(static_cast<std::uint32_t>(r.first.size()), r.second)));
    EXPECT_TRUE(seen.empty()) << "out-of-order data reached the matcher";
    const std::string first = c.client_data(r.first);
    expect_fin_ack(feed(first), first);
    ASSERT_EQ(seen.size(), 1U);
    EXPECT_EQ(seen[0].payload, r.first + r.second);
    EXPECT_FALSE(has_matchers(c.id()));
  }
}

// A retransmission that overlaps data already delivered must feed only its
// new bytes to the stream matcher: the matcher then sees what the receiver
// reassembles.
TEST_F(StreamTracking, OverlappingRetransmissionFeedsOnlyNewBytes) {
  struct row {
    const char* why;
    bool stream;
    const char* pattern;
    std::uint32_t offset;  // of the retransmission, into the stream
    const char* retransmitted;
    const char* delivered;  // new bytes handed to the matcher; "" for none
    bool blocked;
  };
  const row rows[] = {
      // Fed twice, "ab" would make "xababzz" and a false match.
      {"false match if fed twice", true, "abab", 1, "abzz", "zz", false},
      // Fed twice, "xababq" would hide the real "xabq".
      {"missed match if fed twice", true, "xabq", 1, "abq", "q", true},
      // A pure duplicate carries nothing new: no delivery at all.
      {"pure duplicate", true, "xabxab", 0, "xab", "", false},
      // Nor an empty one: a rule that matches only empty input must not
      // block a harmless retransmission.
      {"pure duplicate, rule matching empty input", false, "^$", 0, "xab", "", false},
  };
  std::uint16_t cport = 53000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    seen.clear();
    rules({token('C', r.pattern)}, r.stream);
    tcp_conn c;
    c.cport = cport++;
    handshake(c);
    expect_passed(feed(c.client_data("xab")));
    const std::string again = c.client_data_at(r.offset, r.retransmitted);
    const nl_messages::verdict_message v = feed(again);
    if (r.blocked) {
      expect_fin_ack(v, again, false, c.c_next);  // where the receiver stands, past "xab"
    } else {
      expect_passed(v);
    }
    const std::string delivered = r.delivered;
    ASSERT_EQ(seen.size(), delivered.empty() ? 1U : 2U);
    if (!delivered.empty()) {
      EXPECT_EQ(seen[1].payload, delivered);
    }
  }
}

// Every end of a followed connection writes one "[+] Connection closed: "
// line and closes its matchers, whichever side ends it and how.
TEST_F(StreamTracking, EachEndWritesOneClosedLineAndClosesMatchers) {
  struct step {
    bool from_client;
    std::uint16_t flags;
  };
  struct row {
    const char* why;
    bool block_first;  // the connection's data was blocked before the end
    std::vector<step> steps;
  };
  const row rows[] = {
      {"FIN from the client, then from the server",
       false,
       {{true, FIN | ACK}, {false, FIN | ACK}, {true, ACK}}},
      {"FIN from the server, then from the client",
       false,
       {{false, FIN | ACK}, {true, FIN | ACK}, {false, ACK}}},
      {"RST from the client", false, {{true, RST | ACK}}},
      {"RST from the server", false, {{false, RST}}},
      {"RST after a half close", false, {{true, FIN | ACK}, {false, RST}}},
      // A blocked connection is still followed until it ends.
      {"FIN both ways after a block", true, {{false, FIN | ACK}, {true, FIN | ACK}}},
  };
  // A RST ends the connection once nothing continued it for rst_settle seconds.
  nfq::tcp_tracker::limits settle_at_once = nfq::tcp_tracker::DEFAULT_LIMITS;
  settle_at_once.rst_settle = 0;
  use_limits(settle_at_once);
  std::uint16_t cport = 54000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    tcp_conn c = inspected_connection(cport++);
    EXPECT_EQ(
        static_cast<unsigned>(matcher.real().has_stream(direction::client, key_from_id(c.id()))) +
            static_cast<unsigned>(
                matcher.real().has_stream(direction::server, key_from_id(c.id()))),
        2U);
    if (r.block_first) {
      const std::string bad = c.client_data("evil");
      expect_fin_ack(feed(bad), bad);
    }
    stdout_lines();
    for (const step& s : r.steps) {
      expect_passed(feed(s.from_client ? c.client_data("", s.flags) : c.server_data("", s.flags)));
    }
    idle();
    EXPECT_EQ(stdout_lines(), std::vector<std::string>{"[+] Connection closed: " + c.id()});
    EXPECT_FALSE(has_matchers(c.id()));
    // The connection is forgotten. A late segment of a cut connection is
    // still dropped for a few seconds; any other is cut unmatched: what
    // came before cannot be matched with it.
    const std::size_t calls = seen.size();
    const std::string late_packet = c.client_data("evil late");
    const nl_messages::verdict_message late = feed(late_packet);
    if (r.block_first) {
      expect_dropped(late);
      EXPECT_EQ(seen.size(), calls);
      EXPECT_TRUE(stdout_lines().empty());
    } else {
      expect_fin_ack(late, late_packet);
      EXPECT_EQ(seen.size(), calls);
      EXPECT_TRUE(stdout_lines().empty());
    }
  }
  EXPECT_EQ(matcher.real().open_streams(direction::client), 0U);
  EXPECT_EQ(matcher.real().open_streams(direction::server), 0U);
}

// Out-of-order data beyond what the receiver can hold (its advertised window,
// at least 64 KiB; here libtins' default window without scaling) cannot be
// followed: the segment that goes over is dropped and the connection is cut,
// so that filling the gap delivers nothing. One-byte chunks count for more
// than their bytes (512 at this window).
TEST_F(StreamTracking, BufferOverflowCutsTheConnection) {
  std::uint16_t cport = 55000;
  for (const bool tiny : {true, false}) {
    SCOPED_TRACE(tiny ? "one-byte chunks" : "full segments");
    // The receiver's window holds all of it: the buffer's own limits cut.
    tcp_conn c = inspected_connection(cport++, 65535);
    stdout_lines();
    const std::uint32_t offset = c.c_next - (c.client_isn + 1);
    const std::string chunk = tiny ? "x" : std::string(1000, 'x');
    const std::uint32_t fits = tiny ? 512 : 65;  // chunks within the limit
    for (std::uint32_t i = 1; i <= fits; ++i) {
      expect_passed(feed(c.client_data_at(offset + 1 + (tiny ? 2 : 1000) * (i - 1), chunk)));
    }
    EXPECT_EQ(counters.buffer_overflow_cuts.get(), tiny ? 0U : 1U);
    expect_dropped(feed(c.client_data_at(offset + 1 + (tiny ? 2 : 1000) * fits, chunk)));
    EXPECT_EQ(counters.buffer_overflow_cuts.get(), tiny ? 1U : 2U);
    EXPECT_FALSE(has_matchers(c.id()));
    // The gap filled, and the server's data: all dropped, nothing matched.
    const std::size_t calls = seen.size();
    expect_dropped(feed(c.client_data_at(offset, "evil")));
    expect_dropped(feed(c.server_data("more")));
    expect_passed(feed(c.client_data("", ACK)));
    EXPECT_EQ(seen.size(), calls);
    EXPECT_TRUE(stdout_lines().empty());
  }
}

// With FAIL_OPEN a gap may be data the kernel passed uninspected, which the
// receiver took: held data then grows by what it took until its
// acknowledgement comes past the filter. The segment that would go over the
// limit is dropped instead of the connection cut; once the gap fills (or
// the acknowledgement takes the stream up past it), the stream goes on and
// the dropped segment, sent again, passes.
TEST_F(StreamTracking, FailOpenDropsDataPastTheHeldLimitInsteadOfCutting) {
  nfq::tcp_tracker::limits l = nfq::tcp_tracker::DEFAULT_LIMITS;
  l.fail_open = true;
  use_limits(l);
  tcp_conn c = inspected_connection(55050, 65535);
  const std::uint32_t offset = c.c_next - (c.client_isn + 1);
  const std::string chunk(1000, 'x');
  for (std::uint32_t i = 1; i <= 65; ++i) {  // 65,000 bytes held, within 64 KiB
    expect_passed(feed(c.client_data_at(offset + 1000 * i, chunk)));
  }
  const std::string over = c.client_data_at(offset + 1000 * 66, chunk);
  expect_dropped(feed(over));
  EXPECT_EQ(counters.fail_open_held_full_dropped.get(), 1U);
  EXPECT_EQ(counters.buffer_overflow_cuts.get(), 0U);
  expect_passed(feed(c.client_data_at(offset, chunk)));  // the gap
  EXPECT_EQ(seen.back().payload.size(), 66U * 1000);
  c.c_next += 66 * 1000;
  expect_passed(feed(c.server_data("", ACK)));  // the receiver has it all
  expect_passed(feed(over));
  EXPECT_EQ(seen.back().payload.size(), chunk.size());
  c.c_next += 1000;
  const std::string bad = c.client_data("evil");
  expect_fin_ack(feed(bad), bad);
}

// With window scaling, the limit follows the receiver's advertised window:
// 1 MiB of out-of-order data to a receiver that offers 2 MiB is followed and
// matched when the gap fills; past the window the connection is cut.
TEST_F(StreamTracking, BufferLimitFollowsTheReceiversWindow) {
  const std::string evil = token('C', "evil");
  rules({evil}, true);
  tcp_conn c;
  c.cport = 55100;
  const auto with_window = [](std::string packet, std::uint16_t window, int scale) {
    Tins::IP ip(reinterpret_cast<const std::uint8_t*>(packet.data()),
                static_cast<std::uint32_t>(packet.size()));
    auto& tcp = ip.rfind_pdu<Tins::TCP>();
    tcp.window(window);
    if (scale >= 0) tcp.winscale(static_cast<std::uint8_t>(scale));
    const Tins::PDU::serialization_type bytes = ip.serialize();
    return std::string(bytes.begin(), bytes.end());
  };
  expect_passed(feed(with_window(c.syn(), 65535, 7)));
  expect_passed(feed(with_window(c.syn_ack(), 65535, 6)));
  expect_passed(feed(c.ack()));
  // The server advertises 32768 << 6 = 2 MiB.
  expect_passed(feed(with_window(c.server_data("hello"), 32768, -1)));
  const std::string block(1400, 'x');
  std::uint32_t at = 4;
  for (; at < (1U << 20); at += 1400) expect_passed(feed(c.client_data_at(at, block)));
  seen.clear();
  const std::string fill = c.client_data_at(0, "evil");
  expect_fin_ack(feed(fill), fill);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].payload.size(), at);
  EXPECT_EQ(counters.buffer_overflow_cuts.get(), 0U);

  tcp_conn d = c;
  d.cport = 55101;
  expect_passed(feed(with_window(d.syn(), 65535, 7)));
  expect_passed(feed(with_window(d.syn_ack(), 65535, 6)));
  expect_passed(feed(d.ack()));
  expect_passed(feed(with_window(d.server_data("hello"), 32768, -1)));
  std::uint32_t sent = 0;
  for (at = 4; sent <= (2U << 20); at += 1400, sent += 1400) {
    const nl_messages::verdict_message v = feed(d.client_data_at(at, block));
    if (v.verdict == static_cast<std::uint32_t>(NF_DROP)) break;
  }
  EXPECT_GT(sent, (2U << 20) - 1400);  // cut only past the 2 MiB window
  EXPECT_EQ(counters.buffer_overflow_cuts.get(), 1U);
}

TEST_F(StreamTracking, ConnectionAfterACloseStartsFresh) {
  const std::string evil = token('C', "evil");
  rules({evil}, true);
  tcp_conn first;
  handshake(first);
  expect_passed(feed(first.client_data("xx ev")));
  expect_passed(feed(first.client_data("", FIN | ACK)));
  expect_passed(feed(first.server_data("", FIN | ACK)));

  // Same endpoints, new connection: its data continues nothing of the first.
  tcp_conn second;
  second.client_isn = 0x12345678;
  second.server_isn = 0x9abcdef0;
  second.c_next = second.client_isn + 1;
  second.s_next = second.server_isn + 1;
  handshake(second);
  expect_passed(feed(second.client_data("il")));
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[1].payload, "il");
  const std::string bad = second.client_data("evil");
  expect_fin_ack(feed(bad), bad);
  EXPECT_EQ(stdout_lines(), (std::vector<std::string>{
                                "[+] New connection " + first.id(),
                                "[+] Connection closed: " + first.id(),
                                "[+] New connection " + second.id(),
                                "BLOCKED " + evil,
                            }));
}

// A repeated SYN (retransmitted, or forged by a client in mid-connection)
// neither ends nor restarts the connection it names, so it cannot be used to
// throw the follower off the data that follows.
TEST_F(StreamTracking, RetransmittedSynKeepsTheConnection) {
  const std::string evil = token('C', "evil");
  rules({evil}, true);
  tcp_conn c;
  expect_passed(feed(c.syn()));
  expect_passed(feed(c.syn()));
  expect_passed(feed(c.syn_ack()));
  expect_passed(feed(c.ack()));
  expect_passed(feed(c.client_data("ev")));
  expect_passed(feed(c.syn()));      // a late duplicate after the data
  expect_passed(feed(c.syn_ack()));  // and the server's, sent again
  const std::string bad = c.client_data("il");
  expect_fin_ack(feed(bad), bad);
  EXPECT_EQ(stdout_lines(),
            (std::vector<std::string>{"[+] New connection " + c.id(), "BLOCKED " + evil}));
}
// An ECN client's SYN carries ECE and CWR; the connection is followed like
// any other, and the SYN itself passes as it came.
TEST_F(StreamTracking, EcnConnectionIsFollowed) {
  const std::string evil = token('C', "evil");
  rules({evil}, true);
  tcp_conn c;
  expect_passed(feed(c.syn(SYN | ECE | CWR)));
  expect_passed(feed(c.syn_ack(SYN | ACK | ECE)));
  expect_passed(feed(c.ack()));
  EXPECT_EQ(stdout_lines(), std::vector<std::string>{"[+] New connection " + c.id()});
  const std::string bad = c.client_data("an evil word", PSH | ACK | ECE);
  expect_fin_ack(feed(bad), bad);
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].payload, "an evil word");
}

TEST_F(StreamTracking, Ipv6ConnectionIdentifierAndBlock) {
  const std::string evil = token('C', "evil");
  rules({evil}, false);
  tcp_conn c;
  c.v6 = true;
  c.client = "::1";
  c.server = "::1";
  c.cport = 40000;
  c.sport = 80;
  handshake(c);
  EXPECT_EQ(stdout_lines(), std::vector<std::string>{"[+] New connection ::1:40000 - ::1:80"});
  expect_passed(feed(c.server_data("evil")));
  const std::string bad = c.client_data("evil");
  expect_fin_ack(feed(bad), bad, true);
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(seen[1].stream_id, "::1:40000 - ::1:80");
  EXPECT_EQ(stdout_lines(), std::vector<std::string>{"BLOCKED " + evil});

  tcp_conn other;
  other.v6 = true;
  other.client = "2001:db8::10";
  other.server = "2001:db8:0:0:1::5";
  handshake(other);
  EXPECT_EQ(stdout_lines(), std::vector<std::string>{
                                "[+] New connection 2001:db8::10:51000 - 2001:db8::1:0:0:5:443"});
}

// A connection first seen without its handshake (older than the filter) is
// picked up at its first data segment, announced (the endpoint with the
// lower port named as the server), and matched from the first byte seen in
// each direction. Who is the client is known only from a SYN and the SYN-ACK
// answering it: ports are the attacker's to choose, so until then every
// segment meets both rule sets, each reading on its own matcher stream.
// By default data of a connection the filter does not follow (its start not
// seen) is cut unmatched, and the cut entry drops what follows; the
// connections older than the filter that TCP_PICKUP=1 picks up are below.
TEST_F(StreamTracking, DataOfAConnectionNotFollowedIsCut) {
  rules({token('C', "evil")}, true);
  tcp_conn c;
  const std::string first = c.client_data("hello");
  expect_fin_ack(feed(first), first);
  expect_dropped(feed(c.client_data("more")));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(stdout_lines().empty());
  EXPECT_EQ(counters.unfollowed_cuts.get(), 1U);
  EXPECT_EQ(counters.midstream_pickups.get(), 0U);

  // With FAIL_OPEN the kernel may have passed its handshake uninspected:
  // such a connection is picked up.
  nfq::tcp_tracker::limits l = nfq::tcp_tracker::DEFAULT_LIMITS;
  l.fail_open = true;
  use_limits(l);
  tcp_conn other;
  other.cport = 41000;
  expect_passed(feed(other.client_data("hello")));
  EXPECT_EQ(counters.midstream_pickups.get(), 1U);
}

TEST_F(StreamTracking, ConnectionsSeenMidwayArePickedUp) {
  allow_pickups();
  const std::string evil_c = token('C', "evil");
  const std::string evil_s = token('S', "evil");
  rules({evil_c, evil_s}, true);
  struct row {
    const char* why;
    std::uint16_t cport, sport;
    bool client_first;     // the first data seen comes from the connection's client
    bool from_syn_ack;     // the SYN was missed, the rest of the handshake seen (data on it too)
    const char* id;        // as announced
    bool first_is_client;  // the direction the first data is named
  };
  const row rows[] = {
      {"client data first, server on the lower port", 51000, 443, true, false,
       "192.0.2.10:51000 - 198.51.100.5:443", true},
      {"server data first, server on the lower port", 51001, 443, false, false,
       "192.0.2.10:51001 - 198.51.100.5:443", false},
      // The client chose a port below the server's: its client rules still apply.
      {"client on the lower port", 22, 5000, true, false, "198.51.100.5:5000 - 192.0.2.10:22",
       false},
      // A SYN-ACK alone can be forged by an end that wants to be the server,
      // and the SYN it answers may have carried data: a pick-up like any other.
      {"SYN-ACK seen, SYN missed", 22, 5001, true, true, "198.51.100.5:5001 - 192.0.2.10:22",
       false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    seen.clear();
    tcp_conn c;
    c.cport = r.cport;
    c.sport = r.sport;
    if (r.from_syn_ack) {
      expect_passed(feed(c.syn_ack()));
      expect_passed(feed(c.ack()));
    }
    const std::string first = r.client_first ? c.client_data("an ev") : c.server_data("an ev");
    expect_passed(feed(first));
    EXPECT_EQ(stdout_lines(), std::vector<std::string>{std::string("[+] New connection ") + r.id});
    // Both readings of the first data, each from its own start.
    ASSERT_EQ(seen.size(), 2U);
    EXPECT_EQ(seen[0].from_client, r.first_is_client);
    EXPECT_EQ(seen[1].from_client, !r.first_is_client);
    EXPECT_EQ(seen[0].payload, "an ev");
    EXPECT_EQ(seen[1].payload, "an ev");
    EXPECT_EQ(seen[0].stream_id, r.id);
    const std::string other = r.client_first ? c.server_data("evil") : c.client_data("evil");
    expect_fin_ack(feed(other), other);
    const std::string more = r.client_first ? c.client_data("il") : c.server_data("il");
    expect_dropped(feed(more));
    // The first reading of the other end's data is the rule of its named role.
    EXPECT_EQ(seen[2].from_client, !r.first_is_client);
    EXPECT_EQ(stdout_lines(),
              std::vector<std::string>{"BLOCKED " + (r.first_is_client ? evil_s : evil_c)});
  }
  EXPECT_EQ(counters.midstream_pickups.get(), 4U);
}

// A picked-up stream starts where its receiver's acknowledgement says it
// stands, never where an unconfirmed segment claims: data far ahead (which
// the receiver drops) cannot make the real bytes at the true place look old.
// Until the receiver confirms, no more data of that end passes; the data the
// pick-up passed stays held where it lies, and other bytes for it cut.
TEST_F(StreamTracking, PickUpIsAnchoredWhereTheReceiverConfirms) {
  allow_pickups();
  const std::string evil = token('C', "evil");
  struct row {
    const char* why;
    std::uint32_t ahead;  // the first data seen lies this far past the true next byte
    const char* first;    // its bytes
    std::string then;     // sent at the true next byte once the server has spoken
  };
  const row rows[] = {
      // Other bytes for what the pick-up passed, not yet acknowledged, cut.
      {"the first data at the true place", 0, "xxxx", "yyyy"},
      // The receiver dropped it: the real bytes at the true place are matched.
      {"the first data 1 MiB ahead", 1u << 20, "xxxx", "evil"},
      // The receiver holds it: it is held and matched where it lies.
      {"the first data ahead, in the window", 100, "il!!", std::string(98, 'a') + "ev"},
  };
  std::uint16_t cport = 53000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    rules({evil}, true);
    tcp_conn c;
    c.cport = cport++;
    const std::uint32_t truth = c.c_next;
    expect_passed(feed(c.packet(true, truth + r.ahead, c.s_next, PSH | ACK, r.first)));
    // Nothing more of it passes before the server has said where it stands.
    expect_dropped(feed(c.packet(true, truth, c.s_next, PSH | ACK, "evil")));
    expect_passed(feed(c.packet(false, c.s_next, truth, ACK, "")));
    const std::string p = c.packet(true, truth, c.s_next, PSH | ACK, r.then);
    if (r.ahead == 0) {
      expect_dropped(feed(p));
    } else {
      expect_fin_ack(feed(p), p);
    }
    stdout_lines();
  }
  EXPECT_EQ(counters.midstream_unconfirmed_dropped.get(), 3U);
  EXPECT_EQ(counters.midstream_reanchored.get(), 2U);
  EXPECT_EQ(counters.inconsistent_data_cuts.get(), 1U);
}

// With one direction queued the receiver's confirmation never comes: the user
// may choose (TCP_PICKUP_CONFIRM_TIMEOUT) to follow such a stream from its
// first data after a while. By default it waits as long as it lives.
TEST_F(StreamTracking, UnconfirmedPickUpWaitsUnlessTheUserSetATimeOut) {
  const std::string evil = token('C', "evil");
  for (const std::uint32_t wait : {0U, 1U}) {
    SCOPED_TRACE(wait);
    nfq::tcp_tracker::limits l = nfq::tcp_tracker::DEFAULT_LIMITS;
    l.pickup_confirm_timeout = wait;
    l.pickup = true;
    use_limits(l);
    rules({evil}, true);
    tcp_conn c;
    c.cport = static_cast<std::uint16_t>(55000 + wait);
    expect_passed(feed(c.client_data("xx ev")));
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    const std::string p = c.client_data("il");
    if (wait == 0) {
      expect_dropped(feed(p));
    } else {
      expect_fin_ack(feed(p), p);
    }
    stdout_lines();
  }
  EXPECT_EQ(counters.midstream_confirm_timeouts.get(), 1U);
}

// Data a receiver discards is not taken for read: without ACK it is dropped.
TEST_F(StreamTracking, DataWithoutAckIsDropped) {
  const std::string evil = token('C', "evil");
  rules({evil}, true);
  tcp_conn c;
  handshake(c);
  const std::uint32_t seq = c.c_next;
  expect_dropped(feed(c.packet(true, seq, 0, PSH, "harmless")));
  const std::string bad = c.client_data("evil");
  expect_fin_ack(feed(bad), bad);
  EXPECT_EQ(counters.unacked_data_dropped.get(), 1U);
}

// A segment the kernel has not verified and whose checksum is wrong is
// discarded by its receiver: the filter drops it before it is followed, so
// that the same bytes sent again, right, are matched. A segment the kernel
// vouches for, or whose checksum it has still to compute, is not checked.
TEST_F(StreamTracking, WrongChecksumIsDroppedWhereTheReceiverVerifies) {
  const std::string evil = token('C', "evil");
  const auto corrupt = [](std::string packet, bool v6) {
    packet[(v6 ? 40 : 20) + 16] ^= 0x5a;
    return packet;
  };
  struct row {
    const char* why;
    bool v6;
    std::uint32_t skb_info;
    const char* clean;  // sent first with a wrong checksum, at the pattern's place
    bool clean_dropped;
  };
  const row rows[] = {
      {"unverified: dropped", false, NFQA_SKB_CSUM_NOTVERIFIED, "good", true},
      {"unverified, odd length: dropped", false, NFQA_SKB_CSUM_NOTVERIFIED, "goodgoodg", true},
      {"unverified, long: dropped", false, NFQA_SKB_CSUM_NOTVERIFIED,
       "a segment of more than thirty-two bytes, summed in four lanes", true},
      {"unverified, IPv6: dropped", true, NFQA_SKB_CSUM_NOTVERIFIED, "good", true},
      {"verified by the kernel: passes", false, 0, "good", false},
      {"checksum not computed yet: passes", false, NFQA_SKB_CSUMNOTREADY, "good", false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    rules({evil}, true);
    seen.clear();
    tcp_conn c;
    c.cport = static_cast<std::uint16_t>(51000 + (&r - rows));  // a connection of its own
    c.v6 = r.v6;
    if (r.v6) {
      c.client = "2001:db8::10";
      c.server = "2001:db8::5";
    }
    for (const std::string& p : {c.syn(), c.syn_ack(), c.ack()}) expect_passed(feed(p, r.skb_info));
    // Right checksums of odd and even lengths, short and long, pass.
    const std::string long_data(1001, 'L');
    expect_passed(feed(c.client_data("hello"), r.skb_info));
    expect_passed(feed(c.client_data("hi"), r.skb_info));
    expect_passed(feed(c.client_data(long_data), r.skb_info));
    const std::uint32_t at = c.c_next - c.client_isn - 1;
    const nl_messages::verdict_message v =
        feed(corrupt(c.client_data_at(at, r.clean), r.v6), r.skb_info);
    // A RST at the next sequence number with a wrong checksum ends nothing either.
    if (r.clean_dropped) {
      expect_dropped(v);
      expect_dropped(feed(corrupt(c.packet(true, c.c_next, c.s_next, RST, ""), r.v6), r.skb_info));
      const std::string bad = c.client_data("evil");
      expect_fin_ack(feed(bad, r.skb_info), bad, r.v6);
    } else {
      expect_passed(v);
      // The clean bytes passed: the pattern sent in their place leaves as them.
      const std::string again = c.client_data_at(at, "evil");
      expect_rewritten(feed(again, r.skb_info), again, r.clean);
    }
    std::vector<std::string> payloads;
    for (const auto& record : seen) payloads.push_back(record.payload);
    EXPECT_EQ(payloads,
              (r.clean_dropped ? std::vector<std::string>{"hello", "hi", long_data, "evil"}
                               : std::vector<std::string>{"hello", "hi", long_data, r.clean}));
    stdout_lines();
  }
  EXPECT_EQ(counters.bad_checksum_dropped.get(), 8U);
}

// PAWS (RFC 7323): a receiver that agreed on timestamps discards data or a
// FIN whose timestamp is older than the newest it took, by more than one
// tick; the filter drops it too, so that the bytes sent again with a newer
// timestamp are matched. Each row: a handshake (timestamps on the SYN and
// SYN-ACK or not, or none seen at all), then client segments in order.
TEST_F(StreamTracking, SegmentsFailingPawsAreDropped) {
  allow_pickups();
  const std::string evil = token('C', "evil");
  struct step {
    std::optional<std::uint32_t> tsval;
    const char* data;  // "" for a pure ACK; "evil" ends the row cut when it is matched
    bool dropped;
  };
  struct row {
    const char* why;
    std::optional<std::uint32_t> syn_ts, synack_ts;  // nullopt: no option
    bool midstream;
    std::vector<step> steps;
  };
  constexpr std::uint32_t T = 100000;
  const row rows[] = {
      {"older data dropped, the bytes with a newer one matched",
       T,
       7,
       false,
       {{T + 1, "hi ", false}, {5, "good", true}, {T + 2, "evil", false}}},
      {"one tick older passes", T, 7, false, {{T + 5, "hi ", false}, {T + 4, "ok", false}}},
      {"a segment without a timestamp is not checked",
       T,
       7,
       false,
       {{T + 5, "hi ", false}, {std::nullopt, "ok", false}}},
      {"a pure ACK raises the newest",
       T,
       7,
       false,
       {{T + 100, "", false}, {T + 50, "late", true}, {T + 101, "ok", false}}},
      {"timestamps wrap",
       0xfffffff0U,
       7,
       false,
       {{0x10, "hi ", false}, {0xfffffff8U, "old", true}, {0x11, "ok", false}}},
      {"not agreed: never checked",
       T,
       std::nullopt,
       false,
       {{T + 1, "hi ", false}, {5, "old", false}}},
      {"picked up midstream: the first timestamp seen starts it",
       std::nullopt,
       std::nullopt,
       true,
       {{T, "hi ", false}, {5, "old", true}, {T + 1, "ok", false}}},
  };
  std::uint16_t cport = 52000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    rules({evil}, true);
    tcp_conn c;
    c.cport = cport++;
    if (!r.midstream) {
      expect_passed(feed(with_ts(c.syn(), r.syn_ts)));
      expect_passed(feed(with_ts(c.syn_ack(), r.synack_ts)));
      expect_passed(feed(
          with_ts(c.ack(), r.syn_ts ? std::optional<std::uint32_t>(*r.syn_ts) : std::nullopt)));
    }
    bool confirmed = !r.midstream;
    for (const step& s : r.steps) {
      SCOPED_TRACE(s.data);
      if (!confirmed && c.c_next != c.client_isn + 1) {
        // The server says where it stands: the picked-up stream is confirmed.
        expect_passed(feed(c.packet(false, c.s_next, c.c_next, ACK, "")));
        confirmed = true;
      }
      const std::uint32_t before = c.c_next;
      const std::string p = with_ts(c.client_data(s.data), s.tsval);
      const nl_messages::verdict_message v = feed(p);
      if (s.dropped) {
        expect_dropped(v);
        c.c_next = before;  // never read: the sender sends it again
      } else if (std::string_view(s.data) == "evil") {
        expect_fin_ack(v, p);
      } else {
        expect_passed(v);
      }
    }
    stdout_lines();
  }
  EXPECT_EQ(counters.old_timestamp_dropped.get(), 4U);
}

// A receiver discards data or a FIN whose acknowledgement it refuses: of
// data it never sent (known only when both ends were seen from their SYNs:
// with one direction queued, or picked up midstream, it is not checked) or
// more than its peer's largest window behind what that peer acknowledged
// before. The filter drops such segments; pure ACKs pass.
TEST_F(StreamTracking, AcknowledgementsTheReceiverRefusesDropTheSegment) {
  allow_pickups();
  const std::string evil = token('C', "evil");
  enum class opening { handshake, no_syn_ack, midstream };
  struct row {
    const char* why;
    opening open;
    bool from_client;
    std::int64_t ack_offset;  // from the next byte of the other end
    const char* data;         // "" for a pure ACK
    bool dropped;
  };
  const row rows[] = {
      {"client data acknowledging unsent server data", opening::handshake, true, 1000, "clean",
       true},
      {"server data acknowledging unsent client data", opening::handshake, false, 1, "clean", true},
      {"a FIN acknowledging unsent data", opening::handshake, true, 1000, "", true},
      {"a pure ACK of unsent data passes", opening::handshake, true, 1000, "", false},
      {"an acknowledgement more than a window behind", opening::handshake, true, -40000, "clean",
       true},
      {"an old acknowledgement within the window passes", opening::handshake, true, -1000, "clean",
       false},
      {"SYN-ACK never seen: unsent data is not known", opening::no_syn_ack, true, 1000, "clean",
       false},
      {"picked up midstream: unsent data is not known", opening::midstream, true, 1000, "clean",
       false},
  };
  std::uint16_t cport = 53000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    rules({evil}, true);
    seen.clear();
    tcp_conn c;
    c.cport = cport++;
    if (r.open != opening::midstream) expect_passed(feed(c.syn()));
    if (r.open == opening::handshake) expect_passed(feed(c.syn_ack()));
    if (r.open != opening::midstream) expect_passed(feed(c.ack()));
    // Server data the client acknowledges, so that a window-old ack is possible.
    expect_passed(feed(c.server_data(std::string(50000, 's'))));
    expect_passed(feed(c.client_data("hi ")));
    const bool fin = std::string_view(r.data).empty() && r.dropped;
    const std::uint16_t flags = PSH | ACK | (fin ? FIN : 0);
    const std::uint32_t seq = r.from_client ? c.c_next : c.s_next;
    const std::uint32_t ack =
        static_cast<std::uint32_t>((r.from_client ? c.s_next : c.c_next) + r.ack_offset);
    const nl_messages::verdict_message v = feed(c.packet(r.from_client, seq, ack, flags, r.data));
    if (r.dropped) {
      expect_dropped(v);
      // The receiver never read it: the pattern in its place is matched.
      const std::string bad = r.from_client ? c.client_data("evil") : c.server_data("evil");
      if (r.from_client) {
        expect_fin_ack(feed(bad), bad);
      } else {
        expect_passed(feed(bad));  // no server rule; the client's stream still follows
      }
    } else {
      expect_passed(v);
    }
    stdout_lines();
  }
  EXPECT_EQ(counters.bad_ack_dropped.get(), 4U);
}

// A receiver drops data that starts at or past the right edge of the window
// it last advertised (a closed window included): the filter drops it too, so
// that the pattern sent there once the window opens is matched. Without the
// window scale (a connection picked up midstream) the edge is not known.
TEST_F(StreamTracking, DataPastTheReceiversWindowIsDropped) {
  allow_pickups();
  const std::string evil = token('C', "evil");
  struct row {
    const char* why;
    bool midstream;
    std::uint16_t window;  // the server's, on its last segment
    std::uint32_t at;      // the clean data's offset past the next byte expected
    bool dropped;
  };
  const row rows[] = {
      {"a closed window", false, 0, 0, true},
      {"out of order at the window's edge", false, 1000, 1000, true},
      {"out of order just inside it", false, 1000, 999, false},
      {"picked up midstream: not checked", true, 0, 0, false},
  };
  std::uint16_t cport = 54000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    rules({evil}, true);
    seen.clear();
    tcp_conn c;
    c.cport = cport++;
    if (!r.midstream) handshake(c);
    expect_passed(feed(c.client_data("hi ")));
    c.window = r.window;
    expect_passed(feed(c.server_data("")));  // the server acknowledges, advertising r.window
    const std::uint32_t offset = c.c_next - (c.client_isn + 1) + r.at;
    const nl_messages::verdict_message v = feed(c.client_data_at(offset, "good"));
    if (!r.dropped) {
      expect_passed(v);
      stdout_lines();
      continue;
    }
    expect_dropped(v);
    // The window opens; the pattern in the dropped data's place is matched.
    c.window = 5000;
    expect_passed(feed(c.server_data("")));
    if (r.at > 0) expect_passed(feed(c.client_data_at(offset, "evil")));
    const std::string fill =
        r.at > 0 ? c.client_data(std::string(r.at, '.')) : c.client_data("evil");
    expect_fin_ack(feed(fill), fill);
    stdout_lines();
  }
  EXPECT_EQ(counters.beyond_window_dropped.get(), 2U);
}

// Out-of-order data sent again must carry the bytes already held for its
// sequence numbers: a receiver keeps the first copy, but under memory
// pressure it drops held data and takes the next copy, so with other bytes
// neither copy can be trusted and the connection is cut.
TEST_F(StreamTracking, HeldDataSentAgainWithOtherBytesCutsTheConnection) {
  const std::string evil = token('C', "evil");
  struct row {
    const char* why;
    std::uint32_t at;  // offset of the second copy in the client's stream
    const char* data;
    bool cut;
  };
  // "ghij" is held at offset 9, behind a gap at 3..8.
  const row rows[] = {
      {"the same bytes again", 9, "ghij", false},
      {"a longer copy that agrees", 9, "ghijkl", false},
      {"a copy from before that agrees", 8, "fghi", false},
      {"beside it, no overlap", 13, "klm", false},
      {"other bytes for the same place", 9, "gXij", true},
      {"a copy from before with other bytes", 7, "efGh", true},
  };
  std::uint16_t cport = 56000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    rules({evil}, true);
    seen.clear();
    tcp_conn c;
    c.cport = cport++;
    handshake(c);
    expect_passed(feed(c.client_data("hi ")));
    expect_passed(feed(c.client_data_at(9, "ghij")));
    const nl_messages::verdict_message v = feed(c.client_data_at(r.at, r.data));
    if (r.cut) {
      expect_dropped(v);
      expect_dropped(feed(c.client_data_at(3, "abcdef")));  // the gap's filler: nothing more passes
      EXPECT_FALSE(has_matchers(c.id()));
    } else {
      expect_passed(v);
      expect_passed(feed(c.client_data_at(3, "abcdef")));
      ASSERT_EQ(seen.size(), 2U);
      EXPECT_EQ(seen[1].payload.substr(0, 10), "abcdefghij");
    }
    stdout_lines();
  }
  EXPECT_EQ(counters.inconsistent_data_cuts.get(), 2U);
}

// First copy wins: a copy of bytes that passed and are not acknowledged yet
// leaves with the bytes that passed, whatever it carries (the first copy may
// never have reached the receiver, which then reads this one). Bytes the
// receiver acknowledged, and new bytes, are left as they come; the new ones
// are matched. The client's data crosses the wrap of sequence numbers at its
// eighth byte.
TEST_F(StreamTracking, FirstCopyWinsOverEveryByteThatPassed) {
  const std::string evil = token('C', "evil");
  struct row {
    const char* why;
    std::uint32_t acked;  // of "0123456789", by the server before the copy
    std::uint32_t at;     // the copy's offset
    const char* copy;
    const char* leaves;           // its data as it leaves; nullptr: unchanged
    const char* matched;          // new bytes handed to the matcher, "" for none
    std::uint32_t left_out = 0;   // bytes taken out: the filter no longer holds them
    std::uint32_t seq_moved = 0;  // how far the sequence number moved past them
    std::uint16_t flags = PSH | ACK;
  };
  // Acknowledged bytes are no longer held, so nothing vouches for a copy of
  // them (the acknowledgement may be forged in the receiver's name): they
  // never reach the receiver.
  const row rows[] = {
      {"the same bytes again: unchanged, nothing matched", 0, 0, "0123456789", nullptr, ""},
      {"the pattern in their place: made the first bytes", 0, 3, "evil", "3456", ""},
      {"across the wrap", 0, 5, "evile", "56789", ""},
      {"runs past them: the old part made the first, the new part matched", 0, 8, "XYzz", "89zz",
       "zz"},
      {"starts in acknowledged bytes: those left out, the rest made the first", 4, 2, "evilXX",
       "4567", "", 2, 2},
      {"all acknowledged: no data left, the number kept so that it is answered", 10, 0,
       "evilevilev", "", "", 10, 0},
      {"the same bytes again, all acknowledged: no data left either", 10, 0, "0123456789", "", "",
       10, 0},
      {"all acknowledged with a FIN: no data left, the FIN in its place", 10, 0, "0123456789", "",
       "", 10, 10, PSH | ACK | FIN},
  };
  std::uint16_t cport = 57000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    rules({evil}, true);
    tcp_conn c;
    c.cport = cport++;
    handshake(c);
    expect_passed(feed(c.client_data("0123456789")));
    if (r.acked > 0) {
      expect_passed(feed(c.packet(false, c.s_next, c.client_isn + 1 + r.acked, ACK, "")));
    }
    seen.clear();
    const std::string copy = c.packet(true, c.client_isn + 1 + r.at, c.s_next, r.flags, r.copy);
    const nl_messages::verdict_message v = feed(copy);
    if (r.leaves == nullptr) {
      expect_passed(v);
    } else {
      expect_rewritten(v, copy, r.leaves, r.left_out, r.seq_moved);
    }
    const std::string matched = r.matched;
    ASSERT_EQ(seen.size(), matched.empty() ? 0U : 1U);
    if (!matched.empty()) {
      EXPECT_EQ(seen[0].payload, matched);
    }
    EXPECT_EQ(stdout_lines(), std::vector<std::string>{"[+] New connection " + c.id()});
  }
  EXPECT_EQ(counters.passed_bytes_rewritten.get(), 4U);
  EXPECT_EQ(counters.unheld_data_removed.get(), 4U);
}

// What passed is kept until acknowledged, within TCP_UNACKED_BUDGET for the
// queue: new data that finds no room is dropped (the sender sends it again),
// and passes once acknowledgements have made room.
TEST_F(StreamTracking, UnackedBudgetDropsNewDataUntilAcknowledged) {
  nfq::tcp_tracker::limits l = nfq::tcp_tracker::DEFAULT_LIMITS;
  l.unacked_budget = 4096;
  use_limits(l);
  rules({token('C', "evil")}, true);
  tcp_conn c;
  handshake(c);
  const std::string first(3000, 'a');
  expect_passed(feed(c.client_data(first)));
  const std::string more = c.client_data(std::string(2000, 'b'));
  expect_dropped(feed(more));
  EXPECT_EQ(counters.unacked_full_dropped.get(), 1U);
  EXPECT_EQ(counters.unacked_bytes.get(), 4096);
  // The server acknowledges the first bytes: the ring is given back.
  expect_passed(feed(c.packet(false, c.s_next, c.client_isn + 1 + 3000, ACK, "")));
  EXPECT_EQ(counters.unacked_bytes.get(), 0);
  expect_passed(feed(more));
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().payload, std::string(2000, 'b'));
}

// At TCP_UNACKED_BUDGET a direction holding nothing still gets room for its
// segment: it is taken back from the connection whose receiver has left bytes
// unacknowledged longest. That one is cut: its bytes go at once, its next new
// data is dropped, and its bytes sent again from where the receiver stands
// end the connection. A holder whose receiver acknowledges keeps its room.
TEST_F(StreamTracking, UnackedBudgetTakesRoomBackFromTheLongestHolder) {
  nfq::tcp_tracker::limits l = nfq::tcp_tracker::DEFAULT_LIMITS;
  l.unacked_budget = 3 * 16384;
  use_limits(l);
  rules({token('C', "evil")}, true);
  const auto connection = [&](std::uint16_t cport) {
    tcp_conn c;
    c.cport = cport;
    handshake(c);
    return c;
  };
  const std::string held(10000, 'h');  // a ring of 16 KiB
  tcp_conn a = connection(52001);
  expect_passed(feed(a.client_data(held)));
  tcp_conn b = connection(52002);
  expect_passed(feed(b.client_data(std::string(5000, 'b'))));
  expect_passed(feed(b.client_data(std::string(5000, 'b'))));
  tcp_conn c = connection(52003);
  expect_passed(feed(c.client_data(held)));
  EXPECT_EQ(counters.unacked_bytes.get(), 3 * 16384);
  // b's receiver acknowledges what b held when it began: b goes to the back.
  expect_passed(feed(b.packet(false, b.s_next, b.client_isn + 1 + 5000, ACK, "")));

  tcp_conn d = connection(52004);
  expect_passed(feed(d.client_data("request")));
  EXPECT_EQ(counters.unacked_reclaimed_cuts.get(), 1U);
  EXPECT_EQ(counters.unacked_full_dropped.get(), 0U);
  EXPECT_EQ(counters.unacked_bytes.get(), 2 * 16384 + 2048) << "a's ring given back";
  EXPECT_FALSE(has_matchers(a.id()));
  expect_dropped(feed(a.client_data("more")));
  const std::string a_again = a.client_data_at(0, held);
  expect_fin_ack(feed(a_again), a_again);
  expect_fin_ack(feed(a_again), a_again);  // and again, as any cut

  // More room than a's: the next in line is c, not b.
  tcp_conn e = connection(52005);
  expect_passed(feed(e.client_data(std::string(15000, 'e'))));
  EXPECT_EQ(counters.unacked_reclaimed_cuts.get(), 2U);
  const std::string c_again = c.client_data_at(0, held);
  expect_fin_ack(feed(c_again), c_again);  // its first segment since the cut
  seen.clear();
  expect_passed(feed(b.client_data("still moving")));
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].payload, "still moving");
  EXPECT_EQ(counters.unacked_reclaimed_cuts.get(), 2U);
  for (const std::string& line : stdout_lines()) {
    EXPECT_EQ(line.rfind("[+] New connection ", 0), 0U) << line;  // no BLOCKED line
  }
}

// Room is taken back only for a direction that holds no more than 64 KiB
// with its segment (passed_bytes::FLOOR); past that a direction grows into
// free room only, and its segment is dropped when there is none.
TEST_F(StreamTracking, UnackedBudgetTakesRoomBackUpToTheFloorOnly) {
  nfq::tcp_tracker::limits l = nfq::tcp_tracker::DEFAULT_LIMITS;
  l.unacked_budget = 128 * 1024;
  use_limits(l);
  rules({token('C', "evil")}, true);
  const auto scaled = [](const std::string& packet, std::uint8_t scale) {
    Tins::IP ip(reinterpret_cast<const std::uint8_t*>(packet.data()),
                static_cast<std::uint32_t>(packet.size()));
    ip.rfind_pdu<Tins::TCP>().winscale(scale);
    const Tins::PDU::serialization_type bytes = ip.serialize();
    return std::string(bytes.begin(), bytes.end());
  };
  // The server's window is 32768 << 6 = 2 MiB: the direction's own bound is far.
  const auto connection = [&](std::uint16_t cport, std::size_t first) {
    tcp_conn c;
    c.cport = cport;
    c.window = 32768;
    expect_passed(feed(scaled(c.syn(), 7)));
    expect_passed(feed(scaled(c.syn_ack(), 6)));
    expect_passed(feed(c.ack()));
    expect_passed(feed(c.packet(false, c.s_next, c.c_next, ACK, "")));
    expect_passed(feed(c.client_data(std::string(first, 'x'))));
    return c;
  };
  tcp_conn x = connection(52101, 60000);  // a ring of 64 KiB
  tcp_conn y = connection(52102, 20000);  // 32 KiB
  tcp_conn w = connection(52103, 20000);  // 32 KiB: the budget is full
  EXPECT_EQ(counters.unacked_bytes.get(), 128 * 1024);
  struct row {
    const char* why;
    tcp_conn* sender;
    std::size_t more;
    bool passes;
    std::uint64_t reclaimed;  // connections cut for room, in all
  };
  const row rows[] = {
      {"70000 bytes held with it: past the floor, no room taken back", &x, 10000, false, 0},
      {"60000 bytes held with it: x, first in line, is cut for the room", &w, 40000, true, 1},
      {"past the floor again: what x gave is not enough, nothing more is cut", &y, 50000, false, 1},
  };
  std::uint64_t dropped = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string segment = r.sender->packet(true, r.sender->c_next, r.sender->s_next,
                                                 PSH | ACK, std::string(r.more, 'm'));
    const nl_messages::verdict_message v = feed(segment);
    if (r.passes) {
      expect_passed(v);
      r.sender->c_next += static_cast<std::uint32_t>(r.more);
    } else {
      expect_dropped(v);
      ++dropped;
    }
    EXPECT_EQ(counters.unacked_full_dropped.get(), dropped);
    EXPECT_EQ(counters.unacked_reclaimed_cuts.get(), r.reclaimed);
  }
  EXPECT_EQ(counters.unacked_bytes.get(), 32 * 1024 + 64 * 1024);
}

// With FAIL_OPEN the kernel passes what it cannot queue, uninspected: the
// receiver then acknowledges bytes the filter never saw. The filter takes the
// stream up where the receiver stands and goes on matching from there. Without
// FAIL_OPEN no segment passes uninspected, and such an acknowledgement is
// refused (data carrying it is dropped).
TEST_F(StreamTracking, FailOpenTakesTheStreamUpWhereTheReceiverStands) {
  for (const bool fail_open : {true, false}) {
    SCOPED_TRACE(fail_open ? "FAIL_OPEN=1" : "FAIL_OPEN=0");
    nfq::tcp_tracker::limits l = nfq::tcp_tracker::DEFAULT_LIMITS;
    l.fail_open = fail_open;
    use_limits(l);
    rules({token('C', "evil")}, true);
    tcp_conn c;
    c.cport = fail_open ? 58000 : 58001;
    handshake(c);
    expect_passed(feed(c.client_data("hello")));
    c.c_next += 5000;  // passed by the kernel while the filter stalled
    const std::uint64_t before = counters.fail_open_taken_up.get();
    const nl_messages::verdict_message reply = feed(c.server_data("reply"));
    if (!fail_open) {
      expect_dropped(reply);
      EXPECT_EQ(counters.fail_open_taken_up.get(), before);
      continue;
    }
    expect_passed(reply);
    EXPECT_EQ(counters.fail_open_taken_up.get(), before + 1);
    // In order from where the receiver stands: matched, with nothing held.
    const std::string clean = c.client_data("clean ");
    expect_passed(feed(clean));
    EXPECT_EQ(seen.back().payload, "clean ");
    const std::string bad = c.client_data("evil");
    expect_fin_ack(feed(bad), bad);
  }
}

// With FAIL_OPEN the end of a handshake may pass uninspected too: the
// client's acknowledgement and its request (the server's data then
// acknowledges more than the SYN), or the server's first reply as well (the
// client's data then acknowledges more than the SYN-ACK). Both ends read such
// a connection's data; it is picked up from the first data the filter sees,
// and matched from there. Without FAIL_OPEN nothing passes uninspected, and
// such data is dropped as data before the handshake's end.
TEST_F(StreamTracking, FailOpenPicksUpAHandshakeWhoseEndPassedUninspected) {
  for (const bool fail_open : {true, false}) {
    for (const bool server_first : {true, false}) {
      SCOPED_TRACE(std::string(fail_open ? "FAIL_OPEN=1" : "FAIL_OPEN=0") +
                   (server_first ? ", the server's data first" : ", the client's data first"));
      nfq::tcp_tracker::limits l = nfq::tcp_tracker::DEFAULT_LIMITS;
      l.fail_open = fail_open;
      use_limits(l);
      rules({token('C', "evil"), token('S', "evil")}, true);
      tcp_conn c;
      c.cport = static_cast<std::uint16_t>(58100 + (fail_open ? 2 : 0) + (server_first ? 1 : 0));
      expect_passed(feed(c.syn()));
      expect_passed(feed(c.syn_ack()));
      c.c_next += 40;                      // the acknowledgement and a request, passed uninspected
      if (!server_first) c.s_next += 300;  // and the server's first reply
      const std::string first = server_first ? c.server_data("reply") : c.client_data("more");
      if (!fail_open) {
        expect_dropped(feed(first));
        continue;
      }
      const std::uint64_t before = counters.midstream_pickups.get();
      expect_passed(feed(first));
      EXPECT_EQ(counters.midstream_pickups.get(), before + 1);
      // Its receiver confirms where the picked-up stream starts; from then
      // on both directions are matched.
      expect_passed(feed(server_first ? c.client_data("ok") : c.server_data("ok")));
      const std::string bad = server_first ? c.server_data("evil") : c.client_data("evil");
      expect_fin_ack(feed(bad), bad);
    }
  }
}

// The key of a packet's connection, as the cut table keeps it.
nfq::flow_key key_of_packet(const std::string& packet) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet.data());
  return nfq::key_of(bytes, *nfq::segment_rewrite::locate_tcp(bytes, packet.size())).key;
}

// A RST ends following only where the receiver acts on it: in an established
// connection at exactly the next sequence number of its sender (after that
// sender's FIN, also one past the FIN's); before the handshake completes only
// when it acknowledges the SYN. Even then the receiver may never have taken it
// (an option it rejects, a hop behind the filter that drops it): the streams
// are followed on, and data continuing the connection is matched with what
// came before, so "ev" before any RST and "il" after it are one stream. The
// connection ends once rst_settle seconds pass with nothing continuing it.
TEST_F(StreamTracking, RstEndsFollowingOnlyWhereTheReceiverTakesIt) {
  const std::string evil = token('C', "evil");
  struct row {
    const char* why;
    bool from_client;
    std::int64_t offset;  // from the sender's next sequence number
    bool fin_first;       // the sender's FIN came before the RST
    bool ends;
  };
  const row rows[] = {
      {"client, exact", true, 0, false, true},
      {"server, exact", false, 0, false, true},
      {"client, in the window but one past", true, 1, false, false},
      {"client, in the window, far ahead", true, 30000, false, false},
      {"client, one before", true, -1, false, false},
      {"server, far outside the window", false, 0x40000000, false, false},
      {"server after its FIN, at the FIN", false, -1, true, true},
      {"server after its FIN, one past the FIN", false, 0, true, true},
      {"server after its FIN, two past", false, 1, true, false},
  };
  std::uint16_t cport = 56000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    rules({evil}, true);
    tcp_conn c;
    c.cport = cport++;
    handshake(c);
    expect_passed(feed(c.client_data("xx ev")));
    if (r.fin_first)
      expect_passed(
          feed(r.from_client ? c.client_data("", FIN | ACK) : c.server_data("", FIN | ACK)));
    stdout_lines();
    const std::uint32_t next = r.from_client ? c.c_next : c.s_next;
    const std::uint32_t ack = r.from_client ? c.s_next : c.c_next;
    const std::string rst =
        c.packet(r.from_client, next + static_cast<std::uint32_t>(r.offset), ack, RST | ACK, "");
    expect_passed(feed(rst));
    const std::string rest = c.client_data("il");
    expect_fin_ack(feed(rest), rest);
    EXPECT_EQ(stdout_lines(), std::vector<std::string>{"BLOCKED " + evil});
  }
  EXPECT_EQ(counters.rst_ignored.get(), 5U);
  EXPECT_EQ(counters.rst_not_taken.get(), 4U);

  // Before the handshake completes.
  struct half_open_row {
    const char* why;
    std::uint16_t flags;
    std::uint32_t ack_past_isn;  // the RST's acknowledgement, past the client's ISN
    bool ends;
  };
  const half_open_row half_open_rows[] = {
      {"RST|ACK acknowledging the SYN", RST | ACK, 1, true},
      {"RST|ACK acknowledging something else", RST | ACK, 1000, false},
      {"RST without ACK", RST, 1, false},
  };
  for (const half_open_row& r : half_open_rows) {
    SCOPED_TRACE(r.why);
    tcp_conn c;
    c.cport = cport++;
    expect_passed(feed(c.syn()));
    EXPECT_EQ(q.tracker().half_open(), 1U);
    expect_passed(feed(c.packet(false, 0, c.client_isn + r.ack_past_isn, r.flags, "")));
    EXPECT_EQ(q.tracker().half_open(), r.ends ? 0U : 1U);
    expect_passed(feed(c.syn()));  // a new attempt
    expect_passed(feed(c.syn_ack()));
    expect_passed(feed(c.ack()));
    EXPECT_EQ(stdout_lines(), std::vector<std::string>{"[+] New connection " + c.id()});
  }

  // Nothing continues the connection after a RST it takes: it ends, and
  // "il" later, on a connection the filter no longer follows, is cut (the
  // receiver may never have taken the RST, and "il" alone matches nothing).
  nfq::tcp_tracker::limits settle_at_once = nfq::tcp_tracker::DEFAULT_LIMITS;
  settle_at_once.rst_settle = 0;
  use_limits(settle_at_once);
  for (const row& r : rows) {
    if (!r.ends) continue;
    SCOPED_TRACE(std::string("nothing after: ") + r.why);
    tcp_conn c;
    c.cport = cport++;
    handshake(c);
    expect_passed(feed(c.client_data("xx ev")));
    if (r.fin_first)
      expect_passed(
          feed(r.from_client ? c.client_data("", FIN | ACK) : c.server_data("", FIN | ACK)));
    const std::uint32_t next = r.from_client ? c.c_next : c.s_next;
    expect_passed(feed(c.packet(r.from_client, next + static_cast<std::uint32_t>(r.offset),
                                r.from_client ? c.s_next : c.c_next, RST | ACK, "")));
    idle();
    const std::string late = c.client_data("il");
    expect_fin_ack(feed(late), late);
    EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"[+] New connection " + c.id(),
                                                        "[+] Connection closed: " + c.id()}));
  }
  EXPECT_EQ(counters.rst_ended.get(), 4U);
}

// A cut connection's entry is forgotten a few seconds after the connection
// ends (its segments still on the way are dropped until then), and at once
// when a new handshake on the same endpoints completes.
TEST_F(StreamTracking, CutEntryEndsWithTheConnection) {
  const std::string evil = token('C', "evil");
  rules({evil}, true);
  tcp_conn c;
  handshake(c);
  const std::string bad = c.client_data("evil");
  expect_fin_ack(feed(bad), bad);
  const nfq::flow_key key = key_of_packet(bad);
  const std::int64_t cut_at = nfq::monotonic_seconds();
  ASSERT_TRUE(q.cuts().expires(key).has_value());
  EXPECT_GE(*q.cuts().expires(key), cut_at + nfq::cut_table::DEFAULT_LIMITS.timeout_seconds);

  // The receiver, its socket gone, answers with a RST at its next sequence number.
  expect_passed(feed(c.packet(false, c.s_next, c.c_next, RST, "")));
  ASSERT_TRUE(q.cuts().expires(key).has_value());
  EXPECT_LE(*q.cuts().expires(key), nfq::monotonic_seconds() + nfq::cut_table::LINGER_SECONDS);
  expect_dropped(feed(c.client_data("evil again")));  // still on its way

  tcp_conn next;
  next.client_isn = 0x10000;
  next.server_isn = 0x20000;
  next.c_next = next.client_isn + 1;
  next.s_next = next.server_isn + 1;
  handshake(next);
  EXPECT_FALSE(q.cuts().expires(key).has_value());
  expect_passed(feed(next.client_data("clean")));
  EXPECT_EQ(stdout_lines(),
            (std::vector<std::string>{"[+] New connection " + c.id(), "BLOCKED " + evil,
                                      "[+] Connection closed: " + c.id(),
                                      "[+] New connection " + c.id()}));
}

// A cut's FIN|ACK stands at the next byte its receiver expects, whatever
// copy carried the match: a FIN below that (at the number of a copy that
// repeats bytes that passed) is an old segment to the receiver, which then
// never sees the end of the stream.
TEST_F(StreamTracking, CutStandsWhereTheReceiverStands) {
  const std::string evil = token('C', "evil");
  struct row {
    const char* why;
    std::uint32_t acked;  // of "hello ev", by the server before the copy
    std::uint32_t at;     // the copy's offset
    const char* copy;
    const char* held = nullptr;  // out-of-order data at offset 9 first
  };
  // "hello ev" passed: the receiver expects offset 8, the pattern's "i".
  const row rows[] = {
      {"a copy of everything that passed, then the rest", 0, 0, "hello evil"},
      {"from the middle of what passed", 0, 3, "lo evil"},
      {"one byte of overlap", 0, 7, "vil"},
      {"no overlap: at its own number", 0, 8, "il"},
      {"from acknowledged bytes, which leave it", 4, 0, "hello evil"},
      {"filling the gap before held data, the match ending in it", 0, 6, "evi", "l!"},
  };
  std::uint16_t cport = 58000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    rules({evil}, true);
    tcp_conn c;
    c.cport = cport++;
    handshake(c);
    expect_passed(feed(c.client_data("hello ev")));
    const std::uint32_t expected = c.c_next;
    if (r.acked > 0) {
      expect_passed(feed(c.packet(false, c.s_next, c.client_isn + 1 + r.acked, ACK, "")));
    }
    if (r.held != nullptr) expect_passed(feed(c.client_data_at(9, r.held)));
    const std::string copy = c.client_data_at(r.at, r.copy);
    expect_fin_ack(feed(copy), copy, false, expected);
    EXPECT_EQ(stdout_lines(),
              (std::vector<std::string>{"[+] New connection " + c.id(), "BLOCKED " + evil}));
  }

  // The cut again for a copy sent again from its start, from the FIN's place
  // (the sender's next after the receiver's acknowledgement of "hello ev"),
  // and one past it (after the FIN's); anything else is dropped.
  rules({evil}, true);
  tcp_conn c;
  c.cport = cport;
  handshake(c);
  expect_passed(feed(c.client_data("hello ev")));
  const std::uint32_t fin = c.c_next;
  const std::string copy = c.client_data_at(3, "lo evil");
  expect_fin_ack(feed(copy), copy, false, fin);
  const std::uint64_t repeated = counters.cuts_repeated.get();
  expect_fin_ack(feed(copy), copy, false, fin);
  const std::string at_fin = c.client_data_at(8, "il");
  expect_fin_ack(feed(at_fin), at_fin);
  const std::string past_fin = c.client_data_at(9, "l");
  expect_fin_ack(feed(past_fin), past_fin);
  EXPECT_EQ(counters.cuts_repeated.get(), repeated + 3);
  expect_dropped(feed(c.client_data_at(4, "o evil")));
  expect_dropped(feed(c.client_data_at(10, "more")));
  stdout_lines();
}

// URG and the urgent pointer are cleared on every segment that carries
// either, with a complete checksum, so that the receiver reads the urgent
// byte inline, as it was matched; all other bytes stay.
TEST_F(StreamTracking, UrgentDataIsMadeInline) {
  const std::string evil = token('C', "EVILPAYLOAD");
  rules({evil}, true);
  tcp_conn c;
  handshake(c);
  const auto urgent = [&](std::uint16_t flags, std::uint16_t pointer, std::string_view data) {
    std::string packet = c.client_data(data, flags);
    Tins::IP ip(reinterpret_cast<const std::uint8_t*>(packet.data()),
                static_cast<std::uint32_t>(packet.size()));
    ip.rfind_pdu<Tins::TCP>().urg_ptr(pointer);
    const Tins::PDU::serialization_type bytes = ip.serialize();
    return std::string(bytes.begin(), bytes.end());
  };
  struct row {
    const char* why;
    std::uint16_t flags;
    std::uint16_t pointer;
    const char* data;
  };
  const row rows[] = {
      {"the urgent byte on the x", PSH | ACK | Tins::TCP::URG, 5, "EVILxPAYLOAD"},
      {"urgent mark on a segment without data", ACK | Tins::TCP::URG, 100, ""},
      {"a pointer without the flag", PSH | ACK, 3, "abc"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    const std::string in = urgent(r.flags, r.pointer, r.data);
    const nl_messages::verdict_message v = feed(in);
    EXPECT_EQ(v.verdict, static_cast<std::uint32_t>(NF_ACCEPT));
    ASSERT_TRUE(v.packet.has_value());
    const std::string& out = *v.packet;
    ASSERT_EQ(out.size(), in.size());
    // Byte 13 of the TCP header holds the flags, 18 and 19 the pointer, 16
    // and 17 the checksum; nothing else changes.
    EXPECT_EQ(static_cast<std::uint8_t>(out[20 + 13]), (r.flags & ~Tins::TCP::URG) & 0xff);
    EXPECT_EQ(out.substr(20 + 18, 2), std::string(2, '\0'));
    std::string expected = in;
    expected[20 + 13] = out[20 + 13];
    expected.replace(20 + 16, 4, out.substr(20 + 16, 4));
    EXPECT_EQ(out, expected);
    Tins::IP parsed(reinterpret_cast<const std::uint8_t*>(out.data()),
                    static_cast<std::uint32_t>(out.size()));
    const Tins::PDU::serialization_type again = parsed.serialize();
    EXPECT_EQ(std::string(again.begin(), again.end()), out) << "checksum";
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].payload, "EVILxPAYLOAD");  // as the receiver now reads it
  EXPECT_EQ(counters.urgent_cleared.get(), 3U);
}

// Data on a SYN (TCP Fast Open) is the start of the client's stream: matched
// at once (a matching SYN is dropped and nothing is announced), and the bytes
// after it continue the same stream. When the server does not take the SYN's
// data (its SYN-ACK acknowledges only the SYN), the stream starts again
// before it, where the client sends it again.
TEST_F(StreamTracking, SynDataStartsTheClientStream) {
  const std::string evil = token('C', "evil");
  rules({evil}, true);
  const auto syn_with = [](tcp_conn& c, std::string_view data) {
    c.c_next = c.client_isn + 1 + static_cast<std::uint32_t>(data.size());
    return c.packet(true, c.client_isn, 0, SYN, data);
  };
  tcp_conn taken;
  expect_passed(feed(syn_with(taken, "an ev")));
  expect_passed(feed(taken.packet(false, taken.server_isn, taken.c_next, SYN | ACK, "")));
  expect_passed(feed(taken.packet(true, taken.c_next, taken.s_next, ACK, "")));
  const std::string rest = taken.client_data("il");
  expect_fin_ack(feed(rest), rest);
  EXPECT_EQ(stdout_lines(),
            (std::vector<std::string>{"[+] New connection " + taken.id(), "BLOCKED " + evil}));

  tcp_conn matching;
  matching.cport = 51001;
  expect_dropped(feed(syn_with(matching, "evil")));
  EXPECT_EQ(stdout_lines(), std::vector<std::string>{"BLOCKED " + evil});
  EXPECT_EQ(q.tracker().half_open(), 0U);

  tcp_conn refused;
  refused.cport = 51002;
  expect_passed(feed(syn_with(refused, "xx ev")));
  refused.c_next = refused.client_isn + 1;
  expect_passed(feed(refused.syn_ack()));
  expect_passed(feed(refused.ack()));
  seen.clear();
  expect_passed(feed(refused.client_data("xx ev")));  // sent again: not "xx evxx ev"
  const std::string il = refused.client_data("il");
  expect_fin_ack(feed(il), il);
  ASSERT_EQ(seen.size(), 2U);
  EXPECT_EQ(counters.syn_data.get(), 3U);
  EXPECT_FALSE(has_matchers(refused.id()));
}

// A SYN-ACK whose SYN the filter did not see (it started in between, or the
// kernel passed the SYN uninspected) tells nothing of the connection's
// start: the SYN may have carried data (TCP Fast Open) that the server read,
// "EVILPAY" before "LOAD". Such a connection is one whose start was not
// seen: its data is cut, or with TCP_PICKUP=1 picked up (roles unknown,
// what came before its first data unseen).
TEST_F(StreamTracking, HandshakeSeenFromItsSynAckIsNotFollowedFromItsStart) {
  for (const bool pickup : {false, true}) {
    for (const bool client_first : {true, false}) {
      SCOPED_TRACE(std::string(pickup ? "TCP_PICKUP=1" : "TCP_PICKUP=0") +
                   (client_first ? ", the client's data first" : ", the server's data first"));
      nfq::tcp_tracker::limits l = nfq::tcp_tracker::DEFAULT_LIMITS;
      l.pickup = pickup;
      use_limits(l);
      rules({token('C', "evilpayload")}, true);
      tcp_conn c;
      c.cport = static_cast<std::uint16_t>(51100 + (pickup ? 2 : 0) + (client_first ? 1 : 0));
      c.c_next += 7;  // "EVILPAY" on the SYN, which passed unseen
      expect_passed(feed(c.packet(false, c.server_isn, c.c_next, SYN | ACK, "")));
      expect_passed(feed(c.packet(true, c.c_next, c.s_next, ACK, "")));
      EXPECT_EQ(limited->tracker().size(), 0U);
      seen.clear();
      const std::uint64_t cuts = counters.unfollowed_cuts.get();
      const std::uint64_t pickups = counters.midstream_pickups.get();
      const std::string p = client_first ? c.client_data("LOAD") : c.server_data("hello");
      if (!pickup) {
        expect_fin_ack(feed(p), p);
        EXPECT_EQ(counters.unfollowed_cuts.get(), cuts + 1);
        EXPECT_TRUE(seen.empty());
        EXPECT_TRUE(stdout_lines().empty());
        continue;
      }
      expect_passed(feed(p));
      EXPECT_EQ(counters.midstream_pickups.get(), pickups + 1);
      // Both rule sets, each from the first byte seen.
      ASSERT_EQ(seen.size(), 2U);
      EXPECT_EQ(seen[0].payload, client_first ? "LOAD" : "hello");
      EXPECT_NE(seen[0].from_client, seen[1].from_client);
      stdout_lines();
    }
  }
}

// A half-open connection costs a small entry and no matcher; at the limit the
// oldest half-open one goes first, and once every entry is a followed
// connection a new one is refused: its SYN dropped, its data too.
TEST_F(StreamTracking, ConnectionLimitEvictsHalfOpenFirstThenRefuses) {
  rules({token('C', "evil")}, true);
  use_limits({3, 8u << 20, 60, 300, 0, 256u << 20, 0, false, true, 8192, true});
  const auto conn = [](std::uint16_t cport) {
    tcp_conn c;
    c.cport = cport;
    return c;
  };
  tcp_conn a = conn(1001), b = conn(1002), c = conn(1003), d = conn(1004), e = conn(1005);
  handshake(a);
  expect_passed(feed(b.syn()));
  expect_passed(feed(c.syn()));
  EXPECT_EQ(limited->tracker().half_open(), 2U);
  expect_passed(feed(d.syn()));  // b, the oldest half-open one, goes
  EXPECT_EQ(counters.half_open_evicted.get(), 1U);
  EXPECT_TRUE(stdout_lines() == std::vector<std::string>{"[+] New connection " + a.id()});
  for (tcp_conn* x : {&c, &d}) {
    expect_passed(feed(x->syn_ack()));
    expect_passed(feed(x->ack()));
  }
  // b's handshake completes, but b was forgotten: nothing announced, and its
  // data finds no room for a pick-up.
  expect_passed(feed(b.syn_ack()));
  expect_passed(feed(b.ack()));
  expect_dropped(feed(b.client_data("data")));
  expect_dropped(feed(e.syn()));
  EXPECT_EQ(counters.syn_refused.get(), 1U);
  EXPECT_EQ(counters.midstream_refused.get(), 1U);
  EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"[+] New connection " + c.id(),
                                                      "[+] New connection " + d.id()}));
  // An end makes room again.
  expect_passed(feed(a.packet(true, a.c_next, a.s_next, RST, "")));
  idle();
  expect_passed(feed(e.syn()));
  EXPECT_EQ(limited->tracker().size(), 3U);
  EXPECT_EQ(counters.connections_open.get(), 2);
}

// A new connection on the endpoints of one whose end was never seen: a SYN
// outside the old stream's window that the server confirms ends the old
// stream and starts the new one. A SYN the server does not confirm (Linux
// answers a SYN in mid-connection with an ACK) changes nothing.
TEST_F(StreamTracking, NewConnectionOnOldEndpoints) {
  const std::string evil = token('C', "evil");
  rules({evil}, true);
  tcp_conn old;
  handshake(old);
  expect_passed(feed(old.client_data("xx ev")));

  tcp_conn forged = old;
  forged.client_isn = old.c_next + 0x10000000;
  expect_passed(feed(forged.syn()));
  expect_passed(feed(old.server_data("", ACK)));  // the challenge ACK
  const std::string il = old.client_data("il");
  expect_fin_ack(feed(il), il);
  EXPECT_EQ(stdout_lines(),
            (std::vector<std::string>{"[+] New connection " + old.id(), "BLOCKED " + evil}));

  tcp_conn first;
  first.cport = 51007;
  handshake(first);
  expect_passed(feed(first.client_data("xx ev")));
  tcp_conn second = first;
  second.client_isn = first.c_next + 0x40000000;
  second.server_isn = 0x5000;
  second.c_next = second.client_isn + 1;
  second.s_next = second.server_isn + 1;
  handshake(second);
  seen.clear();
  expect_passed(feed(second.client_data("il")));  // a fresh stream: no "evil"
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].payload, "il");
  EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"[+] New connection " + first.id(),
                                                      "[+] Connection closed: " + first.id(),
                                                      "[+] New connection " + first.id()}));
  EXPECT_EQ(counters.endpoints_reused.get(), 1U);

  // After a RST at the next sequence number, any new SYN the server confirms
  // may start one (its data is then checked against the old receivers, see
  // below).
  tcp_conn reset;
  reset.cport = 51008;
  handshake(reset);
  expect_passed(feed(reset.client_data("xx ev")));
  expect_passed(feed(reset.packet(true, reset.c_next, reset.s_next, RST | ACK, "")));
  tcp_conn again = reset;
  again.client_isn = reset.c_next + 0x30000000;
  again.server_isn = 0x6000;
  again.c_next = again.client_isn + 1;
  again.s_next = again.server_isn + 1;
  handshake(again);
  seen.clear();
  expect_passed(feed(again.client_data("il")));
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].payload, "il");
  EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"[+] New connection " + reset.id(),
                                                      "[+] Connection closed: " + reset.id(),
                                                      "[+] New connection " + reset.id()}));
  EXPECT_EQ(counters.endpoints_reused.get(), 2U);
}

// A new connection on old endpoints checks timestamps (PAWS) as its own SYN
// and SYN-ACK agreed, from their values: never from the old connection's.
TEST_F(StreamTracking, NewConnectionOnOldEndpointsTakesItsOwnTimestamps) {
  const std::string evil = token('C', "evil");
  constexpr std::uint32_t OLD = 3000000;
  struct row {
    const char* why;
    std::optional<std::uint32_t> old_ts;  // on the old connection's SYN and SYN-ACK
    std::optional<std::uint32_t> new_ts;  // on the new one's
    std::optional<std::uint32_t> late;    // TSval of a later segment of the new connection
    bool late_dropped;
  };
  const row rows[] = {
      // A new connection's clock starts anywhere, below the old one's too.
      {"timestamps on both, the new ones lower", OLD, 100, 101, false},
      {"the new connection's own PAWS check", OLD, 100, 5, true},
      {"only the new connection has them: checked", std::nullopt, 100, 5, true},
      {"only the old one had them: not checked", OLD, std::nullopt, 5, false},
  };
  std::uint16_t cport = 54000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    rules({evil}, true);
    tcp_conn old;
    old.cport = cport++;
    expect_passed(feed(with_ts(old.syn(), r.old_ts)));
    expect_passed(feed(with_ts(old.syn_ack(), r.old_ts)));
    expect_passed(feed(with_ts(old.ack(), r.old_ts)));
    expect_passed(feed(
        with_ts(old.client_data("xx "), r.old_ts ? std::optional(*r.old_ts + 1) : std::nullopt)));
    tcp_conn next = old;
    next.client_isn = old.c_next + 0x40000000;
    next.server_isn = 0x5000;
    next.c_next = next.client_isn + 1;
    next.s_next = next.server_isn + 1;
    expect_passed(feed(with_ts(next.syn(), r.new_ts)));
    expect_passed(feed(with_ts(next.syn_ack(), r.new_ts)));
    expect_passed(feed(with_ts(next.ack(), r.new_ts)));
    expect_passed(
        feed(with_ts(next.client_data("hi "), r.new_ts ? std::optional(*r.new_ts) : std::nullopt)));
    const std::uint32_t before = next.c_next;
    const nl_messages::verdict_message v = feed(with_ts(next.client_data("late"), r.late));
    if (r.late_dropped) {
      expect_dropped(v);
      next.c_next = before;
    } else {
      expect_passed(v);
    }
    const std::string p =
        with_ts(next.client_data("evil"), r.new_ts ? std::optional(*r.new_ts + 1) : std::nullopt);
    expect_fin_ack(feed(p), p);
    stdout_lines();
  }
  EXPECT_EQ(counters.endpoints_reused.get(), 4U);
}

// A new connection confirmed on endpoints whose old connection was not seen
// to end is followed from its own handshake, but the old receiver may hold
// its connection still (it dropped or challenged the SYN, or never took the
// RST), and a SYN-ACK forged in the server's name can put the new stream
// where the old receiver stands: "hello EVIL" on the old stream, "PAYLOAD"
// on the new one, and the old receiver reads both. Data of the new
// connection that the old receiver would take is cut; a new stream far from
// the old one (as a real new ISN is) is followed.
TEST_F(StreamTracking, NewConnectionWhereTheOldReceiverStandsIsCut) {
  rules({token('C', "evilpayload")}, true);
  struct row {
    const char* why;
    bool reset_first;        // a RST at the next sequence number came first
    std::int32_t client_at;  // the new client stream's start, from the old receiver's next byte
    std::int32_t server_at;  // the new server stream's start, from the old client's next byte
    bool client_sends;       // the new connection's first data comes from the client
    bool cut;
  };
  constexpr std::int32_t FAR = 0x40000000;
  const row rows[] = {
      {"the new client stream at the old next byte", false, 0, FAR, true, true},
      // Linux takes the part of a segment past its next byte.
      {"starting before the old next byte, ending after it", false, -4, FAR, true, true},
      {"ending at the old next byte: nothing for it", false, -6, FAR, true, false},
      {"the new server stream where the old client stands", false, FAR, 0, false, true},
      {"the new client stream far away, the server's data", false, FAR, 0x50000000, false, false},
      {"the new client stream far away", false, FAR, 0x50000000, true, false},
      // After a RST any SYN may start one: inside the old window too.
      {"after a RST, inside the old window", true, 100, FAR, true, true},
      {"after a RST, at the far end of the window", true, 60000, FAR, true, true},
      {"after a RST, past the window", true, 0x100000, FAR, true, false},
  };
  std::uint16_t cport = 52000;
  std::uint64_t cuts = 0;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    tcp_conn old;
    old.cport = cport++;
    handshake(old);
    expect_passed(feed(old.client_data("hello there ")));
    expect_passed(feed(old.server_data("welcome ")));
    if (r.reset_first) expect_passed(feed(old.packet(true, old.c_next, old.s_next, RST | ACK, "")));
    tcp_conn next = old;
    next.client_isn = old.c_next + static_cast<std::uint32_t>(r.client_at) - 1;
    next.server_isn = old.s_next + static_cast<std::uint32_t>(r.server_at) - 1;
    next.c_next = next.client_isn + 1;
    next.s_next = next.server_isn + 1;
    handshake(next);
    EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"[+] New connection " + old.id(),
                                                        "[+] Connection closed: " + old.id(),
                                                        "[+] New connection " + old.id()}));
    seen.clear();
    const std::string p = r.client_sends ? next.client_data("hello!") : next.server_data("hello!");
    if (r.cut) {
      expect_fin_ack(feed(p), p);
      EXPECT_TRUE(seen.empty());
      // The connection stays cut: nothing more of it passes.
      expect_dropped(feed(r.client_sends ? next.client_data("more") : next.server_data("more")));
      ++cuts;
    } else {
      expect_passed(feed(p));
      ASSERT_EQ(seen.size(), 1U);
      EXPECT_EQ(seen[0].payload, "hello!");  // matched afresh
    }
    stdout_lines();
  }
  EXPECT_EQ(counters.old_receiver_cuts.get(), cuts);
}

// A connection the filter let go of without seeing its end (its RST settled,
// an idle time-out) leaves its receivers' places behind, TCP_ENDED_MEMORY of
// them per queue, oldest forgotten first: a new handshake on its endpoints
// is checked against them as if it had ended the connection itself. A clean
// close by both FINs leaves nothing.
TEST_F(StreamTracking, ConnectionsEndedUnseenAreRememberedForTheirEndpoints) {
  rules({token('C', "evil")}, true);
  nfq::tcp_tracker::limits l = nfq::tcp_tracker::DEFAULT_LIMITS;
  l.rst_settle = 0;
  l.idle_timeout = 1;
  l.ended_memory = 2;
  use_limits(l);
  enum class end { rst, idle, fins };
  const auto ended = [&](std::uint16_t cport, end how) {
    tcp_conn c;
    c.cport = cport;
    handshake(c);
    expect_passed(feed(c.client_data("hello ")));
    if (how == end::rst) expect_passed(feed(c.packet(true, c.c_next, c.s_next, RST | ACK, "")));
    if (how == end::fins) {
      expect_passed(feed(c.client_data("", FIN | ACK)));
      expect_passed(feed(c.server_data("", FIN | ACK)));
      --c.c_next;  // the old receiver's next data byte, as the others'
    }
    return c;
  };
  // The new client stream starts at the old receiver's next byte.
  const auto reused = [](const tcp_conn& old) {
    tcp_conn next = old;
    next.client_isn = old.c_next - 1;
    next.server_isn = old.s_next + 0x40000000;
    next.c_next = next.client_isn + 1;
    next.s_next = next.server_isn + 1;
    return next;
  };
  tcp_conn by_rst = ended(52100, end::rst);
  tcp_conn by_idle = ended(52101, end::idle);
  tcp_conn by_fins = ended(52102, end::fins);
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  idle();  // the RST settles, the idle one times out
  for (tcp_conn* old : {&by_rst, &by_idle}) {
    tcp_conn next = reused(*old);
    handshake(next);
    const std::string p = next.client_data("PAYLOAD");
    expect_fin_ack(feed(p), p);
  }
  tcp_conn next = reused(by_fins);
  handshake(next);
  expect_passed(feed(next.client_data("PAYLOAD")));
  EXPECT_EQ(counters.old_receiver_cuts.get(), 2U);
  EXPECT_EQ(counters.ended_forgotten.get(), 0U);

  // At the limit the oldest is forgotten (counted): its endpoints are then
  // followed as new.
  tcp_conn first = ended(52103, end::rst), second = ended(52104, end::rst),
           third = ended(52105, end::rst);
  const std::size_t sent_before = cuts_sent.packets.size();
  idle();
  EXPECT_EQ(counters.ended_forgotten.get(), 1U);
  // The forgotten connection's receivers get a RST each, in the other end's
  // name, at the byte each expects (the server's last acknowledgement: it
  // acknowledged none of "hello "): one that still holds the connection
  // drops it, so no forged connection can continue it.
  std::vector<std::pair<std::uint16_t, std::uint32_t>> resets;
  for (std::size_t i = sent_before; i < cuts_sent.packets.size(); ++i) {
    const std::string& bytes = cuts_sent.packets[i];
    const Tins::IP ip(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                      static_cast<std::uint32_t>(bytes.size()));
    const Tins::TCP& tcp = ip.rfind_pdu<Tins::TCP>();
    EXPECT_EQ(tcp.flags(), Tins::TCP::RST);
    resets.emplace_back(tcp.sport(), tcp.seq());
  }
  const std::vector<std::pair<std::uint16_t, std::uint32_t>> want = {
      {first.cport, first.c_next - 6}, {first.sport, first.s_next}};
  EXPECT_EQ(resets, want);
  EXPECT_EQ(counters.ended_receivers_reset.get(), 2U);
  for (tcp_conn* old : {&first, &third}) {
    tcp_conn again = reused(*old);
    handshake(again);
    const std::string p = again.client_data("PAYLOAD");
    if (old == &first) {
      expect_passed(feed(p));
    } else {
      expect_fin_ack(feed(p), p);
    }
  }
  EXPECT_EQ(counters.old_receiver_cuts.get(), 3U);
}

// libtins cannot serialise a TCP option with a length of 2 other than
// SACK-permitted (here 34, a TCP Fast Open cookie request). A blocked segment
// carrying one cannot be rewritten, and is dropped rather than let through.
TEST_F(StreamTracking, UnserialisableRewriteDropsTheSegment) {
  const std::string evil = token('C', "evil");
  rules({evil}, false);
  tcp_conn c;
  handshake(c);
  const std::uint32_t seq = c.c_next;
  Tins::TCP tcp(c.sport, c.cport);
  tcp.seq(seq);
  tcp.ack_seq(c.s_next);
  tcp.flags(PSH | ACK);
  tcp.mss(1460);  // 4 option bytes, replaced below
  Tins::IP ip = Tins::IP(c.server, c.client) / tcp / Tins::RawPDU(std::string("evil"));
  Tins::PDU::serialization_type bytes = ip.serialize();
  ASSERT_EQ(bytes.size(), 20U + 24U + 4U);
  const std::uint8_t option[] = {34, 2, 1, 1};  // kind 34 length 2, then NOP NOP
  std::memcpy(bytes.data() + 40, option, sizeof option);
  const std::string packet(bytes.begin(), bytes.end());

  // Such warnings are limited to a few a second per thread: start in a fresh
  // second, so that this one is written even when the test is repeated (it
  // then carries the count of those held back before it).
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  for (const auto second = now.tv_sec; now.tv_sec == second;) {
    usleep(10000);
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  }
  testing::internal::CaptureStderr();
  const nl_messages::verdict_message v = feed(packet);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(v.verdict, static_cast<std::uint32_t>(NF_DROP));
  EXPECT_FALSE(v.packet.has_value());
  EXPECT_TRUE(std::regex_match(
      err, std::regex(
               R"(\[info\] \[block\] [^\n]* tcp [^\n]*\n)"
               R"(\[warning\] \[NetfilterQueue\.queue_cb\] cannot rewrite blocked TCP )"
               R"(segment, dropped: Serialization error( \([0-9]+ similar lines held back\))?\n)")))
      << err;
  EXPECT_EQ(seen.size(), 1U);
}

}  // namespace
