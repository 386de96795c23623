// The queue context's own state and its named clean-ups.
#include <gtest/gtest.h>
#include <hs.h>

#include <memory>
#include <string>
#include <vector>

#include "matching/stream_ctx.hpp"
#include "rules/regex_rules.hpp"

namespace {

// Null scratch pointers matter from the start: hs_alloc_scratch makes a new space for a null
// pointer but takes a non-null one as an existing space to reuse or grow.
TEST(StreamCtx, StartsEmpty) {
  stream_ctx ctx;
  EXPECT_TRUE(ctx.in_hs_streams.empty());
  EXPECT_TRUE(ctx.out_hs_streams.empty());
  EXPECT_EQ(ctx.in_scratch, nullptr);
  EXPECT_EQ(ctx.out_scratch, nullptr);
  EXPECT_EQ(ctx.latest_config_ver, 0);
  EXPECT_FALSE(ctx.tcp_match_util.matching_has_been_called);
}

// Runs the clean-ups on an untouched context, then clean_scratches twice after real allocations.
// It must null each pointer it frees, or the next run would free the same space again.
TEST(StreamCtx, CleanUpsAreIdempotent) {
  stream_ctx ctx;
  ctx.clean_scratches();  // nothing allocated yet
  ctx.close_all_streams();

  RegexRules rules({"1C616263", "1S616263"}, true);
  ASSERT_EQ(hs_alloc_scratch(rules.input_ruleset.hs_db, &ctx.in_scratch), HS_SUCCESS);
  ASSERT_EQ(hs_alloc_scratch(rules.output_ruleset.hs_db, &ctx.out_scratch), HS_SUCCESS);
  ctx.clean_scratches();
  EXPECT_EQ(ctx.in_scratch, nullptr);
  EXPECT_EQ(ctx.out_scratch, nullptr);
  ctx.clean_scratches();  // a second run frees nothing twice
  EXPECT_EQ(ctx.in_scratch, nullptr);
}

// Neither scratch pointer is filled in this test, so the matchers also have to close without a
// scratch space.
TEST(StreamCtx, ClosesMatchersWhoseRuleSetIsGone) {
  stream_ctx ctx;
  {
    RegexRules rules({"1C616263", "1S616263"}, true);
    for (const char* id : {"a", "b", ""}) {
      // Indexing inserts the entry, and Hyperscan writes the new matcher into it; the empty id is
      // a key like the others.
      ASSERT_EQ(hs_open_stream(rules.input_ruleset.hs_db, 0, &ctx.in_hs_streams[id]), HS_SUCCESS);
    }
    ASSERT_EQ(hs_open_stream(rules.output_ruleset.hs_db, 0, &ctx.out_hs_streams["a"]),
              HS_SUCCESS);
  }  // databases freed; the matchers must still close without touching them
  ctx.close_all_streams();
  EXPECT_TRUE(ctx.in_hs_streams.empty());
  EXPECT_TRUE(ctx.out_hs_streams.empty());
  ctx.close_all_streams();
}

}  // namespace
