// TCP stream tracking through the packet handler. Whole connections are
// crafted segment by segment with libtins and fed to build_verdict of a real
// queue endpoint (bound in this process's private network namespace); the
// tests check the verdicts, the records the matcher was handed, the "[+]" and
// "BLOCKED" lines, and the stream matchers left in the queue context.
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
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "matching/hyperscan_matcher.hpp"
#include "packet/packet_handler.hpp"
#include "packet/packet_layers.hpp"
#include "rules/active_rules.hpp"
#include "support/nl_messages.hpp"
#include "support/rule_tokens.hpp"

namespace {

namespace nl_messages = nfq::test::nl_messages;
using nfq::direction;

// The matcher's key of "<client>:<port> - <server>:<port>".
nfq::stream_key key_from_id(const std::string& id) {
  const std::size_t dash = id.find(" - ");
  nfq::stream_key key;
  const auto side = [&key](const std::string& text, std::array<std::uint8_t, 16>& addr,
                           std::uint16_t& port) {
    const std::size_t colon = text.rfind(':');
    const std::string address = text.substr(0, colon);
    key.ipv6 = address.find(':') != std::string::npos;
    EXPECT_EQ(inet_pton(key.ipv6 ? AF_INET6 : AF_INET, address.c_str(), addr.data()), 1) << text;
    port = static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1)));
  };
  side(id.substr(0, dash), key.client_addr, key.client_port);
  side(id.substr(dash + 3), key.server_addr, key.server_port);
  return key;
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
  void forget(const nfq::stream_key& stream) override { real_.forget(stream); }
  const nfq::hyperscan_matcher& real() const { return real_; }

 private:
  nfq::hyperscan_matcher real_;
};

// A rule token: '1' (case-sensitive), 'C'/'S', then the pattern in hex.
std::string token(char d, std::string_view pattern) { return nfq::test::rule_token(d, pattern); }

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

  std::string id() const {
    return client + ":" + std::to_string(cport) + " - " + server + ":" + std::to_string(sport);
  }

  std::string packet(bool from_client, std::uint32_t seq, std::uint32_t ack, std::uint16_t flags,
                     std::string_view data) const {
    Tins::TCP tcp(from_client ? sport : cport, from_client ? cport : sport);
    tcp.seq(seq);
    tcp.ack_seq(ack);
    tcp.flags(flags);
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

  std::string syn(std::uint16_t flags = SYN) const { return packet(true, client_isn, 0, flags, ""); }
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
  nfq::queue_endpoint endpoint{1000};
  nfq::queue_counters counters;
  nfq::packet_handler q{endpoint, matcher, counters};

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
  nl_messages::verdict_message feed(const std::string& packet) {
    testing::internal::CaptureStdout();
    const nl_messages::judged result = nl_messages::judge(q, packet, ++packet_id);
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
  tcp_conn inspected_connection(std::uint16_t cport) {
    rules({token('C', "evil"), token('S', "evil")}, true);
    tcp_conn c;
    c.cport = cport;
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
  // segment, with everything else as received and lengths and checksums
  // written anew.
  static void expect_fin_ack(const nl_messages::verdict_message& v, const std::string& original,
                             bool v6 = false) {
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
    EXPECT_EQ(now.seq(), was.seq());
    EXPECT_EQ(now.ack_seq(), was.ack_seq());
    EXPECT_EQ(now.sport(), was.sport());
    EXPECT_EQ(now.dport(), was.dport());
    EXPECT_EQ(now.inner_pdu(), nullptr) << "payload left in the rewritten segment";
    EXPECT_EQ(size, (v6 ? 40U : 20U) + now.header_size());
    // libtins computes lengths and checksums when serialising: a packet that
    // serialises back to its own bytes carries correct ones.
    const Tins::PDU::serialization_type again = after->serialize();
    EXPECT_EQ(std::string(again.begin(), again.end()), *v.packet);
  }

  std::uint32_t packet_id = 0;
  std::string written;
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
  EXPECT_EQ(static_cast<unsigned>(matcher.real().has_stream(direction::client, key_from_id(c.id()))), 1U);
  EXPECT_EQ(static_cast<unsigned>(matcher.real().has_stream(direction::server, key_from_id(c.id()))), 1U);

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
                         [](const testing::TestParamInfo<bool>& p) { return p.param ? "stream" : "block"; });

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
      expect_fin_ack(v, again);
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
      {"FIN from the client, then from the server", false,
       {{true, FIN | ACK}, {false, FIN | ACK}, {true, ACK}}},
      {"FIN from the server, then from the client", false,
       {{false, FIN | ACK}, {true, FIN | ACK}, {false, ACK}}},
      {"RST from the client", false, {{true, RST | ACK}}},
      {"RST from the server", false, {{false, RST}}},
      {"RST after a half close", false, {{true, FIN | ACK}, {false, RST}}},
      // A blocked connection is still followed until it ends.
      {"FIN both ways after a block", true, {{false, FIN | ACK}, {true, FIN | ACK}}},
  };
  std::uint16_t cport = 54000;
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    tcp_conn c = inspected_connection(cport++);
    EXPECT_EQ(static_cast<unsigned>(matcher.real().has_stream(direction::client, key_from_id(c.id()))) + static_cast<unsigned>(matcher.real().has_stream(direction::server, key_from_id(c.id()))), 2U);
    if (r.block_first) {
      const std::string bad = c.client_data("evil");
      expect_fin_ack(feed(bad), bad);
    }
    stdout_lines();
    for (const step& s : r.steps) {
      expect_passed(feed(s.from_client ? c.client_data("", s.flags) : c.server_data("", s.flags)));
    }
    EXPECT_EQ(stdout_lines(), std::vector<std::string>{"[+] Connection closed: " + c.id()});
    EXPECT_FALSE(has_matchers(c.id()));
    // The connection is forgotten: a late segment is neither followed nor
    // matched (and dropped when the connection was cut).
    const std::size_t calls = seen.size();
    const nl_messages::verdict_message late = feed(c.client_data("evil late"));
    if (r.block_first) {
      expect_dropped(late);
    } else {
      expect_passed(late);
    }
    EXPECT_EQ(seen.size(), calls);
    EXPECT_TRUE(stdout_lines().empty());
  }
  EXPECT_EQ(matcher.real().open_streams(direction::client), 0U);
  EXPECT_EQ(matcher.real().open_streams(direction::server), 0U);
}

// The follower gives up a connection that holds too much out-of-order data
// (more than 512 chunks) through the termination handler; that end, too,
// writes one line and closes the matchers, also when the segment that goes
// over the limit ends the connection as well.
TEST_F(StreamTracking, BufferLimitEndsConnectionOnce) {
  std::uint16_t cport = 55000;
  for (const std::uint16_t last_flags : {std::uint16_t(PSH | ACK), std::uint16_t(RST | ACK)}) {
    SCOPED_TRACE(last_flags);
    tcp_conn c = inspected_connection(cport++);
    stdout_lines();
    // 1-byte chunks at every other byte, past a gap at the next sequence number.
    const std::uint32_t offset = c.c_next - (c.client_isn + 1);
    for (std::uint32_t i = 1; i <= 512; ++i) expect_passed(feed(c.client_data_at(offset + 2 * i, "x")));
    EXPECT_TRUE(stdout_lines().empty());
    EXPECT_TRUE(has_matchers(c.id()));
    expect_passed(feed(c.packet(true, c.client_isn + 1 + offset + 2 * 513, c.s_next, last_flags, "x")));
    EXPECT_EQ(stdout_lines(), std::vector<std::string>{"[+] Connection closed: " + c.id()});
    EXPECT_FALSE(has_matchers(c.id()));
  }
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
  expect_passed(feed(c.syn()));  // a late duplicate after the data
  const std::string bad = c.client_data("il");
  expect_fin_ack(feed(bad), bad);
  EXPECT_EQ(stdout_lines(), (std::vector<std::string>{"[+] New connection " + c.id(),
                                                       "BLOCKED " + evil}));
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
  EXPECT_EQ(stdout_lines(),
            std::vector<std::string>{"[+] New connection 2001:db8::10:51000 - 2001:db8::1:0:0:5:443"});
}

// Connections whose opening the follower did not see are not followed.
TEST_F(StreamTracking, ConnectionsSeenMidwayAreNotFollowed) {
  rules({token('C', "evil"), token('S', "evil")}, true);
  tcp_conn midway;  // data without any handshake
  tcp_conn from_syn_ack;  // the SYN was missed
  from_syn_ack.cport = 51001;
  std::vector<std::string> packets = {midway.client_data("evil"), midway.server_data("evil"),
                                      from_syn_ack.syn_ack(), from_syn_ack.ack(),
                                      from_syn_ack.client_data("evil")};
  for (const std::string& p : packets) {
    expect_passed(feed(p));
  }
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(stdout_lines().empty());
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
      err, std::regex(R"(\[info\] \[block\] [^\n]* tcp [^\n]*\n)"
                      R"(\[warning\] \[NetfilterQueue\.queue_cb\] cannot rewrite blocked TCP )"
                      R"(segment, dropped: Serialization error( \([0-9]+ similar lines held back\))?\n)")))
      << err;
  EXPECT_EQ(seen.size(), 1U);
}

}  // namespace
