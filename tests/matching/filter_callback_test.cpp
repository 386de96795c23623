// The payload matcher: filter_callback and scratch_setup against real
// Hyperscan databases, without a kernel. Each test installs its own rule set
// in regex_config and feeds packet records through one queue context.
#include <gtest/gtest.h>
#include <hs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "matching/filter_callback.hpp"
#include "matching/stream_ctx.hpp"
#include "rules/regex_rules.hpp"

namespace {

// A rule token: '1'/'0' for case-sensitive/caseless, 'C'/'S', then the hex text.
// Runs the matcher on `rec` expecting a Hyperscan failure: std::invalid_argument
// with `what`, exactly `stderr_line` on standard error, nothing on standard output.
void expect_matcher_failure(packet_info& rec, const char* what, const std::string& stderr_line) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    filter_callback(rec);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), what);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), stderr_line);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

std::string token(char direction, std::string_view pattern, bool case_sensitive = true) {
  std::string out{case_sensitive ? '1' : '0', direction};
  for (unsigned char c : pattern) {
    char pair[3];
    std::snprintf(pair, sizeof pair, "%02x", c);
    out += pair;
  }
  return out;
}

// Patterns that need automata (bounded repeats, classes, alternations): their
// database wants a much larger scratch space than a single literal's.
const std::vector<std::string> large_patterns = {
    "a[^x]{3,40}b", "c.*d[0-9]{2,9}e", "(foo|bar)[a-z]{5,}baz", "q[0-9a-f]{10,30}w",
    "m(n|o){4,12}p", "r[^s]{20,60}t",  "abc",
};

// Hyperscan's allocations of scratch spaces and stream matchers, counted
// through its allocator hooks: "allocates nothing" is checked by count, since
// a freed and reallocated scratch space may come back at the same address.
struct hs_counts {
  int scratch_allocs = 0;
  int scratch_frees = 0;
  int stream_allocs = 0;
  int stream_frees = 0;

  // hs_alloc_scratch also allocates and frees a temporary prototype, so a
  // scratch space is seen by what stays allocated, not by calls.
  int live_scratches() const { return scratch_allocs - scratch_frees; }
};
hs_counts counts;

void* alloc_scratch(std::size_t n) {
  ++counts.scratch_allocs;
  return std::malloc(n);
}
void free_scratch(void* p) {
  ++counts.scratch_frees;
  std::free(p);
}
void* alloc_stream(std::size_t n) {
  ++counts.stream_allocs;
  return std::malloc(n);
}
void free_stream(void* p) {
  ++counts.stream_frees;
  std::free(p);
}

// Databases are overwritten when freed. Hyperscan itself is not built with
// the sanitizer, so a scan through a matcher of a freed database would
// otherwise read the stale bytes undisturbed and go unnoticed.
std::unordered_map<void*, std::size_t> database_sizes;

void* alloc_database(std::size_t n) {
  void* p = std::malloc(n);
  if (p != nullptr) database_sizes[p] = n;
  return p;
}
void free_database(void* p) {
  if (auto it = database_sizes.find(p); it != database_sizes.end()) {
    std::memset(p, 0xa5, it->second);
    database_sizes.erase(it);
  }
  std::free(p);
}

struct answer {
  bool accepted;
  std::string out;  // everything the call wrote to standard output
};

class Matcher : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(hs_set_scratch_allocator(alloc_scratch, free_scratch), HS_SUCCESS);
    ASSERT_EQ(hs_set_stream_allocator(alloc_stream, free_stream), HS_SUCCESS);
    ASSERT_EQ(hs_set_database_allocator(alloc_database, free_database), HS_SUCCESS);
  }
  void TearDown() override {
    ctx.clean_scratches();
    ctx.close_all_streams();
    regex_config.store(std::make_shared<RegexRules>(false));
  }

  static void install(std::vector<std::string> tokens, bool stream) {
    regex_config.store(std::make_shared<RegexRules>(std::move(tokens), stream));
  }

  answer feed(const std::string& payload, const std::string& stream_id, bool is_input,
              bool is_tcp) {
    packet_info rec{"", payload, stream_id, is_input, is_tcp, &ctx};
    // Only standard output is captured, so that a sanitizer's report or an
    // exception stays visible.
    testing::internal::CaptureStdout();
    bool accepted = false;
    try {
      accepted = filter_callback(rec);
    } catch (...) {
      testing::internal::GetCapturedStdout();
      throw;
    }
    return {accepted, testing::internal::GetCapturedStdout()};
  }
  answer udp(const std::string& payload) { return feed(payload, "", true, false); }
  answer client(const std::string& payload, const std::string& id = "10.0.0.1:1000 - 10.0.0.2:80") {
    return feed(payload, id, true, true);
  }
  answer server(const std::string& payload, const std::string& id = "10.0.0.1:1000 - 10.0.0.2:80") {
    return feed(payload, id, false, true);
  }

  static std::string blocked(const std::string& rule) { return "BLOCKED " + rule + "\n"; }

  stream_ctx ctx;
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
  regex_config.store(std::make_shared<RegexRules>(stream()));
  counts = {};
  for (const answer& a : {udp("abc"), client("abc"), server("abc"), udp("")}) {
    EXPECT_TRUE(a.accepted);
    EXPECT_EQ(a.out, "");
  }
  EXPECT_EQ(ctx.in_scratch, nullptr);
  EXPECT_EQ(ctx.out_scratch, nullptr);
  EXPECT_TRUE(ctx.in_hs_streams.empty());
  EXPECT_TRUE(ctx.out_hs_streams.empty());
  EXPECT_EQ(counts.scratch_allocs + counts.stream_allocs, 0);
}

TEST_P(BothModes, ClientRulesOnlyLeaveServerDataUnscanned) {
  install({token('C', "abc")}, stream());
  counts = {};
  const answer s = server("abc");
  EXPECT_TRUE(s.accepted);
  EXPECT_EQ(s.out, "");
  EXPECT_NE(ctx.in_scratch, nullptr);  // made on the first call, whatever its direction
  EXPECT_EQ(ctx.out_scratch, nullptr);
  EXPECT_TRUE(ctx.out_hs_streams.empty());
  EXPECT_EQ(counts.stream_allocs, 0);

  const answer c = client("xabcx");
  EXPECT_FALSE(c.accepted);
  EXPECT_EQ(c.out, blocked(token('C', "abc")));
  EXPECT_EQ(ctx.out_scratch, nullptr);
  EXPECT_EQ(counts.live_scratches(), 1);
}

TEST_P(BothModes, ServerRulesOnlyLeaveClientDataAndDatagramsUnscanned) {
  install({token('S', "abc")}, stream());
  counts = {};
  for (const answer& a : {udp("abc"), client("abc")}) {  // UDP travels as input
    EXPECT_TRUE(a.accepted);
    EXPECT_EQ(a.out, "");
  }
  EXPECT_EQ(ctx.in_scratch, nullptr);
  EXPECT_NE(ctx.out_scratch, nullptr);
  EXPECT_TRUE(ctx.in_hs_streams.empty());
  EXPECT_EQ(counts.stream_allocs, 0);

  const answer s = server("abc");
  EXPECT_FALSE(s.accepted);
  EXPECT_EQ(s.out, blocked(token('S', "abc")));
  EXPECT_EQ(counts.live_scratches(), 1);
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
      {"abc", false},      // first match
      {"xyz", true},       // nothing left over from the match before
      {"--abc--", false},  // second match
      {"ab", true},
      {"c", true},         // "ab" + "c": datagrams are never joined
      {"abc", false},      // third match
      {"", true},
  };
  for (const auto& d : datagrams) {
    SCOPED_TRACE(d.payload);
    const answer a = udp(d.payload);
    EXPECT_EQ(a.accepted, d.accepted);
    EXPECT_EQ(a.out, d.accepted ? "" : blocked(token('C', "abc")));
  }
  // No matcher piles up per datagram.
  EXPECT_LE(counts.stream_allocs - counts.stream_frees, 1);
}

TEST_P(BothModes, EndAnchoredRuleSeesTheDatagramEnd) {
  install({token('C', "abc$")}, stream());
  const struct {
    const char* payload;
    bool accepted;
  } datagrams[] = {
      {"xabc", false},
      {"abcx", true},   // "abc" not at the end
      {"abc", false},   // right after a datagram that ended in a non-match
      {"ab", true},
      {"c", true},      // would end "abc" if the previous datagram carried over
      {"abc", false},
  };
  for (const auto& d : datagrams) {
    SCOPED_TRACE(d.payload);
    EXPECT_EQ(udp(d.payload).accepted, d.accepted);
  }
}

TEST_P(BothModes, NoScanCarriesOverBetweenConnections) {
  install({token('C', "abc")}, stream());
  EXPECT_TRUE(client("xxab", "10.0.0.1:1000 - 10.0.0.2:80").accepted);
  EXPECT_TRUE(client("cxx", "10.0.0.1:1001 - 10.0.0.2:80").accepted);
  EXPECT_TRUE(udp("c").accepted);  // nor from TCP data into a datagram
}

TEST_P(BothModes, ReplacementRenewsScratchOnceAndTheNextCallAllocatesNothing) {
  install({token('C', "abc"), token('S', "abc")}, stream());
  EXPECT_TRUE(client("zzz").accepted);
  ASSERT_NE(ctx.in_scratch, nullptr);
  ASSERT_NE(ctx.out_scratch, nullptr);

  std::vector<std::string> tokens;
  for (const std::string& p : large_patterns) {
    tokens.push_back(token('C', p));
    tokens.push_back(token('S', p));
  }
  install(tokens, stream());
  std::shared_ptr<RegexRules> rules = regex_config.load();
  const std::uint16_t version = rules->ver();
  const std::uint64_t serial = rules->serial;
  rules.reset();
  counts = {};

  // The old scratch spaces are too small for the new databases: any scan
  // below would fail if they had been kept.
  const answer a = client("a1234b");
  EXPECT_FALSE(a.accepted);
  EXPECT_EQ(a.out, blocked(token('C', "a[^x]{3,40}b")));
  EXPECT_EQ(ctx.latest_config_ver, version);
  EXPECT_EQ(ctx.latest_config_serial, serial);
  EXPECT_GT(counts.scratch_allocs, 0);
  EXPECT_EQ(counts.live_scratches(), 0);  // two freed, two made
  const hs_counts after_renewal = counts;
  hs_scratch_t* const in = ctx.in_scratch;
  hs_scratch_t* const out = ctx.out_scratch;
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);

  EXPECT_TRUE(server("nothing here", "10.0.0.1:1002 - 10.0.0.2:80").accepted);
  EXPECT_FALSE(server("foobarxyzqbaz", "10.0.0.1:1003 - 10.0.0.2:80").accepted);
  EXPECT_FALSE(udp("mnonop").accepted);
  EXPECT_EQ(counts.scratch_allocs, after_renewal.scratch_allocs);
  EXPECT_EQ(counts.scratch_frees, after_renewal.scratch_frees);
  EXPECT_EQ(ctx.in_scratch, in);
  EXPECT_EQ(ctx.out_scratch, out);
}

TEST_P(BothModes, WrappedVersionStillRenewsScratchAndMatchers) {
  install({token('C', "abc"), token('S', "abc")}, stream());
  EXPECT_TRUE(client("xxab").accepted);  // leaves a half-matched stream in stream mode
  EXPECT_TRUE(server("xxab").accepted);
  const std::uint16_t seen = ctx.latest_config_ver;

  // The next rule set gets the very version this queue saw last.
  RegexRules::glob_seq = static_cast<std::uint16_t>(seen - 1);
  std::vector<std::string> tokens;
  for (const std::string& p : large_patterns) tokens.push_back(token('C', p));
  install(tokens, stream());
  std::shared_ptr<RegexRules> rules = regex_config.load();
  ASSERT_EQ(rules->ver(), seen);
  const std::uint64_t serial = rules->serial;

  {  // The test means something only if a scratch space of the old rule set
     // is refused by the new database.
    std::shared_ptr<RegexRules> small = std::make_shared<RegexRules>(
        std::vector<std::string>{token('C', "abc")}, stream());
    hs_scratch_t* old_scratch = nullptr;
    ASSERT_EQ(hs_alloc_scratch(small->input_ruleset.hs_db, &old_scratch), HS_SUCCESS);
    matched_data unused;
    const auto ignore = [](unsigned, unsigned long long, unsigned long long, unsigned,
                           void*) { return 0; };
    hs_error_t rc = HS_SUCCESS;
    if (stream()) {
      hs_stream_t* s = nullptr;
      ASSERT_EQ(hs_open_stream(rules->input_ruleset.hs_db, 0, &s), HS_SUCCESS);
      rc = hs_scan_stream(s, "c", 1, 0, old_scratch, ignore, &unused);
      hs_close_stream(s, nullptr, nullptr, nullptr);
    } else {
      rc = hs_scan(rules->input_ruleset.hs_db, "c", 1, 0, old_scratch, ignore, &unused);
    }
    hs_free_scratch(old_scratch);
    ASSERT_EQ(rc, HS_INVALID);
  }
  rules.reset();  // the rule set of the half-matched streams is gone by now

  // "c" would finish "abc" on an old matcher; the new rules have "abc" too.
  const answer c = client("c");
  EXPECT_TRUE(c.accepted);
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(ctx.latest_config_serial, serial);
  EXPECT_EQ(ctx.out_scratch, nullptr);  // no S rules any more
  EXPECT_TRUE(ctx.out_hs_streams.empty());
  EXPECT_TRUE(server("c").accepted);

  EXPECT_FALSE(client("a1234b").accepted);
  EXPECT_FALSE(client("abc", "10.0.0.1:1001 - 10.0.0.2:80").accepted);
}

TEST_P(BothModes, ScanFailureIsReportedAndThrown) {
  // A scratch space too small for the database, behind the matcher's back.
  std::vector<std::string> tokens;
  for (const std::string& p : large_patterns) tokens.push_back(token('C', p));
  install(tokens, stream());
  EXPECT_TRUE(client("zzz").accepted);
  std::shared_ptr<RegexRules> small =
      std::make_shared<RegexRules>(std::vector<std::string>{token('C', "abc")}, stream());
  hs_scratch_t* wrong = nullptr;
  ASSERT_EQ(hs_alloc_scratch(small->input_ruleset.hs_db, &wrong), HS_SUCCESS);
  hs_free_scratch(ctx.in_scratch);
  ctx.in_scratch = wrong;

  packet_info rec{"", "abc", "10.0.0.1:1000 - 10.0.0.2:80", true, true, &ctx};
  expect_matcher_failure(rec, "Error while matching the stream with hyperscan",
                         "[error] [filter_callback] Error while matching the stream (hs)\n");
}

TEST_F(Matcher, BlockModeDoesNotJoinSegments) {
  install({token('C', "abc")}, false);
  EXPECT_TRUE(client("xxab").accepted);
  EXPECT_TRUE(client("cxx").accepted);
  EXPECT_TRUE(ctx.in_hs_streams.empty());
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
  EXPECT_EQ(ctx.in_hs_streams.size(), 1U);
  EXPECT_EQ(ctx.out_hs_streams.size(), 1U);
}

TEST_F(Matcher, StreamModeMatchesAcrossManySegments) {
  install({token('C', "GET /secret/[0-9]+ HTTP")}, true);
  for (const char* piece : {"GE", "T /sec", "ret/1", "2", "3"}) {
    SCOPED_TRACE(piece);
    EXPECT_TRUE(client(piece).accepted);
  }
  EXPECT_FALSE(client(" HTTP/1.1\r\n").accepted);
}

TEST_F(Matcher, ReloadBetweenSegmentsOpensFreshMatchers) {
  install({token('C', "abc"), token('S', "abc")}, true);
  EXPECT_TRUE(client("xxab").accepted);
  EXPECT_TRUE(server("xxab").accepted);
  EXPECT_TRUE(udp("ab").accepted);
  ASSERT_EQ(ctx.in_hs_streams.size(), 2U);  // the connection and the datagram matcher
  counts = {};

  // Same rules, new rule set: the old one and its databases are freed (and
  // overwritten) here, since nothing else holds it.
  install({token('C', "abc"), token('S', "abc")}, true);

  EXPECT_TRUE(client("c").accepted);  // "ab" was seen under the old rule set
  EXPECT_EQ(counts.stream_frees, 3);  // every matcher of the old rule set
  EXPECT_EQ(ctx.in_hs_streams.size(), 1U);
  EXPECT_TRUE(ctx.out_hs_streams.empty());  // closed along with the input ones
  EXPECT_TRUE(server("c").accepted);
  EXPECT_FALSE(client("abc").accepted);     // the fresh matcher works
  EXPECT_FALSE(udp("abc").accepted);
}

TEST_F(Matcher, StreamOpenFailureIsReportedAndThrown) {
  // A block-mode database in a rule set that claims stream mode: Hyperscan
  // refuses to open a stream matcher on it.
  auto rules = std::make_shared<RegexRules>(std::vector<std::string>{token('C', "abc")}, false);
  rules->is_stream = true;
  regex_config.store(std::move(rules));

  packet_info rec{"", "abc", "10.0.0.1:1000 - 10.0.0.2:80", true, true, &ctx};
  expect_matcher_failure(rec, "Cannot open stream match on hyperscan",
                         "[error] [filter_callback] Error opening the stream matcher (hs)\n");
  EXPECT_TRUE(ctx.in_hs_streams.empty());  // nothing inserted
}

TEST(ScratchSetup, FilledSlotIsLeftUntouched) {
  // A null database would make any allocation fail, so reaching the
  // allocator would throw.
  regex_ruleset none;
  auto* filled = reinterpret_cast<hs_scratch_t*>(0x1000);
  hs_scratch_t* slot = filled;
  EXPECT_NO_THROW(scratch_setup(none, slot));
  EXPECT_EQ(slot, filled);
}

TEST(ScratchSetup, FailedAllocationThrowsWithoutLogLine) {
  regex_ruleset none;
  hs_scratch_t* slot = nullptr;
  testing::internal::CaptureStderr();
  try {
    scratch_setup(none, slot);
    ADD_FAILURE() << "no exception";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Cannot alloc scratch");
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(slot, nullptr);
}

}  // namespace
