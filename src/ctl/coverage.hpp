// SPDX-License-Identifier: GPL-2.0-or-later
// Whether the chosen netfilter hooks see the traffic the rules are about.
//
// nfqctl protects a service on this host by default: a client's packets reach
// it on input and its replies leave on output. Forward sees both halves of
// traffic routed through the host. A rule set with server patterns on hooks
// that never see a reply (input alone), or with client patterns on hooks that
// never see a request (output alone), would never block anything; `run` says so
// and refuses unless told otherwise (--allow-one-way).
//
//   if (auto why = blind_spot(hooks, 2, 1)) refuse(*why);
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "ctl/chains.hpp"

namespace nfqctl {

// The hooks `run` uses without --hook: input and output (a local service).
std::vector<netfilter_hook> local_service_hooks();

// A message naming what the rules would miss, or nullopt when the hooks see
// every direction the rules match.
std::optional<std::string> blind_spot(const std::vector<netfilter_hook>& hooks,
                                      std::size_t client_rules, std::size_t server_rules);

}  // namespace nfqctl
