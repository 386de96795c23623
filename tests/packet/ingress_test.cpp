// SPDX-License-Identifier: GPL-2.0-or-later
// Each end of a TCP connection is bound to the interface its first segment
// came in on (the queued packet's input device, 0 for this host's own on
// OUTPUT): a segment in its name on another interface is dropped and
// counted, whatever the connection's state; with TCP_BIND_INTERFACES=0
// nothing is. Packets built in memory, queued with the interface they came in on.
#include <gtest/gtest.h>
#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "matching/hyperscan_matcher.hpp"
#include "packet/packet_handler.hpp"
#include "packet/tcp/ingress.hpp"
#include "rules/active_rules.hpp"
#include "support/nl_messages.hpp"
#include "support/packets.hpp"
#include "support/rule_tokens.hpp"

namespace {

namespace nl = nfq::test::nl_messages;
constexpr std::uint16_t FIN = Tins::TCP::FIN;
constexpr std::uint16_t SYN = Tins::TCP::SYN;
constexpr std::uint16_t ACK = Tins::TCP::ACK;
constexpr std::uint16_t PSH = Tins::TCP::PSH;

// The interfaces of a gateway, and this host.
constexpr std::uint32_t CLIENT_SIDE = 2, SERVER_SIDE = 3, LOCAL = 0;

// One connection's segments; the client's numbers cross 2^32.
struct conn {
  std::uint32_t client_isn = 0xfffffff0, server_isn = 0x40000;

  static std::string packet(bool from_client, std::uint32_t seq, std::uint32_t ack,
                            std::uint16_t flags, std::string_view data = {}) {
    Tins::TCP tcp(from_client ? 443 : 40001, from_client ? 40001 : 443);
    tcp.seq(seq);
    tcp.ack_seq(ack);
    tcp.flags(flags);
    tcp.window(65535);
    Tins::IP ip = Tins::IP(from_client ? "198.18.2.2" : "198.18.1.2",
                           from_client ? "198.18.1.2" : "198.18.2.2") /
                  tcp;
    if (!data.empty()) ip /= Tins::RawPDU(std::string(data));
    return nfq::test::bytes_of(ip);
  }
  std::string syn() const { return packet(true, client_isn, 0, SYN); }
  std::string synack() const { return packet(false, server_isn, client_isn + 1, SYN | ACK); }
  std::string client(std::uint32_t offset, std::string_view data, std::uint16_t flags = PSH | ACK,
                     std::uint32_t acked = 0) const {
    return packet(true, client_isn + 1 + offset, server_isn + 1 + acked, flags, data);
  }
  std::string server(std::uint32_t offset, std::string_view data, std::uint16_t flags = PSH | ACK,
                     std::uint32_t acked = 0) const {
    return packet(false, server_isn + 1 + offset, client_isn + 1 + acked, flags, data);
  }
};

enum class fate { passed, dropped, cut };

class Ingress : public testing::Test {
 protected:
  // A filter whose settings `adjust` changes first.
  template <typename Adjust>
  void start(Adjust adjust) {
    nfq::packet_handler::settings s = nfq::test::sending_to(sent);
    s.tcp.bind_interfaces = true;
    s.tcp.pickup = false;
    adjust(s.tcp);
    handler.reset();  // the tracker lets go of the matcher it uses first
    matcher = std::make_unique<nfq::hyperscan_matcher>(active);
    counters = std::make_unique<nfq::queue_counters>();
    handler = std::make_unique<nfq::packet_handler>(out, *matcher, *counters, s);
  }
  void start() {
    start([](nfq::tcp_tracker::limits&) {});
  }

  fate feed(const std::string& packet, std::uint32_t indev) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const nl::judged r = nl::judge(
        *handler, nl::packet_message(1000, ++id, packet, true, std::nullopt, 0,
                                     indev == LOCAL ? NF_INET_LOCAL_OUT : NF_INET_FORWARD, indev));
    testing::internal::GetCapturedStdout();
    stderr_text += testing::internal::GetCapturedStderr();
    EXPECT_TRUE(r.answer.has_value());
    if (!r.answer || r.answer->verdict == NF_DROP) return fate::dropped;
    // Edited packets here are cuts (no SYN carries data, and an MSS option is left alone).
    return r.answer->packet && packet.size() > r.answer->packet->size() ? fate::cut : fate::passed;
  }
  // The handshake, the client's first segments on `client_in`, the server's on `server_in`.
  void handshake(std::uint32_t client_in, std::uint32_t server_in) {
    ASSERT_EQ(feed(c.syn(), client_in), fate::passed);
    ASSERT_EQ(feed(c.synack(), server_in), fate::passed);
    ASSERT_EQ(feed(c.client(0, "", ACK), client_in), fate::passed);
  }
  std::uint64_t dropped() const { return counters->wrong_interface_dropped.get(); }

  nfq::active_rules active{std::make_shared<const nfq::rule_set>(
      std::vector<std::string>{nfq::test::rule_token('C', "evil")}, true)};
  nfq::test::sent_packets sent;
  nl::verdict_log out;
  std::unique_ptr<nfq::queue_counters> counters;
  std::unique_ptr<nfq::hyperscan_matcher> matcher;
  std::unique_ptr<nfq::packet_handler> handler;
  std::uint32_t id = 0;
  conn c;
  std::string stderr_text;
};

// A segment in an end's name, after the handshake bound both ends.
TEST_F(Ingress, SegmentInAnEndsNameOnAnotherInterfaceIsDropped) {
  struct row {
    const char* why;
    std::uint32_t client_in, server_in;
    bool from_client;  // whose name the segment carries
    std::uint32_t came_in;
    bool bind;
    fate expected;
  };
  const row rows[] = {
      {"the server's own, on its side", CLIENT_SIDE, SERVER_SIDE, false, SERVER_SIDE, true,
       fate::passed},
      {"the client's own, on its side", CLIENT_SIDE, SERVER_SIDE, true, CLIENT_SIDE, true,
       fate::passed},
      {"the server's, forged on the client's side", CLIENT_SIDE, SERVER_SIDE, false, CLIENT_SIDE,
       true, fate::dropped},
      {"the client's, forged on the server's side", CLIENT_SIDE, SERVER_SIDE, true, SERVER_SIDE,
       true, fate::dropped},
      {"the server on this host (OUTPUT), forged from the client's side", CLIENT_SIDE, LOCAL, false,
       CLIENT_SIDE, true, fate::dropped},
      {"the client's, claimed sent by this host", CLIENT_SIDE, LOCAL, true, LOCAL, true,
       fate::dropped},
      {"this host's own to itself: both ends local", LOCAL, LOCAL, false, LOCAL, true,
       fate::passed},
      {"an interface index too high to be bound", CLIENT_SIDE, 70000, false, CLIENT_SIDE, true,
       fate::passed},
      {"the highest index that is bound", CLIENT_SIDE, nfq::ingress::MOST_BOUND, false, 70000, true,
       fate::dropped},
      {"TCP_BIND_INTERFACES=0", CLIENT_SIDE, SERVER_SIDE, false, CLIENT_SIDE, false, fate::passed},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    start([&](nfq::tcp_tracker::limits& l) { l.bind_interfaces = r.bind; });
    handshake(r.client_in, r.server_in);
    // An acknowledgement the receiver takes, so that only the interface decides.
    const std::string segment = r.from_client ? c.client(0, "", ACK) : c.server(0, "", ACK);
    EXPECT_EQ(feed(segment, r.came_in), r.expected);
    EXPECT_EQ(dropped(), r.expected == fate::dropped ? 1U : 0U);
  }
  EXPECT_NE(stderr_text.find("[warning] [tcp_tracker] TCP segment in the name of an end that "
                             "comes in on interface 3, come in on 2 (0: this host): dropped; "
                             "TCP_BIND_INTERFACES=0 turns this off: 198.18.1.2:40001 - "
                             "198.18.2.2:443"),
            std::string::npos)
      << stderr_text;
}

// The client's FIN dies behind the filter; from the client's side come the
// server's FIN|ACK, and the SYN-ACK of a new connection whose streams go on
// where the server's old one stands: "ev" and "il" on either side of it.
// Bound, the forged segments are dropped and the connection goes on: "il"
// is cut. Unbound, the filter takes the forged close and the new handshake,
// and "il" passes as the first data of a new connection (the attack).
TEST_F(Ingress, CloseAndHandshakeForgedFromTheClientsSide) {
  for (const bool bind : {true, false}) {
    SCOPED_TRACE(bind ? "bound" : "unbound");
    start([&](nfq::tcp_tracker::limits& l) { l.bind_interfaces = bind; });
    handshake(CLIENT_SIDE, SERVER_SIDE);
    ASSERT_EQ(feed(c.client(0, "hello ev"), CLIENT_SIDE), fate::passed);
    ASSERT_EQ(feed(c.server(0, "", ACK, 8), SERVER_SIDE), fate::passed);
    const fate forged = bind ? fate::dropped : fate::passed;
    feed(c.client(8, "", FIN | ACK), CLIENT_SIDE);
    EXPECT_EQ(feed(c.server(0, "", FIN | ACK, 9), CLIENT_SIDE), forged);
    feed(c.client(9, "", ACK, 1), CLIENT_SIDE);
    conn again = c;
    again.client_isn = c.client_isn + 8;
    feed(again.syn(), CLIENT_SIDE);
    EXPECT_EQ(feed(again.synack(), CLIENT_SIDE), forged);
    feed(again.client(0, "", ACK), CLIENT_SIDE);
    const fate rest = feed(again.client(0, "il"), CLIENT_SIDE);
    if (bind) {
      EXPECT_NE(rest, fate::passed) << "the rest of the pattern reached the server";
      EXPECT_GE(dropped(), 2U);
    } else {
      EXPECT_EQ(rest, fate::passed) << "the unbound filter was not fooled: no attack here";
      EXPECT_EQ(dropped(), 0U);
    }
  }
}

// A half-open connection: the client's SYN binds its end, the SYN-ACK that
// answers it the server's. What comes in the server's name before that
// binds nothing (a third party on the client's side who does not know the
// SYN's number cannot keep the server's answer out); once it is bound, a
// SYN-ACK from the client's side is dropped even when it answers the SYN.
TEST_F(Ingress, HalfOpenServerEndIsBoundByTheSynAckAnsweringTheSyn) {
  start();
  ASSERT_EQ(feed(c.syn(), CLIENT_SIDE), fate::passed);
  conn blind = c;
  blind.client_isn = 0x1234;  // a SYN-ACK for another SYN
  blind.server_isn = 0x99999;
  EXPECT_EQ(feed(blind.synack(), CLIENT_SIDE), fate::passed) << "ignored, as before";
  EXPECT_EQ(feed(c.server(0, "", ACK), CLIENT_SIDE), fate::passed) << "ignored, as before";
  EXPECT_EQ(feed(c.synack(), SERVER_SIDE), fate::passed);
  conn forged = c;
  forged.server_isn = 0x99999;
  EXPECT_EQ(feed(forged.synack(), CLIENT_SIDE), fate::dropped);
  EXPECT_EQ(feed(c.client(0, "", ACK), CLIENT_SIDE), fate::passed);
  EXPECT_EQ(feed(c.client(0, "hello"), CLIENT_SIDE), fate::passed);
  EXPECT_EQ(feed(c.server(0, "welcome", PSH | ACK, 5), SERVER_SIDE), fate::passed);
  EXPECT_EQ(feed(c.server(7, "", ACK, 5), CLIENT_SIDE), fate::dropped);
  EXPECT_EQ(dropped(), 2U);
}

// Picked up midstream (TCP_PICKUP=1), each end is bound by the first of its
// segments the filter sees.
TEST_F(Ingress, PickedUpEndsAreBoundByTheirFirstSegments) {
  start([](nfq::tcp_tracker::limits& l) { l.pickup = true; });
  ASSERT_EQ(feed(c.client(100, "hello"), CLIENT_SIDE), fate::passed);
  ASSERT_EQ(feed(c.server(0, "", ACK, 105), SERVER_SIDE), fate::passed);
  EXPECT_EQ(feed(c.server(0, "", ACK, 105), CLIENT_SIDE), fate::dropped);
  EXPECT_EQ(feed(c.client(105, "more"), SERVER_SIDE), fate::dropped);
  EXPECT_EQ(feed(c.client(105, "more"), CLIENT_SIDE), fate::passed);
  EXPECT_EQ(dropped(), 2U);
}

}  // namespace
