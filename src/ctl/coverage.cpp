// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/coverage.hpp"

#include <algorithm>

namespace nfqctl {

// Compares the packet directions a set of netfilter hooks sees with the directions the rules have
// patterns for, and words the mismatch as a refusal. The controller calls it at each reload with
// pattern counts, so no rule text is read here.
std::vector<netfilter_hook> local_service_hooks() {
  return {netfilter_hook::input, netfilter_hook::output};
}

std::optional<std::string> blind_spot(const std::vector<netfilter_hook>& hooks,
                                      std::size_t client_rules, std::size_t server_rules) {
  auto has = [&hooks](netfilter_hook h) {
    return std::find(hooks.begin(), hooks.end(), h) != hooks.end();
  };
  const bool forward = has(netfilter_hook::forward);
  const bool sees_requests = forward || has(netfilter_hook::input);
  // With input alone, 2 client and 1 server patterns, requests are seen and replies are not, so
  // the server message returns. Server patterns are tested first: hooks blind to both directions
  // report only those.
  const bool sees_replies = forward || has(netfilter_hook::output);
  const std::string fix =
      " (leave out --hook to protect a service on this host, give --router for routed traffic, "
      "or --allow-one-way to run anyway)";
  if (server_rules > 0 && !sees_replies)
    return "the rules have " + std::to_string(server_rules) +
           " server pattern(s), but no hook sees the replies of a service on this host (they leave "
           "on "
           "output)" +
           fix;
  if (client_rules > 0 && !sees_requests)
    return "the rules have " + std::to_string(client_rules) +
           " client pattern(s), but no hook sees the requests to a service on this host (they "
           "arrive on "
           "input)" +
           fix;
  return std::nullopt;
}

}  // namespace nfqctl
