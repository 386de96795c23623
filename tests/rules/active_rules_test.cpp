// SPDX-License-Identifier: GPL-2.0-or-later
// The active rule set: publishing, the per-worker views, and replacement from
// a configuration line's tokens. The threaded case is the one the
// ThreadSanitizer build is there for.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rules/active_rules.hpp"

namespace {

using nfq::active_rules;
using nfq::direction;
using nfq::rule_set;

TEST(ActiveRules, ViewFollowsPublishedRuleSets) {
  auto first = std::make_shared<const rule_set>(true);
  active_rules active(first);
  active_rules::view view(active);
  EXPECT_EQ(view.current(), first);
  EXPECT_EQ(active.get(), first);

  auto second = std::make_shared<const rule_set>(std::vector<std::string>{"1C61"}, true);
  const std::weak_ptr<const rule_set> first_seen = first;
  first.reset();
  active.publish(second);
  // Until the view is asked again it keeps the rule set it handed out.
  EXPECT_FALSE(first_seen.expired());
  EXPECT_EQ(view.current(), second);
  EXPECT_TRUE(first_seen.expired());
  EXPECT_EQ(view.current(), second);  // unchanged: the same copy
}

TEST(ActiveRules, ReplaceKeepsTheModeOrTheActiveRuleSet) {
  for (const bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "block");
    active_rules active(std::make_shared<const rule_set>(stream));
    active.replace({"1C61", "1S62"});
    const auto replaced = active.get();
    EXPECT_EQ(replaced->stream_mode(), stream);
    EXPECT_NE(replaced->database(direction::client), nullptr);

    testing::internal::CaptureStderr();
    EXPECT_THROW(active.replace({"1C28"}), nfq::hyperscan_error);
    EXPECT_THROW(active.replace({"2C61"}), nfq::bad_token);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(active.get(), replaced);
  }
}

// A worker reading while the main thread publishes: every rule set it sees
// is whole, and they come in the order they were published.
TEST(ActiveRules, WorkerSeesEveryReplacementInOrder) {
  constexpr int replacements = 2000;
  std::vector<std::shared_ptr<const rule_set>> sets;
  for (int i = 0; i <= replacements; ++i)
    sets.push_back(std::make_shared<const rule_set>(i % 2 == 0));
  active_rules active(sets[0]);
  std::atomic<bool> done{false};
  int out_of_order = 0;
  int distinct = 0;
  std::thread worker([&] {
    active_rules::view view(active);
    std::size_t last = 0;
    const rule_set* last_seen = nullptr;
    // Until the main thread is done and the last rule set has been seen.
    do {
      const rule_set* now = view.current().get();
      if (now == last_seen) continue;
      last_seen = now;
      ++distinct;
      std::size_t index = last;
      while (index < sets.size() && sets[index].get() != now) ++index;
      if (index == sets.size()) ++out_of_order;
      last = index;
    } while (!done.load(std::memory_order_acquire) || last_seen != sets.back().get());
  });
  for (int i = 1; i <= replacements; ++i) active.publish(sets[static_cast<std::size_t>(i)]);
  done.store(true, std::memory_order_release);
  worker.join();
  EXPECT_EQ(out_of_order, 0);
  EXPECT_GE(distinct, 1);
}

}  // namespace
