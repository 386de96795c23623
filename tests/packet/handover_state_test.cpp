// SPDX-License-Identifier: GPL-2.0-or-later
// A queue's state handed to the next filter: connections followed by one
// packet handler are written out, read into a second handler of their own
// (its own matcher, the same rules), and both must give the same verdicts
// on what comes next; a state that is truncated, changed or of another
// format is refused with handover_error, never read in part.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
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
constexpr std::uint16_t SYN = Tins::TCP::SYN;
constexpr std::uint16_t ACK = Tins::TCP::ACK;
constexpr std::uint16_t PSH = Tins::TCP::PSH;

// One connection's segments; the sequence numbers cross 2^32 early.
struct conn {
  std::uint16_t cport;
  bool v6 = false;
  std::uint32_t client_isn = 0xfffffff0, server_isn = 0xfffffff8;

  std::string packet(bool from_client, std::uint32_t seq, std::uint32_t ack, std::uint16_t flags,
                     std::string_view data) const {
    Tins::TCP tcp(from_client ? 443 : cport, from_client ? cport : 443);
    tcp.seq(seq);
    tcp.ack_seq(ack);
    tcp.flags(flags);
    tcp.window(65535);
    Tins::PDU::serialization_type bytes;
    if (v6) {
      Tins::IPv6 ip = Tins::IPv6(from_client ? "2001:db8::2" : "2001:db8::1",
                                 from_client ? "2001:db8::1" : "2001:db8::2") /
                      tcp;
      if (!data.empty()) ip /= Tins::RawPDU(std::string(data));
      bytes = ip.serialize();
    } else {
      Tins::IP ip = Tins::IP(from_client ? "198.18.0.2" : "198.18.0.1",
                             from_client ? "198.18.0.1" : "198.18.0.2") /
                    tcp;
      if (!data.empty()) ip /= Tins::RawPDU(std::string(data));
      bytes = ip.serialize();
    }
    return {bytes.begin(), bytes.end()};
  }
  // Data at `offset` into each stream, acknowledging `acked` bytes of the other.
  std::string client(std::uint32_t offset, std::string_view data, std::uint32_t acked = 0) const {
    return packet(true, client_isn + 1 + offset, server_isn + 1 + acked, PSH | ACK, data);
  }
  std::string server(std::uint32_t offset, std::string_view data, std::uint32_t acked = 0) const {
    return packet(false, server_isn + 1 + offset, client_isn + 1 + acked, PSH | ACK, data);
  }
  std::vector<std::string> handshake() const {
    return {packet(true, client_isn, 0, SYN, ""),
            packet(false, server_isn, client_isn + 1, SYN | ACK, ""),
            packet(true, client_isn + 1, server_isn + 1, ACK, "")};
  }
};

// The clock of every queue here: seconds the test moves on.
std::int64_t now_seconds = 1000;
std::int64_t test_clock() { return now_seconds; }

// One filter's queue: its own matcher and handler, the rules shared.
struct queue {
  explicit queue(const nfq::active_rules& rules)
      : matcher(rules), handler(out, matcher, counters, settings()) {
    matcher.count_into(counters);
  }
  nfq::packet_handler::settings settings() {
    nfq::packet_handler::settings s = nfq::test::sending_to(sent);
    s.clock = test_clock;
    return s;
  }

  // `indev`: the interface it came in on (0: sent by this host).
  nl::verdict_message feed(const std::string& packet, std::uint32_t indev = 0) {
    testing::internal::CaptureStdout();
    const nl::judged r = nl::judge(
        handler,
        nl::packet_message(1000, ++id, packet, true, std::nullopt, 0, NF_INET_FORWARD, indev));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.rc, MNL_CB_OK);
    return r.answer.value_or(nl::verdict_message{});
  }

  nfq::test::sent_packets sent;
  nl::verdict_log out;
  nfq::queue_counters counters;
  nfq::hyperscan_matcher matcher;
  nfq::packet_handler handler;
  std::uint32_t id = 0;
};

constexpr nfq::handover::limits LIMITS{131072, 8u << 20, 65536, 8192};

class Handover : public testing::Test {
 protected:
  nfq::active_rules active{std::make_shared<const nfq::rule_set>(
      std::vector<std::string>{nfq::test::rule_token('C', "evil"),
                               nfq::test::rule_token('S', "secret")},
      true)};
  queue old_filter{active};

  // What the old filter's queue writes, as the next one reads it.
  std::string body(nfq::tcp_tracker::handover_count* count = nullptr) {
    nfq::handover::queue_state s;
    const auto c = old_filter.handler.export_state(s);
    if (count != nullptr) *count = c;
    return nfq::handover::encode(s);
  }
};

// Connections in every state the tracker carries, then the same segments to
// the old handler and to one that took its state: the same verdicts, and the
// ones a filter that never saw them would not give.
TEST_F(Handover, NextSegmentsGetTheVerdictsTheOldFilterWouldGive) {
  const conn in_order{50001}, out_of_order{50002}, unacked{50003}, split{50004}, was_cut{50005},
      v6{50006, true};
  // The old filter passes nothing once its state went: a twin fed the same
  // packets stands in for it after the handover.
  queue twin(active);
  const auto both = [&](const std::string& p) {
    twin.feed(p);
    return old_filter.feed(p);
  };
  for (const conn* c : {&in_order, &out_of_order, &unacked, &split, &was_cut, &v6})
    for (const std::string& p : c->handshake()) both(p);
  both(in_order.client(0, "hello"));
  both(in_order.server(0, "hi", 5));
  // "il!" held out of order, its first two bytes still to come.
  both(out_of_order.client(2, "il!"));
  // Passed, never acknowledged: a later copy with other bytes is given back as it passed.
  both(unacked.client(0, "abcdef"));
  // The first half of a pattern; the second comes after the handover.
  both(split.client(0, "xx ev"));
  both(v6.client(0, "ev"));
  EXPECT_EQ(both(was_cut.client(0, "evil")).verdict, static_cast<std::uint32_t>(NF_ACCEPT));
  ASSERT_EQ(old_filter.handler.cuts().size(), 1U);

  nfq::tcp_tracker::handover_count count;
  const std::string state = body(&count);
  EXPECT_EQ(count.carried, 6U);
  EXPECT_EQ(count.left, 0U);
  queue next(active);
  const auto taken = next.handler.import_state(nfq::handover::decode(state, LIMITS));
  EXPECT_EQ(taken.carried, 6U);
  EXPECT_EQ(next.handler.tracker().size(), 6U);
  EXPECT_EQ(next.handler.cuts().size(), 1U);

  struct step {
    std::string packet;
    std::uint32_t verdict;
    bool rewritten;
    const char* why;
  };
  const step steps[] = {
      {in_order.client(5, " world", 2), NF_ACCEPT, false, "in order, nothing to match"},
      {in_order.server(2, " secret", 11), NF_ACCEPT, true,
       "a server rule on the server's stream: cut"},
      {out_of_order.client(0, "ev"), NF_ACCEPT, true,
       "fills the gap before the held bytes: \"evil!\", cut"},
      {unacked.client(0, "abXdef"), NF_ACCEPT, true, "other bytes for what passed: the first copy"},
      {split.client(5, "il yy"), NF_ACCEPT, true, "the pattern split across the handover: cut"},
      {v6.client(2, "il"), NF_ACCEPT, true, "the same over IPv6"},
      {was_cut.client(4, "more"), NF_DROP, false, "a cut connection stays cut"},
  };
  for (const step& s : steps) {
    const nl::verdict_message before = twin.feed(s.packet);
    const nl::verdict_message after = next.feed(s.packet);
    EXPECT_EQ(after.verdict, s.verdict) << s.why;
    EXPECT_EQ(after.packet.has_value(), s.rewritten) << s.why;
    EXPECT_EQ(after.verdict, before.verdict) << s.why;
    EXPECT_EQ(after.packet, before.packet) << s.why;
  }
  // A filter that never saw them cuts all of them at their first data.
  queue fresh(active);
  EXPECT_TRUE(fresh.feed(in_order.client(5, " world", 2)).packet.has_value());
}

// The tail a connection keeps for reloads goes with it: a rule added after
// the handover still sees a pattern begun before it.
TEST_F(Handover, TailGoesWithTheConnection) {
  const conn c{50031};
  for (const std::string& p : c.handshake()) old_filter.feed(p);
  old_filter.feed(c.client(0, "zz nas"));
  const std::string state = body();
  queue next(active);
  ASSERT_EQ(next.handler.import_state(nfq::handover::decode(state, LIMITS)).carried, 1U);
  active.replace({nfq::test::rule_token('C', "evil"), nfq::test::rule_token('C', "nasty"),
                  nfq::test::rule_token('S', "secret")});
  const nl::verdict_message v = next.feed(c.client(6, "ty"));
  EXPECT_EQ(v.verdict, static_cast<std::uint32_t>(NF_ACCEPT));
  EXPECT_TRUE(v.packet.has_value())
      << "the added rule's pattern, split across the handover, is cut";
  EXPECT_EQ(next.counters.reload_tails_fed.get(), 1U);
  EXPECT_EQ(next.counters.reload_tail_short.get(), 0U)
      << "cut for the rule, not for a missing tail";
}

// A connection the old filter let go of unseen (a RST it cannot know was
// taken) still guards its endpoints in the next filter: a forged handshake
// whose stream lands where the old server stands is cut there too.
TEST_F(Handover, ConnectionsEndedUnseenGoWithTheState) {
  const conn c{50041};
  for (const std::string& p : c.handshake()) old_filter.feed(p);
  old_filter.feed(c.client(0, "hello "));
  old_filter.feed(c.packet(true, c.client_isn + 1 + 6, c.server_isn + 1, Tins::TCP::RST, ""));
  now_seconds += 5;  // the RST settles: the table lets the connection go
  old_filter.handler.idle();
  ASSERT_EQ(old_filter.handler.tracker().size(), 0U);
  const std::string state = body();
  ASSERT_EQ(nfq::handover::decode(state, LIMITS).ended.size(), 1U);
  queue next(active);
  next.handler.import_state(nfq::handover::decode(state, LIMITS));

  conn again = c;  // the same endpoints, the client's stream where the old server stands
  again.client_isn = c.client_isn + 6;
  again.server_isn = 0x12345678;
  for (const std::string& p : again.handshake()) next.feed(p);
  const nl::verdict_message v = next.feed(again.client(0, "PAYLOAD"));
  EXPECT_TRUE(v.packet.has_value()) << "cut, not followed afresh";
  EXPECT_EQ(next.counters.old_receiver_cuts.get(), 1U);
}

// A new connection confirmed on endpoints whose old end was not seen, its
// handshake not yet complete at the handover: its guard goes too.
TEST_F(Handover, HalfOpenReuseKeepsItsGuard) {
  const conn c{50061};
  for (const std::string& p : c.handshake()) old_filter.feed(p);
  old_filter.feed(c.client(0, "hello "));
  conn again = c;  // its stream where the old server stands
  again.client_isn = c.client_isn + 6;
  again.server_isn = 0x12345678;
  const std::vector<std::string> hs = again.handshake();
  old_filter.feed(hs[0]);  // the SYN, below the old server's window
  old_filter.feed(hs[1]);  // a SYN-ACK confirms it: half-open again, guarded
  ASSERT_EQ(old_filter.handler.tracker().half_open(), 1U);
  const std::string state = body();
  queue next(active);
  next.handler.import_state(nfq::handover::decode(state, LIMITS));
  for (const std::string& p : hs) next.feed(p);
  EXPECT_TRUE(next.feed(again.client(0, "PAYLOAD")).packet.has_value()) << "cut";
  EXPECT_EQ(next.counters.old_receiver_cuts.get(), 1U);
}

// A handshake under way at the handover goes on in the next filter: its
// SYN-ACK and ACK reach that filter only, and its data is followed, not
// cut as a connection's never seen; data on the SYN was matched, and a
// pattern begun there is still found after the handover.
TEST_F(Handover, HandshakesUnderWayGoOnInTheNextFilter) {
  const conn plain{50081}, fast_open{50082};
  old_filter.feed(plain.handshake()[0]);
  old_filter.feed(fast_open.packet(true, fast_open.client_isn, 0, SYN, "xx ev"));
  ASSERT_EQ(old_filter.handler.tracker().half_open(), 2U);
  nfq::tcp_tracker::handover_count count;
  const std::string state = body(&count);
  EXPECT_EQ(count.carried, 2U);
  queue next(active), fresh(active);
  for (queue* q : {&next, &fresh}) {
    q->handler.import_state(
        nfq::handover::decode(q == &next ? state : nfq::handover::encode({}), LIMITS));
    q->feed(plain.handshake()[1]);
    q->feed(plain.handshake()[2]);
    q->feed(fast_open.packet(false, fast_open.server_isn, fast_open.client_isn + 6, SYN | ACK, ""));
    q->feed(fast_open.packet(true, fast_open.client_isn + 6, fast_open.server_isn + 1, ACK, ""));
  }
  const nl::verdict_message clean = next.feed(plain.client(0, "hello"));
  EXPECT_EQ(clean.verdict, static_cast<std::uint32_t>(NF_ACCEPT));
  EXPECT_FALSE(clean.packet.has_value()) << "followed from its handshake: passes unchanged";
  EXPECT_TRUE(next.feed(fast_open.client(5, "il")).packet.has_value())
      << "the pattern begun on the SYN is cut";
  EXPECT_TRUE(fresh.feed(plain.client(0, "hello")).packet.has_value())
      << "a filter that never saw the SYN cuts its data";
}

// The interfaces each connection's ends are bound to go with it, for a
// connection followed and for one whose handshake is under way: a segment
// in the server's name from the client's side is dropped by the next
// filter too (it would be taken as the server's by a filter that never saw
// where the server's come in).
TEST_F(Handover, EndsStayBoundToTheirInterfaces) {
  constexpr std::uint32_t CLIENT_SIDE = 2, SERVER_SIDE = 3;
  const conn followed{50101}, under_way{50102};
  const std::vector<std::string> hs = followed.handshake(), next_hs = under_way.handshake();
  for (std::size_t i = 0; i < hs.size(); ++i)
    old_filter.feed(hs[i], i == 1 ? SERVER_SIDE : CLIENT_SIDE);
  old_filter.feed(next_hs[0], CLIENT_SIDE);
  old_filter.feed(next_hs[1], SERVER_SIDE);
  const std::string state = body();
  queue next(active);
  next.handler.import_state(nfq::handover::decode(state, LIMITS));
  const std::string from_server =
      followed.packet(false, followed.server_isn + 1, followed.client_isn + 1, ACK, "");
  EXPECT_EQ(next.feed(from_server, CLIENT_SIDE).verdict, static_cast<std::uint32_t>(NF_DROP));
  EXPECT_EQ(next.feed(from_server, SERVER_SIDE).verdict, static_cast<std::uint32_t>(NF_ACCEPT));
  const conn forged{under_way.cport, false, under_way.client_isn, 0x12345};
  EXPECT_EQ(next.feed(forged.handshake()[1], CLIENT_SIDE).verdict,
            static_cast<std::uint32_t>(NF_DROP));
  EXPECT_EQ(next.counters.wrong_interface_dropped.get(), 2U);
}

// Once its state is written, the old filter passes nothing more: a packet
// its queue still held would move its copy of a stream on past the copy
// the next filter took (a pattern split there would be missed).
TEST_F(Handover, NothingPassesTheOldFilterAfterItsStateWent) {
  const conn c{50091};
  for (const std::string& p : c.handshake()) old_filter.feed(p);
  old_filter.feed(c.client(0, "xx ev"));
  body();
  EXPECT_EQ(old_filter.feed(c.client(5, "harmless")).verdict, static_cast<std::uint32_t>(NF_DROP));
  EXPECT_EQ(old_filter.feed(conn{50092}.handshake()[0]).verdict,
            static_cast<std::uint32_t>(NF_DROP));
  EXPECT_EQ(old_filter.counters.handed_over_dropped.get(), 2U);
}

// The queue's counters go on in the next filter from where they stood (a
// counter the next build does not know is left behind).
TEST_F(Handover, CountersGoOnFromWhereTheyStood) {
  const conn c{50051};
  for (const std::string& p : c.handshake()) old_filter.feed(p);
  old_filter.feed(c.client(0, "evil"));  // cut: a rewritten verdict
  const std::uint64_t received = old_filter.counters.packets_received.get();
  ASSERT_EQ(old_filter.counters.verdicts_rewritten.get(), 1U);
  nfq::handover::queue_state s = nfq::handover::decode(body(), LIMITS);
  s.counters.push_back({"nfqfilter_a_counter_of_a_later_build_total", 7});
  queue next(active);
  next.handler.import_state(s);
  EXPECT_EQ(next.counters.packets_received.get(), received);
  EXPECT_EQ(next.counters.verdicts_rewritten.get(), 1U);
  next.feed(c.client(4, "more"));  // dropped: the connection stays cut
  EXPECT_EQ(next.counters.packets_received.get(), received + 1);
  EXPECT_EQ(next.counters.verdicts_dropped.get(), old_filter.counters.verdicts_dropped.get() + 1);
}

// Connections go a part at a time, each taken into the next handler as it
// comes: together they are the whole, the parts' connections as well as the
// last's, and the rules' block counts go on.
TEST_F(Handover, PartsTakenAsTheyComeAddUpToTheWhole) {
  const std::size_t n = nfq::handover::PART_CONNECTIONS + 3;
  std::vector<conn> conns;
  for (std::size_t i = 0; i < n; ++i) conns.push_back(conn{static_cast<std::uint16_t>(10000 + i)});
  for (const conn& c : conns) {
    for (const std::string& p : c.handshake()) old_filter.feed(p);
    old_filter.feed(c.client(0, "xx ev"));
  }
  const conn blocked{50071};
  for (const std::string& p : blocked.handshake()) old_filter.feed(p);
  ASSERT_TRUE(old_filter.feed(blocked.client(0, "evil")).packet.has_value());

  std::vector<std::string> parts;
  nfq::handover::queue_state last;
  const auto count = old_filter.handler.export_state(
      last, [&parts](std::vector<nfq::handover::connection_record>& connections) {
        nfq::handover::queue_state part;
        part.connections.swap(connections);
        parts.push_back(nfq::handover::encode(part));
      });
  ASSERT_EQ(parts.size(), 1U);
  EXPECT_EQ(count.carried, n + 1);
  EXPECT_EQ(nfq::handover::decode(parts[0], LIMITS).connections.size(),
            nfq::handover::PART_CONNECTIONS);

  queue next(active);
  std::size_t carried = 0;
  for (const std::string& part : parts)
    carried += next.handler.import_state(nfq::handover::decode(part, LIMITS)).carried;
  carried +=
      next.handler.import_state(nfq::handover::decode(nfq::handover::encode(last), LIMITS)).carried;
  EXPECT_EQ(carried, n + 1);
  EXPECT_EQ(next.handler.tracker().size(), n + 1);
  for (const conn* c : {&conns.front(), &conns.back()}) {
    EXPECT_TRUE(next.feed(c->client(5, "il")).packet.has_value())
        << "port " << c->cport << ": the pattern split across the handover is cut";
  }
  std::uint64_t evil_blocks = 0;
  next.matcher.blocks().visit([&](std::string_view token, std::uint64_t blocks) {
    if (token == nfq::test::rule_token('C', "evil")) evil_blocks = blocks;
  });
  EXPECT_EQ(evil_blocks, 3U) << "one before the handover, two after it";
}

// A whole state as the next filter reads it from its socket: parts of
// several queues in any order, each handed over as it comes, and every way
// the stream can end wrong refused with what was wrong.
TEST(HandoverStream, TakesPartsAsTheyComeAndRefusesAStreamThatEndsWrong) {
  const std::string empty = nfq::handover::encode({});
  const auto state = [&empty](std::uint32_t queues,
                              std::vector<std::pair<std::uint32_t, bool>> frames) {
    std::string out;
    nfq::handover::write_header(out, {"nfqfilter test", "rules", queues});
    for (const auto& [index, last] : frames) nfq::handover::write_frame(out, index, last, empty);
    return out;
  };
  const struct {
    std::string bytes;
    bool ends = true;  // the writer closes its end
    std::vector<std::uint32_t> taken;
    std::string error;  // empty: read whole
  } cases[] = {
      {state(2, {{0, false}, {1, false}, {1, true}, {0, true}}), true, {0, 1, 1, 0}, ""},
      {state(2, {{0, false}, {0, true}}), true, {0, 0}, "1 queues' states did not end"},
      {state(1, {{1, true}}), true, {}, "a frame of queue 1, beyond the queues"},
      {state(2, {{0, true}, {0, false}}), true, {0}, "a frame of queue 0 after its last"},
      {state(1, {{0, true}}) + "x", true, {0}, "bytes past the last queue's state"},
      {state(1, {{0, true}}).substr(0, state(1, {{0, true}}).size() - 3),
       true,
       {},
       "truncated state of queue 0"},
      {state(1, {{0, false}}), false, {0}, "no state within HANDOVER_TIMEOUT_MS (100 ms)"},
      {"", true, {}, "no magic"},
  };
  for (const auto& row : cases) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(write(pair[1], row.bytes.data(), row.bytes.size()),
              static_cast<ssize_t>(row.bytes.size()));
    if (row.ends) shutdown(pair[1], SHUT_WR);
    std::vector<std::uint32_t> taken;
    std::string error;
    try {
      nfq::handover::read_state(
          pair[0], std::chrono::milliseconds(100), LIMITS,
          [](const nfq::handover::header& h) { EXPECT_EQ(h.rules, "rules"); },
          [&taken](std::uint32_t index, const nfq::handover::queue_state&) {
            taken.push_back(index);
          });
    } catch (const nfq::handover_error& e) {
      error = e.what();
    }
    close(pair[0]);
    close(pair[1]);
    EXPECT_EQ(taken, row.taken) << row.error;
    if (row.error.empty()) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_NE(error.find(row.error), std::string::npos) << error << " for " << row.error;
    }
  }
}

// A stream matcher that needs a rule set kept across a reload cannot go: its
// connection is left behind, counted, the others carried.
TEST_F(Handover, ConnectionNeedingAKeptRuleSetIsLeftBehind) {
  const conn a{50011}, b{50012};
  for (const conn* c : {&a, &b})
    for (const std::string& p : c->handshake()) old_filter.feed(p);
  old_filter.feed(a.client(0, "xx ev"));
  active.replace({nfq::test::rule_token('C', "evil"), nfq::test::rule_token('C', "other")});
  old_filter.feed(b.client(0, "yy"));  // the new rules followed; a's matcher kept beside them
  nfq::tcp_tracker::handover_count count;
  const std::string state = body(&count);
  EXPECT_EQ(count.carried, 1U);
  EXPECT_EQ(count.left, 1U);
  EXPECT_EQ(nfq::handover::decode(state, LIMITS).connections.size(), 1U);
}

// An upgraded filter takes the state of the one before it; a state whose
// matcher streams another Hyperscan wrote is refused.
TEST(HandoverBuild, AnotherFilterVersionIsTakenAnotherHyperscanIsNot) {
  const std::string ours = "nfqfilter 1.4.0 hyperscan 5.4.0 2023-01-01";
  EXPECT_NO_THROW(nfq::handover::check_build(ours, ours));
  EXPECT_NO_THROW(nfq::handover::check_build("nfqfilter 1.3.0 hyperscan 5.4.0 2023-01-01", ours));
  for (const std::string theirs : {"nfqfilter 1.4.0 hyperscan 5.4.2 2024-06-01", "garbage"}) {
    try {
      nfq::handover::check_build(theirs, ours);
      ADD_FAILURE() << theirs;
    } catch (const nfq::handover_error& e) {
      EXPECT_EQ(std::string(e.what()), "state of another Hyperscan build (" + theirs + ")");
    }
  }
}

// Whole states framed as the filters exchange them: the header's fields, a
// queue's checksum, and every way a body can be cut short.
TEST_F(Handover, RefusesStatesItCannotRead) {
  const conn c{50021};
  for (const std::string& p : c.handshake()) old_filter.feed(p);
  old_filter.feed(c.client(0, "ab"));
  old_filter.feed(c.client(4, "held"));
  const std::string queue_body = body();

  const std::uint64_t most = nfq::handover::most_frame(LIMITS);
  std::string whole;
  nfq::handover::write_header(whole, {"nfqfilter test", "rules", 1});
  nfq::handover::write_frame(whole, 0, true, queue_body);
  std::string_view in = whole;
  const nfq::handover::header h = nfq::handover::read_header(in);
  EXPECT_EQ(h.rules, "rules");
  EXPECT_EQ(h.queues, 1U);
  const nfq::handover::frame f = nfq::handover::read_frame(in, most);
  EXPECT_EQ(f.index, 0U);
  EXPECT_TRUE(f.last);
  EXPECT_EQ(f.body, queue_body);
  EXPECT_TRUE(in.empty());

  const auto refused = [most](std::string state, std::string_view why_text, const char* why) {
    std::string_view rest = state;
    try {
      nfq::handover::read_header(rest);
      nfq::handover::decode(nfq::handover::read_frame(rest, most).body, LIMITS);
      ADD_FAILURE() << "read: " << why;
    } catch (const nfq::handover_error& e) {
      EXPECT_NE(std::string(e.what()).find(why_text), std::string::npos) << e.what() << ": " << why;
    }
  };
  std::string other_version = whole;
  other_version[8] = static_cast<char>(nfq::handover::FORMAT_VERSION + 1);
  std::string flipped = whole;
  flipped[whole.size() - 20] ^= 0x01;
  const struct {
    std::string state;
    std::string text;
    const char* why;
  } cases[] = {
      {"", "no magic", "nothing at all (the old filter died first)"},
      {"NFQSTAT", "no magic", "cut within the magic"},
      {"XFQSTATE" + whole.substr(8), "no magic", "not a state of ours"},
      {other_version, "format version " + std::to_string(nfq::handover::FORMAT_VERSION + 1),
       "another build's format"},
      {flipped, "checksum", "a byte changed on the way"},
      {whole.substr(0, whole.size() - 1), "truncated", "its checksum cut short"},
      {whole.substr(0, 30), "truncated", "cut within the header"},
      {whole.substr(0, 12), "truncated", "cut before the header's length"},
  };
  for (const auto& row : cases) refused(row.state, row.text, row.why);

  // Every prefix of a body, and a body with more connections than this
  // filter keeps, fails as a whole.
  for (std::size_t n = 0; n < queue_body.size(); ++n) {
    EXPECT_THROW(nfq::handover::decode(std::string_view(queue_body).substr(0, n), LIMITS),
                 nfq::handover_error)
        << n;
  }
  EXPECT_THROW(nfq::handover::decode(queue_body + "x", LIMITS), nfq::handover_error);
  nfq::handover::limits few = LIMITS;
  few.max_connections = 0;
  EXPECT_THROW(nfq::handover::decode(queue_body, few), nfq::handover_error);
  few = LIMITS;
  few.max_buffer = 2;  // "held" is 4 bytes out of order
  EXPECT_THROW(nfq::handover::decode(queue_body, few), nfq::handover_error);
  // Any byte changed decodes or is refused, never read past the body.
  for (std::size_t i = 0; i < queue_body.size(); ++i) {
    std::string changed = queue_body;
    changed[i] = static_cast<char>(changed[i] ^ 0xff);
    try {
      nfq::handover::decode(changed, LIMITS);
    } catch (const nfq::handover_error&) {
    }
  }
}

}  // namespace
