// SPDX-License-Identifier: GPL-2.0-or-later
// The payload matcher: hyperscan_matcher against real Hyperscan databases,
// without a kernel. Each test publishes its own rule sets and feeds payload
// records through one matcher, watching Hyperscan's allocations through its
// allocator hooks.
#include <gtest/gtest.h>
#include <hs.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "matching/hyperscan_matcher.hpp"
#include "rules/active_rules.hpp"
#include "support/hs_allocations.hpp"
#include "support/rule_tokens.hpp"

namespace {

using nfq::direction;
using nfq::hyperscan_matcher;
using nfq::payload_record;
using nfq::rule_set;
using nfq::test::hs_counts;

constexpr direction C = direction::client;
constexpr direction S = direction::server;

std::string token(char d, std::string_view pattern, bool case_sensitive = true) {
  return nfq::test::rule_token(d, pattern, case_sensitive);
}

std::string alert(char d, std::string_view pattern, std::uint32_t id = 0) {
  return nfq::test::alert_token(d, pattern, id);
}

// Runs the matcher on `rec` expecting a Hyperscan failure: hyperscan_error
// with `what`, exactly `stderr_line` on standard error, nothing on standard output.
void expect_matcher_failure(hyperscan_matcher& m, payload_record& rec, const char* what,
                            const std::string& stderr_line) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    m.match(rec);
    ADD_FAILURE() << "no exception";
  } catch (const nfq::hyperscan_error& e) {
    EXPECT_STREQ(e.what(), what);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), stderr_line);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Patterns that need automata (bounded repeats, classes, alternations): their
// database wants a much larger scratch space than a single literal's.
const std::vector<std::string> large_patterns = {
    "a[^x]{3,40}b",
    "c.*d[0-9]{2,9}e",
    "(foo|bar)[a-z]{5,}baz",
    "q[0-9a-f]{10,30}w",
    "m(n|o){4,12}p",
    "r[^s]{20,60}t",
    "abc",
};

struct answer {
  bool accepted;
  std::string out;  // everything the call wrote to standard output
};

// The connection 10.0.0.1:<client_port> - 10.0.0.2:80.
nfq::flow_key conn(std::uint16_t client_port) {
  return nfq::flow_key::between({10, 0, 0, 1}, client_port, {10, 0, 0, 2}, 80, false);
}

class Matcher : public testing::Test {
 protected:
  explicit Matcher(nfq::matcher_settings settings = {}) : m{active, settings} {}

  void SetUp() override {
    nfq::test::count_hs_allocations();
    hs_counts() = {};
  }

  void install(const std::vector<std::string>& tokens, bool stream) {
    active.publish(std::make_shared<const rule_set>(tokens, stream));
  }
  // Installs a rule set and has the matcher take it up at once, as a worker
  // does at its next batch (install alone leaves that to the next payload).
  void reload(const std::vector<std::string>& tokens) {
    install(tokens, true);
    m.begin_batch();
  }

  answer feed(const std::string& payload, const nfq::flow_key& stream, bool from_client,
              bool is_tcp) {
    payload_record rec{payload, stream, from_client ? C : S, is_tcp};
    // Only standard output is captured, so that a sanitizer's report or an
    // exception stays visible.
    testing::internal::CaptureStdout();
    bool accepted = false;
    try {
      accepted = m.match(rec);
    } catch (...) {
      testing::internal::GetCapturedStdout();
      throw;
    }
    // The matcher writes nothing itself; its caller writes the ALERT lines
    // and the BLOCKED line the record asks for, in that order.
    std::string out = testing::internal::GetCapturedStdout();
    for (const nfq::rule_alert& a : rec.alerts) {
      EXPECT_EQ(a.stream, stream);
      EXPECT_EQ(a.direction, rec.direction);
      out += alerted(a.token);
    }
    if (!accepted && rec.rule_matched) out += blocked(rec.blocked_rule);
    return {accepted, out};
  }
  answer udp(const std::string& payload) { return feed(payload, nfq::flow_key{}, true, false); }
  answer client(const std::string& payload, const nfq::flow_key& id = conn(1000)) {
    return feed(payload, id, true, true);
  }
  answer server(const std::string& payload, const nfq::flow_key& id = conn(1000)) {
    return feed(payload, id, false, true);
  }

  static std::string blocked(const std::string& rule) { return "BLOCKED " + rule + "\n"; }
  static std::string alerted(const std::string& rule) { return "ALERT " + rule + "\n"; }

  nfq::active_rules active{std::make_shared<const rule_set>(false)};
  hyperscan_matcher m;
};

// The older rule sets' matchers by themselves, with no tail kept: what they
// count alone, which a tail fed to the new matchers would otherwise hide.
class KeptMatchersAlone : public Matcher {
 protected:
  KeptMatchersAlone() : Matcher(nfq::matcher_settings{4, false, 0}) {}
};

// Cases that hold in block mode and in stream mode alike; the parameter is
// the rule set's stream mode.
class BothModes : public Matcher, public testing::WithParamInterface<bool> {
 protected:
  bool stream() const { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Matcher, BothModes, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& p) {
                           return p.param ? "stream" : "block";
                         });

TEST_P(BothModes, EmptyRuleSetAcceptsEverythingAndAllocatesNothing) {
  active.publish(std::make_shared<const rule_set>(stream()));
  hs_counts() = {};
  for (const answer& a : {udp("abc"), client("abc"), server("abc"), udp("")}) {
    EXPECT_TRUE(a.accepted);
    EXPECT_EQ(a.out, "");
  }
  EXPECT_FALSE(m.has_scratch(C));
  EXPECT_FALSE(m.has_scratch(S));
  EXPECT_EQ(m.open_streams(C), 0U);
  EXPECT_EQ(m.open_streams(S), 0U);
  EXPECT_EQ(hs_counts().scratch_allocs + hs_counts().stream_allocs, 0);
}

TEST_P(BothModes, ClientRulesOnlyLeaveServerDataUnscanned) {
  install({token('C', "abc")}, stream());
  hs_counts() = {};
  const answer s = server("abc");
  EXPECT_TRUE(s.accepted);
  EXPECT_EQ(s.out, "");
  EXPECT_TRUE(m.has_scratch(C));  // made on the first call, whatever its direction
  EXPECT_FALSE(m.has_scratch(S));
  EXPECT_EQ(m.open_streams(S), 0U);
  EXPECT_EQ(hs_counts().stream_allocs, 0);

  const answer c = client("xabcx");
  EXPECT_FALSE(c.accepted);
  EXPECT_EQ(c.out, blocked(token('C', "abc")));
  EXPECT_FALSE(m.has_scratch(S));
  EXPECT_EQ(hs_counts().live_scratches(), 1);
}

TEST_P(BothModes, ServerRulesOnlyLeaveClientDataAndDatagramsUnscanned) {
  install({token('S', "abc")}, stream());
  hs_counts() = {};
  for (const answer& a : {udp("abc"), client("abc")}) {  // UDP travels as input
    EXPECT_TRUE(a.accepted);
    EXPECT_EQ(a.out, "");
  }
  EXPECT_FALSE(m.has_scratch(C));
  EXPECT_TRUE(m.has_scratch(S));
  EXPECT_EQ(m.open_streams(C), 0U);
  EXPECT_EQ(hs_counts().stream_allocs, 0);

  const answer s = server("abc");
  EXPECT_FALSE(s.accepted);
  EXPECT_EQ(s.out, blocked(token('S', "abc")));
  EXPECT_EQ(hs_counts().live_scratches(), 1);
}

TEST_P(BothModes, BlockedLineCarriesTheTokenAsReceived) {
  // Caseless rule sent with upper-case hex digits: the line repeats the token,
  // not the decoded pattern and not a re-encoding of it.
  install({"0C4142", "1S4142"}, stream());
  const answer a = client("--ab--");
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.out, "BLOCKED 0C4142\n");
}

TEST_P(BothModes, TwoMatchingRulesGiveOneLineForTheFirstMatchReported) {
  // The later rule ends first in the payload, so it is the one reported; the
  // end-anchored rule would match too, at the end of the datagram.
  install({token('C', "def"), token('C', "abc"), token('C', "xyz$")}, stream());
  const answer a = udp("abcdefxyz");
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.out, blocked(token('C', "abc")));

  const answer b = client("defabcxyz");
  EXPECT_FALSE(b.accepted);
  EXPECT_EQ(b.out, blocked(token('C', "def")));
}

// A rule that only alerts is reported and passes, and it neither hides nor
// ends the scan for the rules that block: in stream mode a match of it ends
// nothing, so the connection's later data is still matched.
TEST_P(BothModes, AlertOnlyRulesReportAndPassAndLeaveTheOtherRulesMatching) {
  const std::string watch = alert('C', "abc", 1001), also = alert('C', "def"),
                    srv = alert('S', "abc"), bad = token('C', "xyz");
  install({watch, also, bad, srv}, stream());
  const struct {
    const char* why;
    std::uint16_t port;
    bool from_client;
    const char* payload;
    bool accepted;
    std::string out;                        // in block mode
    std::optional<std::string> out_stream;  // in stream mode, when it differs
  } steps[] = {
      {"an alert: the data passes", 1, true, "--abc--", true, alerted(watch), {}},
      {"the rule again on its connection: once per direction in stream mode", 1, true, "abc", true,
       alerted(watch), ""},
      {"the other direction's rule, on the same connection",
       1,
       false,
       "abc",
       true,
       alerted(srv),
       {}},
      {"a blocking rule after the alert, on the same connection",
       1,
       true,
       "xyz",
       false,
       blocked(bad),
       {}},
      {"two alerts and a block in one payload, each reported once",
       2,
       true,
       "abc def abc xyz",
       false,
       alerted(watch) + alerted(also) + blocked(bad),
       {}},
      {"an alert split across segments in stream mode", 3, true, "xxab", true, "", {}},
      {"... its end", 3, true, "c", true, "", alerted(watch)},
      {"a block split across segments after an alert in stream mode", 3, true, "xy", true, "", {}},
      {"... its end", 3, true, "z", true, "", blocked(bad)},
  };
  std::uint64_t lines = 0;
  const auto count = [&lines](const std::string& out) {
    for (std::size_t at = out.find("ALERT"); at != std::string::npos;
         at = out.find("ALERT", at + 1))
      ++lines;
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.why);
    const answer a = feed(s.payload, conn(s.port), s.from_client, true);
    const bool differs = stream() && s.out_stream.has_value();
    const std::string& want = differs ? *s.out_stream : s.out;
    EXPECT_EQ(a.out, want);
    EXPECT_EQ(a.accepted, want.find("BLOCKED") == std::string::npos);
    count(a.out);
  }
  // Datagrams alert one by one, in both modes.
  for (int i = 0; i < 2; ++i) {
    const answer a = udp("abc");
    EXPECT_TRUE(a.accepted);
    EXPECT_EQ(a.out, alerted(watch));
    count(a.out);
  }
  // Counted per rule beside the blocks, each line once.
  std::uint64_t counted = 0, blocks = 0;
  m.alerts().visit([&counted](std::string_view, std::uint64_t n) { counted += n; });
  m.blocks().visit([&blocks](std::string_view, std::uint64_t n) { blocks += n; });
  EXPECT_EQ(counted, lines);
  EXPECT_EQ(blocks, stream() ? 3u : 2u);
}

// A rule that goes from alerting to blocking is a new rule: a connection
// where it alerted (which in stream mode reports it no more) blocks its next
// match, and the other way round one where it would have blocked alerts.
TEST_P(BothModes, ReloadThatChangesARulesActionAppliesToOpenConnections) {
  const std::string watch = alert('C', "abc"), bad = token('C', "abc");
  install({watch}, stream());
  EXPECT_EQ(client("abc", conn(1)).out, alerted(watch));
  install({bad}, stream());
  EXPECT_EQ(client("--abc", conn(1)).out, blocked(bad));
  EXPECT_TRUE(client("ab", conn(2)).accepted);
  install({watch}, stream());
  const answer a = client("c", conn(2));
  EXPECT_TRUE(a.accepted);
  EXPECT_EQ(a.out, stream() ? alerted(watch) : "");
}

TEST_P(BothModes, EmptyPayloadIsScanned) {
  // The empty pattern matches the empty payload: it must reach the scan.
  install({token('C', "")}, stream());
  const answer a = udp("");
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.out, "BLOCKED 1C\n");
}

TEST_P(BothModes, EveryMatchingDatagramIsBlocked) {
  install({token('C', "abc")}, stream());
  const struct {
    const char* payload;
    bool accepted;
  } datagrams[] = {
      {"abc", false},                   // first match
      {"xyz", true},                    // nothing left over from the match before
      {"--abc--", false},               // second match
      {"ab", true},       {"c", true},  // "ab" + "c": datagrams are never joined
      {"abc", false},                   // third match
      {"", true},
  };
  for (const auto& d : datagrams) {
    SCOPED_TRACE(d.payload);
    const answer a = udp(d.payload);
    EXPECT_EQ(a.accepted, d.accepted);
    EXPECT_EQ(a.out, d.accepted ? "" : blocked(token('C', "abc")));
  }
  // No matcher piles up per datagram.
  EXPECT_LE(hs_counts().stream_allocs - hs_counts().stream_frees, 1);
}

TEST_P(BothModes, EndAnchoredRuleSeesTheDatagramEnd) {
  install({token('C', "abc$")}, stream());
  const struct {
    const char* payload;
    bool accepted;
  } datagrams[] = {
      {"xabc", false}, {"abcx", true},  // "abc" not at the end
      {"abc", false},                   // right after a datagram that ended in a non-match
      {"ab", true},    {"c", true},     // would end "abc" if the previous datagram carried over
      {"abc", false},
  };
  for (const auto& d : datagrams) {
    SCOPED_TRACE(d.payload);
    EXPECT_EQ(udp(d.payload).accepted, d.accepted);
  }
}

TEST_P(BothModes, NoScanCarriesOverBetweenConnections) {
  install({token('C', "abc")}, stream());
  EXPECT_TRUE(client("xxab", conn(1000)).accepted);
  EXPECT_TRUE(client("cxx", conn(1001)).accepted);
  EXPECT_TRUE(udp("c").accepted);  // nor from TCP data into a datagram
}

TEST_P(BothModes, ReplacementRenewsScratchOnceAndTheNextCallAllocatesNothing) {
  install({token('C', "abc"), token('S', "abc")}, stream());
  // A datagram: no stream of it is kept across the reload, so nothing keeps
  // the old scratch spaces either.
  EXPECT_TRUE(udp("zzz").accepted);
  ASSERT_TRUE(m.has_scratch(C));
  ASSERT_TRUE(m.has_scratch(S));

  std::vector<std::string> tokens;
  for (const std::string& p : large_patterns) {
    tokens.push_back(token('C', p));
    tokens.push_back(token('S', p));
  }
  install(tokens, stream());
  const rule_set* const replacement = active.get().get();
  hs_counts() = {};

  // The old scratch spaces are too small for the new databases: any scan
  // below would fail if they had been kept.
  const answer a = client("a1234b");
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.out, blocked(token('C', "a[^x]{3,40}b")));
  EXPECT_EQ(m.followed_rules(), replacement);
  EXPECT_GT(hs_counts().scratch_allocs, 0);
  EXPECT_EQ(hs_counts().live_scratches(), 0);  // two freed, two made
  const nfq::test::hs_allocation_counts after_renewal = hs_counts();
  ASSERT_TRUE(m.has_scratch(C));
  ASSERT_TRUE(m.has_scratch(S));

  EXPECT_TRUE(server("nothing here", conn(1002)).accepted);
  EXPECT_FALSE(server("foobarxyzqbaz", conn(1003)).accepted);
  EXPECT_FALSE(udp("mnonop").accepted);
  EXPECT_EQ(hs_counts().scratch_allocs, after_renewal.scratch_allocs);
  EXPECT_EQ(hs_counts().scratch_frees, after_renewal.scratch_frees);
}

TEST_F(Matcher, ScanFailureIsReportedAndThrown) {
  install({token('C', "abc")}, false);
  EXPECT_TRUE(client("zzz").accepted);
  // A database Hyperscan no longer recognises: every scan of it is refused.
  const nfq::test::scribbled_databases scribbled;
  payload_record rec{"abc", conn(1000), C, true};
  expect_matcher_failure(m, rec, "Error while matching the stream with hyperscan",
                         "[error] [filter_callback] Error while matching the stream (hs)\n");
}

TEST_F(Matcher, BlockModeDoesNotJoinSegments) {
  install({token('C', "abc")}, false);
  EXPECT_TRUE(client("xxab").accepted);
  EXPECT_TRUE(client("cxx").accepted);
  EXPECT_EQ(m.open_streams(C), 0U);
}

TEST_F(Matcher, StreamModeJoinsSegmentsOfOneConnectionAndDirection) {
  install({token('C', "abc"), token('S', "abc")}, true);
  // Client "ab" then server "c": the directions are separate inputs.
  EXPECT_TRUE(client("xxab").accepted);
  EXPECT_TRUE(server("c").accepted);
  // The client's next segment completes its own "abc" and is the one blocked.
  const answer a = client("cxx");
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.out, blocked(token('C', "abc")));
  EXPECT_EQ(m.open_streams(C), 1U);
  EXPECT_EQ(m.open_streams(S), 1U);
}

TEST_F(Matcher, StreamModeMatchesAcrossManySegments) {
  install({token('C', "GET /secret/[0-9]+ HTTP")}, true);
  for (const char* piece : {"GE", "T /sec", "ret/1", "2", "3"}) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(client(piece).accepted);
  }
  EXPECT_FALSE(client(" HTTP/1.1\r\n").accepted);
}

// A rule set arrives between the two halves of a pattern. The new rules apply
// to everything after it; a rule in both sets, or added or made caseless by
// it, catches a pattern split across it (stream mode), and a rule the reload
// removed never blocks after it.
TEST_P(BothModes, ReloadBetweenTheHalvesOfAPattern) {
  const std::string abc = token('C', "abc");
  const struct {
    const char* why;
    std::vector<std::string> after;  // the rule set before is {abc}
    const char* before_payload;
    const char* after_payload;
    const char* stream_block;  // the token named in stream mode; null: accepted
    const char* block_block;   // the same in block mode
  } cases[] = {
      {"the same rules again", {abc}, "xxab", "cxx", "1C616263", nullptr},
      {"another set that holds the rule (other index, upper-case hex)",
       {token('C', "zzz"), token('S', "abc"), "1C616263", "1C616263"},
       "xxab",
       "cxx",
       "1C616263",
       nullptr},
      {"the rule removed", {token('C', "zzz")}, "xxab", "cxx", nullptr, nullptr},
      {"the rule removed, the pattern whole after it",
       {token('C', "zzz")},
       "x",
       "abc",
       nullptr,
       nullptr},
      {"the rule removed, a new rule's pattern whole after it",
       {token('C', "zzz")},
       "xxab",
       "czzz",
       "1C7a7a7a",
       "1C7a7a7a"},
      {"made caseless: the tail kept shows it the first half",
       {token('C', "abc", false)},
       "xxAB",
       "cxx",
       "0C616263",
       nullptr},
      {"moved to the server direction: another rule",
       {token('S', "abc")},
       "xxab",
       "cxx",
       nullptr,
       nullptr},
      {"a rule added: the tail kept shows it the first half",
       {abc, token('C', "xyz")},
       "xx",
       "yz",
       "1C78797a",
       nullptr},
      {"a rule added whose pattern passed whole before it",
       {abc, token('C', "xyz")},
       "xyz",
       "q",
       nullptr,
       nullptr},
      {"the pattern whole after the reload",
       {token('C', "zzz"), abc},
       "xx",
       "abc",
       "1C616263",
       "1C616263"},
  };
  int id = 2000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    install({abc}, stream());
    const nfq::flow_key conn_id = conn(static_cast<std::uint16_t>(++id));
    EXPECT_TRUE(client(c.before_payload, conn_id).accepted);
    install(c.after, stream());
    const answer a = client(c.after_payload, conn_id);
    const char* expected = stream() ? c.stream_block : c.block_block;
    EXPECT_EQ(a.accepted, expected == nullptr);
    EXPECT_EQ(a.out, expected == nullptr ? "" : blocked(expected));
    m.forget(conn_id);
  }
}

// The reloads an attacker may time between the halves of a pattern: one that
// widens a rule (made caseless) and one that adds it. A widened rule keeps
// the older matcher's progress, whatever its width; an added one sees the
// tail kept of the connection, so a pattern of bounded width is caught.
TEST_P(BothModes, PatternSplitAcrossAReloadThatWidensOrAddsItsRule) {
  const std::string evil = "EVILPAYLOAD", unbounded = "EVIL.*LOAD";
  const std::string past_the_tail(300, 'x');  // more than the 128 bytes kept
  const struct {
    const char* why;
    std::vector<std::string> before, after;
    std::string first, second;
    bool stream_blocks;  // block mode scans each payload alone: it never blocks
    int split_blocks;    // of them, found by the older rule set's matcher
  } cases[] = {
      {"made caseless", {token('C', evil)}, {token('C', evil, false)}, "EVILPAY", "LOAD", true, 0},
      {"made caseless, the second half in another case",
       {token('C', evil)},
       {token('C', evil, false)},
       "EVILPAY",
       "load",
       true,
       0},
      {"made caseless without a bound: the older matcher's progress counts",
       {token('C', unbounded)},
       {token('C', unbounded, false)},
       "EVIL" + past_the_tail,
       "LOAD",
       true,
       1},
      {"made case-sensitive: another rule, narrower; the older progress does not count",
       {token('C', evil, false)},
       {token('C', evil)},
       "evilpay",
       "LOAD",
       false,
       0},
      {"added",
       {token('C', "abc")},
       {token('C', "abc"), token('C', evil)},
       "EVILPAY",
       "LOAD",
       true,
       0},
      {"added to an empty rule set", {}, {token('C', evil)}, "EVILPAY", "LOAD", true, 0},
      // Out of reach: a rule without a bound would need all of the past.
      {"added without a bound: missed",
       {token('C', "abc")},
       {token('C', "abc"), token('C', unbounded)},
       "EVIL",
       "LOAD",
       false,
       0},
  };
  int id = 3000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    nfq::queue_counters counters;
    hyperscan_matcher fresh(active);
    fresh.count_into(counters);
    const nfq::flow_key conn_id = conn(static_cast<std::uint16_t>(++id));
    const auto feed_to = [&](const std::string& payload) {
      payload_record rec{payload, conn_id, C, true};
      const bool accepted = fresh.match(rec);
      EXPECT_EQ(rec.rule_matched, !accepted);
      return rec;
    };
    install(c.before, stream());
    EXPECT_TRUE(feed_to(c.first).blocked_rule.empty());
    install(c.after, stream());
    const payload_record rec = feed_to(c.second);
    const bool blocks = stream() && c.stream_blocks;
    EXPECT_EQ(rec.blocked_rule, blocks ? c.after.back() : "");
    EXPECT_EQ(counters.reload_split_blocks.get(), stream() ? c.split_blocks : 0);
    if (!stream()) {
      EXPECT_EQ(fresh.tail(C, conn_id), nullptr);  // nothing is kept in block mode
    }
  }
}

// A rule a reload added whose pattern passed whole in the tail (before it was
// in force) does not block. Since Hyperscan reports a rule once per stream,
// the stream fed that tail is only a bridge across the reload: a fresh stream
// still catches the rule's next occurrence, and the bridge goes once no match
// begun in the tail can still end.
TEST_F(Matcher, RuleWholeInTheTailNeitherBlocksNorSilencesTheConnection) {
  const std::string xy = token('C', "xy"), evil = token('C', "EVILPAYLOAD");
  nfq::queue_counters counters;
  m.count_into(counters);
  reload({token('C', "abc")});
  EXPECT_TRUE(client("xyEVILPAY", conn(1000)).accepted);
  EXPECT_TRUE(client("..xy", conn(1001)).accepted);
  EXPECT_TRUE(client("xy.", conn(1002)).accepted);
  hs_counts() = {};
  reload({token('C', "abc"), xy, evil});

  // The split of another rule across the reload: caught by the bridge.
  EXPECT_EQ(client("LOAD", conn(1000)).out, blocked(evil));
  EXPECT_EQ(counters.reload_tails_fed.get(), 1U);
  // "xy" whole in the tail: no block, but its next occurrence is one.
  EXPECT_TRUE(client("z", conn(1001)).accepted);
  EXPECT_TRUE(m.has_bridge(C, conn(1001)));
  EXPECT_EQ(hs_counts().stream_allocs, 4);  // fed and fresh, twice
  EXPECT_EQ(client("..xy", conn(1001)).out, blocked(xy));
  // The bridge lasts for max_width - 1 = 10 bytes after the reload.
  EXPECT_TRUE(client("123456789", conn(1002)).accepted);
  EXPECT_TRUE(m.has_bridge(C, conn(1002)));
  EXPECT_TRUE(client("0", conn(1002)).accepted);
  EXPECT_FALSE(m.has_bridge(C, conn(1002)));
  EXPECT_EQ(hs_counts().live_streams(), 5);  // 1002's bridge closed
  EXPECT_EQ(client("EVILPAYLOAD", conn(1002)).out, blocked(evil));
}

// The tail kept is bounded (RELOAD_TAIL_BYTES). A connection that lost more
// of its past than a rule of the new rule set may need is cut at its next
// data (fail closed), or goes on matched from the tail kept (fail open); one
// whose whole past is in the tail needs nothing more.
TEST_F(Matcher, TailShorterThanANewRuleNeeds) {
  for (const bool fail_open : {false, true}) {
    SCOPED_TRACE(fail_open ? "fail open" : "fail closed");
    hyperscan_matcher bounded(active, nfq::matcher_settings{4, fail_open, 4});
    nfq::queue_counters counters;
    bounded.count_into(counters);
    const auto feed_to = [&bounded](const char* payload, const nfq::flow_key& id) {
      payload_record rec{payload, id, C, true};
      const bool accepted = bounded.match(rec);
      return std::make_pair(accepted, rec.blocked_rule);
    };
    reload({token('C', "abc")});
    EXPECT_TRUE(feed_to("0123EVILPAY", conn(1000)).first);  // 7 of it lost
    EXPECT_TRUE(feed_to("PAY", conn(1001)).first);          // all of it kept
    install({token('C', "abc"), token('C', "EVILPAYLOAD")}, true);
    testing::internal::CaptureStderr();
    const auto lost = feed_to("LOAD", conn(1000));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("[warning] [filter_callback] connection open across a reload kept 4 "
                          "of the 10 bytes a new rule needs (RELOAD_TAIL_BYTES=4): ") +
                  (fail_open ? "a pattern split across the reload may be missed" : "it is cut") +
                  "\n");
    // Cut without a rule: no BLOCKED line is due, the block line names the bound.
    EXPECT_EQ(lost.first, fail_open);
    EXPECT_EQ(lost.second, fail_open ? "" : "RELOAD_TAIL_BYTES");
    EXPECT_EQ(counters.reload_tail_short.get(), 1U);
    EXPECT_TRUE(feed_to("LOAD", conn(1001)).first);
    EXPECT_EQ(counters.reload_tail_short.get(), 1U);
    EXPECT_FALSE(feed_to("EVILPAYLOAD", conn(1001)).first);
  }
}

// RELOAD_TAIL_BYTES=0 keeps nothing: an added rule applies from the reload on.
TEST_F(Matcher, NoTailKept) {
  hyperscan_matcher untailed(active, nfq::matcher_settings{4, false, 0});
  reload({token('C', "abc")});
  payload_record rec{"EVILPAY", conn(1000), C, true};
  EXPECT_TRUE(untailed.match(rec));
  EXPECT_EQ(untailed.tail(C, conn(1000)), nullptr);
  reload({token('C', "abc"), token('C', "EVILPAYLOAD")});
  rec.payload = "LOAD";
  EXPECT_TRUE(untailed.match(rec));
}

// Each connection's tail is made with its first data, kept in one ring
// that grows to RELOAD_TAIL_BYTES as it fills and is reused for every
// payload after (and carried across reloads, from the entry of one rule set
// to the next), and freed with it.
TEST_F(Matcher, TailIsOneRingPerConnectionAndDirection) {
  reload({token('C', "abc"), token('S', "abc")});
  EXPECT_TRUE(client("12", conn(1000)).accepted);
  const nfq::stream_tail* tail = m.tail(C, conn(1000));
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail->capacity(), 128U);
  EXPECT_EQ(tail->ring_size(), 24U);          // a connection that sends little keeps little
  EXPECT_EQ(m.tail(S, conn(1000)), nullptr);  // no server data yet
  EXPECT_TRUE(client(std::string(200, 'x'), conn(1000)).accepted);
  reload({token('C', "abc"), token('C', "xyz")});
  EXPECT_TRUE(client("3", conn(1000)).accepted);
  tail = m.tail(C, conn(1000));
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail->held(), 128U);
  EXPECT_EQ(tail->ring_size(), 128U);
  EXPECT_TRUE(tail->lost());
  EXPECT_FALSE(udp("abxyz").accepted);
  EXPECT_EQ(m.tail(C, nfq::flow_key{}), nullptr);  // datagrams keep none
  m.forget(conn(1000));
  EXPECT_EQ(m.tail(C, conn(1000)), nullptr);
}

// A connection that sends nothing across one or more reloads keeps its tail
// wherever the entries of the rule sets before go: kept beside the new one,
// replaced outright, or given up at the bound (fail open). A pattern split
// around those reloads is still seen whole.
TEST_F(Matcher, TailOfAnIdleConnectionOutlivesTheRuleSetsItWasKeptUnder) {
  const std::string abc = token('C', "abc"), xyz = token('C', "xyz"),
                    evil = token('C', "EVILPAYLOAD");
  const struct {
    const char* why;
    std::size_t kept_rule_sets;
    bool fail_open;
    std::vector<std::vector<std::string>> reloads;  // after "EVILPAY", before "LOAD"
  } cases[] = {
      {"every rule replaced: the rule set before is not kept", 4, false, {{evil}}},
      {"kept beside the new one", 4, false, {{abc, evil}}},
      {"two reloads, the first rule set kept throughout", 4, false, {{abc, xyz}, {abc, evil}}},
      {"two reloads, then every rule replaced", 4, false, {{abc, xyz}, {evil}}},
      {"given up at the bound, fail open", 0, true, {{abc, evil}}},
  };
  std::uint16_t port = 4000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    hyperscan_matcher fresh(active, nfq::matcher_settings{c.kept_rule_sets, c.fail_open, 128});
    const nfq::flow_key idle = conn(++port), busy = conn(++port);
    const auto feed_to = [&](const std::string& payload, const nfq::flow_key& id) {
      payload_record rec{payload, id, C, true};
      return fresh.match(rec) ? std::string() : std::string(rec.blocked_rule);
    };
    install({abc}, true);
    EXPECT_EQ(feed_to("EVILPAY", idle), "");
    for (const auto& rules : c.reloads) {
      install(rules, true);
      EXPECT_EQ(feed_to("busy", busy), "");  // another connection opens its entries
    }
    EXPECT_EQ(feed_to("LOAD", idle), evil);
    EXPECT_NE(fresh.tail(C, busy), nullptr);
    fresh.forget(idle);
    fresh.forget(busy);
    EXPECT_EQ(fresh.tail(C, idle), nullptr);
    EXPECT_EQ(fresh.tail(C, busy), nullptr);
  }
}

// Several reloads: a matcher keeps counting a rule only while the rule has
// been in force without a break since the matcher was opened.
TEST_F(KeptMatchersAlone, StreamMatchersOfOlderRuleSetsOverSeveralReloads) {
  const std::string abc = token('C', "abc");
  nfq::queue_counters counters;
  m.count_into(counters);
  // In force throughout, three rule sets: "a" | "b" | "c".
  reload({abc});
  EXPECT_TRUE(client("a").accepted);
  reload({abc, token('C', "one")});
  EXPECT_TRUE(client("b").accepted);
  reload({token('C', "two"), abc});
  EXPECT_EQ(m.kept_rule_sets(C), 2U);
  const answer a = client("c");
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.out, blocked(abc));
  EXPECT_EQ(counters.reload_split_blocks.get(), 1U);
  m.forget(conn(1000));
  EXPECT_EQ(m.kept_rule_sets(C), 0U);  // the last connection they were kept for ended
  EXPECT_EQ(counters.reload_kept_streams.get(), 0);

  // Removed, then sent again: the matcher that saw "ab" no longer counts it.
  reload({abc});
  EXPECT_TRUE(client("ab").accepted);
  reload({token('C', "one")});
  reload({abc});
  EXPECT_TRUE(client("c").accepted);
  EXPECT_FALSE(client("abc").accepted);  // the rule set in force catches it whole
}

// What is kept goes as soon as nothing can use it: with the connection, or
// at the reload that leaves none of its rules in force.
TEST_F(Matcher, KeptMatchersAreFreedWhenNothingNeedsThem) {
  install({token('C', "abc"), token('S', "abc")}, true);
  for (const std::uint16_t port : {std::uint16_t{1000}, std::uint16_t{1001}}) {
    EXPECT_TRUE(client("ab", conn(port)).accepted);
    EXPECT_TRUE(server("ab", conn(port)).accepted);
  }
  EXPECT_TRUE(udp("ab").accepted);
  hs_counts() = {};
  install({token('C', "abc"), token('C', "xyz"), token('S', "def")}, true);
  EXPECT_FALSE(client("c", conn(1000)).accepted);  // a kept matcher caught it
  m.forget(conn(1000));
  // The server matchers were closed at the reload: "abc" is out of force there.
  EXPECT_EQ(m.kept_rule_sets(S), 0U);
  EXPECT_EQ(m.kept_rule_sets(C), 1U);
  EXPECT_EQ(m.kept_streams(C), 1U);  // conn(1001); the datagram matcher is not kept
  m.forget(conn(1001));
  EXPECT_EQ(m.kept_rule_sets(C), 0U);
  // The five matchers of the first rule set are closed, and so is the one
  // opened for conn(1000) after the reload.
  EXPECT_EQ(hs_counts().stream_allocs, 1);
  EXPECT_EQ(hs_counts().live_streams(), -5);
  EXPECT_EQ(hs_counts().live_scratches(), 0);  // the first set's two, for the second's two
}

// A reload that only removes or reorders rules opens no matcher: the open
// ones go on alone, counting only the rules still in force, until a reload
// brings a rule they do not hold.
TEST_F(KeptMatchersAlone, RulesRemovedOrReorderedKeepTheStreamsAlone) {
  const std::string abc = token('C', "abc"), def = token('C', "def"), xyz = token('C', "xyz");
  reload({abc, def});
  EXPECT_TRUE(client("xxab", conn(1000)).accepted);
  EXPECT_TRUE(client("xxde", conn(1001)).accepted);
  hs_counts() = {};
  reload({def, abc});                              // reordered
  reload({abc});                                   // def removed
  EXPECT_TRUE(client("xx", conn(1002)).accepted);  // opened on the database of {abc, def}
  EXPECT_TRUE(client("f", conn(1001)).accepted);
  EXPECT_TRUE(client("def", conn(1002)).accepted);
  const answer a = client("c", conn(1000));
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.out, blocked(abc));
  EXPECT_EQ(hs_counts().stream_allocs, 1);  // conn(1002)'s, and no other
  EXPECT_EQ(m.kept_rule_sets(C), 0U);
  m.forget(conn(1000));
  EXPECT_TRUE(client("xxab", conn(1002)).accepted);
  // A rule they do not hold: now they are kept beside new ones, def still out of force.
  reload({abc, xyz});
  EXPECT_EQ(m.kept_rule_sets(C), 1U);
  EXPECT_TRUE(client("de", conn(1001)).accepted);
  EXPECT_TRUE(client("f", conn(1001)).accepted);
  nfq::queue_counters counters;
  m.count_into(counters);
  EXPECT_FALSE(client("c", conn(1002)).accepted);  // begun before the last reload
  EXPECT_EQ(counters.reload_split_blocks.get(), 1U);
  EXPECT_FALSE(client("xyz", conn(1001)).accepted);
}

// Sending the same rules again costs nothing: the database is shared, and the
// streams carry on without a second matcher.
TEST_F(Matcher, SameRulesAgainKeepTheStreams) {
  nfq::active_rules replacing{std::make_shared<const rule_set>(true)};
  hyperscan_matcher same(replacing);
  replacing.replace({token('C', "abc"), token('S', "xyz")});
  payload_record rec{"xxab", conn(1000), C, true};
  EXPECT_TRUE(same.match(rec));
  hs_counts() = {};
  replacing.replace({token('C', "abc"), token('S', "xyz"), token('S', "new")});
  rec.payload = "c";
  EXPECT_FALSE(same.match(rec));
  EXPECT_EQ(rec.blocked_rule, token('C', "abc"));
  EXPECT_TRUE(rec.rule_matched);
  EXPECT_EQ(hs_counts().stream_allocs, 0);
  EXPECT_EQ(same.kept_rule_sets(C), 0U);
  EXPECT_EQ(hs_counts().database_allocs, 1);  // the server side only
}

// At the bound of kept rule sets, a connection that still needs the oldest one
// is cut at its next data (fail closed), or goes on without it when the
// settings say so; connections that do not need it are left alone.
TEST_F(Matcher, BoundOfKeptRuleSets) {
  for (const bool fail_open : {false, true}) {
    SCOPED_TRACE(fail_open ? "fail open" : "fail closed");
    hyperscan_matcher bounded(active, nfq::matcher_settings{1, fail_open});
    nfq::queue_counters counters;
    bounded.count_into(counters);
    const auto feed_to = [&bounded](const char* payload, const nfq::flow_key& id) {
      payload_record rec{payload, id, C, true};
      testing::internal::CaptureStdout();
      const bool accepted = bounded.match(rec);
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
      // Cut at the bound without a rule: no BLOCKED line is due.
      if (!accepted) {
        EXPECT_FALSE(rec.rule_matched);
      }
      return std::make_pair(accepted, rec.blocked_rule);
    };
    const std::string abc = token('C', "abc");
    install({abc}, true);
    EXPECT_TRUE(feed_to("ab", conn(1000)).first);  // needs the first rule set
    install({abc, token('C', "one")}, true);
    EXPECT_TRUE(feed_to("ab", conn(1001)).first);  // opened under the second
    EXPECT_TRUE(feed_to("x", conn(1000)).first);
    testing::internal::CaptureStderr();
    install({abc, token('C', "two")}, true);
    EXPECT_TRUE(feed_to("x", conn(1002)).first);  // the third set is taken up here
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("[warning] [filter_callback] older rule set given up for 1 connections "
                          "(RELOAD_KEPT_RULE_SETS=1): ") +
                  (fail_open ? "a pattern they began before a later reload is no longer caught"
                             : "they are cut at their next data") +
                  "\n");
    EXPECT_EQ(bounded.kept_rule_sets(C), 1U);
    const auto next = feed_to("c", conn(1000));
    EXPECT_EQ(next.first, fail_open);
    EXPECT_EQ(next.second, fail_open ? "" : "RELOAD_KEPT_RULE_SETS");
    EXPECT_EQ(counters.reload_limit_cuts.get(), fail_open ? 0U : 1U);
    EXPECT_EQ(counters.reload_limit_given_up.get(), fail_open ? 1U : 0U);
    // The connection opened under the second rule set is still matched whole.
    payload_record rec{"c", conn(1001), C, true};
    EXPECT_FALSE(bounded.match(rec));
    EXPECT_EQ(rec.blocked_rule, abc);
    EXPECT_TRUE(rec.rule_matched);
  }
}

TEST_F(Matcher, StreamOpenFailureIsReportedAndThrown) {
  install({token('C', "abc")}, true);
  hs_counts().fail_streams = true;  // as when memory runs out
  payload_record rec{"abc", conn(1000), C, true};
  expect_matcher_failure(m, rec, "Cannot open stream match on hyperscan",
                         "[error] [filter_callback] Error opening the stream matcher (hs)\n");
  hs_counts().fail_streams = false;
  EXPECT_EQ(m.open_streams(C), 0U);              // nothing inserted
  EXPECT_TRUE(client("abc").accepted == false);  // and the next attempt opens one
}

// Forgetting a connection closes its matchers in both directions and no others.
TEST_F(Matcher, ForgetClosesBothDirectionsOfOneConnection) {
  install({token('C', "abc"), token('S', "abc")}, true);
  const nfq::flow_key a = conn(1000), b = conn(1001);
  for (const nfq::flow_key& id : {a, b}) {
    EXPECT_TRUE(client("xxab", id).accepted);
    EXPECT_TRUE(server("xxab", id).accepted);
  }
  const int live = hs_counts().live_streams();
  m.forget(a);
  m.forget(a);           // a second time finds nothing
  m.forget(conn(9999));  // never seen
  EXPECT_EQ(hs_counts().live_streams(), live - 2);
  EXPECT_FALSE(m.has_stream(C, a));
  EXPECT_FALSE(m.has_stream(S, a));
  EXPECT_TRUE(m.has_stream(C, b));
  EXPECT_TRUE(client("c", a).accepted);  // a fresh matcher: "ab" is forgotten
  EXPECT_FALSE(client("c", b).accepted);
}

// The matcher owns what it made: destroying it gives back every stream
// matcher and scratch space, while its rule set lives on.
TEST_F(Matcher, DestructionReleasesMatchersAndScratches) {
  install({token('C', "abc"), token('S', "abc")}, true);
  {
    hyperscan_matcher other(active);
    payload_record rec{"ab", {}, C, true};
    for (int i = 0; i < 3; ++i) {
      rec.stream = conn(static_cast<std::uint16_t>(4000 + i));
      rec.direction = i % 2 == 0 ? C : S;
      EXPECT_TRUE(other.match(rec));
    }
    EXPECT_EQ(hs_counts().live_streams(), 3);
  }
  EXPECT_EQ(hs_counts().live_streams(), 0);
  EXPECT_EQ(hs_counts().live_scratches(), 0);
  EXPECT_GT(hs_counts().live_databases(), 0);
}

TEST(MatcherSettings, FromTheEnvironment) {
  const struct {
    const char* kept;       // RELOAD_KEPT_RULE_SETS; null: unset
    const char* fail_open;  // RELOAD_FAIL_OPEN; null: unset
    std::size_t want_kept;
    bool want_fail_open;
    const char* stderr_text;
  } cases[] = {
      {nullptr, nullptr, 4, false, ""},  // the defaults
      {"0", "1", 0, true, ""},           // nothing kept: every changed reload gives up at once
      {"64", "0", 64, false, ""},
      {"65", nullptr, 4, false,
       "[warning] [filter_callback] RELOAD_KEPT_RULE_SETS is not between 0 and 64, using 4\n"},
      // Refused as well, without a second line: a setting warns once per process.
      {"-1", nullptr, 4, false, ""},
      {nullptr, "yes", 4, false,
       "[warning] [filter_callback] RELOAD_FAIL_OPEN is neither 0 nor 1, connections are cut at "
       "RELOAD_KEPT_RULE_SETS\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kept ? c.kept : "-") + " " + (c.fail_open ? c.fail_open : "-"));
    for (const auto& [name, value] :
         {std::pair{"RELOAD_KEPT_RULE_SETS", c.kept}, std::pair{"RELOAD_FAIL_OPEN", c.fail_open}}) {
      if (value == nullptr) {
        unsetenv(name);
      } else {
        setenv(name, value, 1);
      }
    }
    testing::internal::CaptureStderr();
    const nfq::matcher_settings s = nfq::matcher_settings::from_env();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.stderr_text);
    EXPECT_EQ(s.kept_rule_sets, c.want_kept);
    EXPECT_EQ(s.fail_open, c.want_fail_open);
  }
  unsetenv("RELOAD_KEPT_RULE_SETS");
  unsetenv("RELOAD_FAIL_OPEN");
}

TEST(AllocateScratch, FilledSlotIsLeftUntouched) {
  const rule_set rules({token('C', "abc")}, false);
  nfq::scratch_ptr slot;
  nfq::allocate_scratch(rules.database(C), slot);
  hs_scratch_t* const filled = slot.get();
  ASSERT_NE(filled, nullptr);
  // A null database would make any allocation fail, so reaching the
  // allocator would throw.
  EXPECT_NO_THROW(nfq::allocate_scratch(nullptr, slot));
  EXPECT_EQ(slot.get(), filled);
}

TEST(AllocateScratch, FailedAllocationThrowsWithoutLogLine) {
  nfq::scratch_ptr slot;
  testing::internal::CaptureStderr();
  try {
    nfq::allocate_scratch(nullptr, slot);
    ADD_FAILURE() << "no exception";
  } catch (const nfq::hyperscan_error& e) {
    EXPECT_STREQ(e.what(), "Cannot alloc scratch");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(slot, nullptr);
}

// A connection's streams held in a slot its caller keeps (as the TCP
// tracker does) give the same answers as streams in the matcher's own
// table, step by step: a pattern split across segments, across a reload
// (the kept rule set, the tail fed to a rule added, a match in the tail
// bridged, rules removed only, the kept rule sets' bound), a stream opened
// without the slot (a SYN's data) taken over by it, forget(), block mode
// after stream mode, and what a handover exports.
TEST_F(Matcher, StreamsInSlotsAnswerAsTheMatchersOwnTable) {
  struct step {
    char what;  // c/s: data (n: client data without the slot), r: reload, b: to block mode,
                // f: forget, e: export both directions
    std::string payload;
    bool accepted = true;  // for data
    std::vector<std::string> rules = {};
  };
  const std::string evil = token('C', "EVILPAYLOAD"), abc = token('C', "abc"),
                    srv = token('S', "xyz");
  struct scenario {
    const char* why;
    std::size_t kept_rule_sets;
    std::vector<step> steps;
    bool evil_first = true;  // the first rules have `evil`
  } scenarios[] = {
      {"split across segments",
       4,
       {{'c', "xxEVIL"}, {'s', "xy"}, {'c', "PAYLOADyy", false}, {'s', "z", false}}},
      {"split across a reload that changed the rules: the kept rule set finds it",
       4,
       {{'c', "EVIL"}, {'r', "", true, {abc, evil, srv}}, {'c', "PAYLOAD", false}}},
      {"a rule added by the reload: the tail fed first finds it",
       4,
       {{'c', "xxEVIL"},
        {'s', "x"},
        {'r', "", true, {abc, token('C', "EVILPAYLOAD", false), srv}},
        {'s', "yz", false},
        {'c', "PAYLOAD", false}},
       false},
      {"a match of an added rule in the tail only: bridged, found again after",
       4,
       {{'c', "EVILPAYLOAD"},
        {'r', "", true, {abc, token('C', "EVILPAYLOAD", false), srv}},
        {'c', "zz"},
        {'c', "EVILPAYLOAD", false}},
       false},
      {"rules removed only: the streams go on",
       4,
       {{'c', "EVIL"}, {'r', "", true, {evil}}, {'c', "PAYLOAD", false}}},
      {"the kept rule sets' bound: cut at the next data",
       1,
       {{'c', "EVIL"},
        {'r', "", true, {abc, token('C', "one"), evil}},
        {'r', "", true, {abc, token('C', "two"), evil}},
        {'c', "PAYLOAD", false}}},
      {"a stream opened without the slot, then with it",
       4,
       {{'n', "xxEVIL"}, {'c', "PAYLOAD", false}}},
      {"forgotten: what came before is gone", 4, {{'c', "EVIL"}, {'f', ""}, {'c', "PAYLOAD"}}},
      {"block mode after stream mode",
       4,
       {{'c', "EVIL"}, {'b', "", true, {evil}}, {'c', "PAYLOAD"}}},
      {"exported as the table's stream", 4, {{'c', "EVIL"}, {'s', "xy"}, {'e', ""}}},
  };
  for (const scenario& sc : scenarios) {
    SCOPED_TRACE(sc.why);
    install(sc.evil_first ? std::vector<std::string>{evil, abc, srv}
                          : std::vector<std::string>{abc, srv},
            true);
    const nfq::matcher_settings settings{sc.kept_rule_sets, false, 128};
    hyperscan_matcher slotted(active, settings), table(active, settings);
    nfq::stream_slot slot;
    const nfq::flow_key id = conn(1000);
    slotted.add_slots(this, [&](const nfq::matcher::slot_visit& visit) { visit(id, slot); });
    for (const step& st : sc.steps) {
      SCOPED_TRACE(std::string(1, st.what) + " " + st.payload);
      if (st.what == 'r' || st.what == 'b') {
        install(st.rules, st.what == 'r');
        slotted.begin_batch();
        table.begin_batch();
      } else if (st.what == 'f') {
        slotted.forget(id, slot);
        table.forget(id);
      } else if (st.what == 'e') {
        for (const nfq::direction d : {C, S}) {
          std::string a, b;
          EXPECT_EQ(slotted.export_stream(d, id, slot, a), table.export_stream(d, id, b));
          EXPECT_EQ(a, b);
        }
      } else {
        const nfq::direction d = st.what == 's' ? S : C;
        payload_record a{st.payload, id, d, true}, b{st.payload, id, d, true};
        if (st.what != 'n') a.slot = &slot;
        EXPECT_EQ(slotted.match(a), st.accepted);
        EXPECT_EQ(table.match(b), st.accepted);
        EXPECT_EQ(a.blocked_rule, b.blocked_rule);
      }
      for (const nfq::direction d : {C, S}) {
        EXPECT_EQ(slotted.open_streams(d), table.open_streams(d));
        EXPECT_EQ(slotted.has_stream(d, id), table.has_stream(d, id));
        EXPECT_EQ(slotted.has_bridge(d, id), table.has_bridge(d, id));
        EXPECT_EQ(slotted.kept_streams(d), table.kept_streams(d));
      }
    }
    slotted.forget(id, slot);
    slotted.remove_slots(this);
  }
}

}  // namespace
