// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/coverage.hpp"

#include <gtest/gtest.h>

namespace nfqctl {
namespace {

TEST(Coverage, RefusesHooksThatMissADirectionTheRulesMatch) {
  using h = netfilter_hook;
  struct Case {
    std::vector<netfilter_hook> hooks;
    std::size_t client, server;
    bool blind;
  };
  const Case cases[] = {
      {local_service_hooks(), 3, 2, false},  // the default sees both halves of a local service
      {{h::forward}, 3, 2, false},           // a router sees both halves of routed traffic
      {{h::input}, 3, 0, false},             // requests only, and only client rules
      {{h::input}, 3, 1, true},  // the replies leave on output: the server rule never sees one
      {{h::output}, 0, 2, false},
      {{h::output}, 1, 2, true},  // the requests arrive on input
      {{h::input, h::forward}, 1, 1, false},
      {{h::input}, 0, 0, false},  // no rules: nothing to miss
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.hooks.size() << " hooks, " << c.client << " client, "
                                    << c.server << " server");
    EXPECT_EQ(blind_spot(c.hooks, c.client, c.server).has_value(), c.blind);
  }
  EXPECT_EQ(
      *blind_spot({h::input}, 0, 1),
      "the rules have 1 server pattern(s), but no hook sees the replies of a service on this host "
      "(they leave on output) (leave out --hook to protect a service on this host, give --router "
      "for "
      "routed traffic, or --allow-one-way to run anyway)");
}

}  // namespace
}  // namespace nfqctl
