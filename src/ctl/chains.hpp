// SPDX-License-Identifier: GPL-2.0-or-later
// The iptables and ip6tables chains that route a run's ports into the filter's queues.
//
// One chain per hook (NFQCTL-INPUT, NFQCTL-FORWARD, NFQCTL-OUTPUT) in the filter
// table of both families, jumped to from the top of the hook and removed as a
// whole. Each chain queues both directions of every port (--dport and --sport)
// and every IP fragment (-f for IPv4, -m frag for IPv6: a non-first fragment
// carries no ports). Chains are written with iptables-restore --noflush, which
// replaces a chain's contents in one transaction, so re-pointing them never
// leaves a gap. With input and output both hooked, loopback packets are left to
// input (the output chain returns them first), so that each is filtered once.
// UDP may have queues of its own (the filter's segment queues, where the kernel
// segments aggregates): its ports and its fragments, of every fragment the one
// protocol a non-first fragment still names, go there, the rest to the block.
//
//   chain_plan plan{{netfilter_hook::input}, parse_ports("8080"), {}, 1000, 1003, false};
//   install_chains(plan);                 // after remove_chains()
//   hold_chains(plan);                    // drop while the filter restarts
//   remove_chains();
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nfqctl {

enum class netfilter_hook { input, forward, output };

std::string_view hook_name(netfilter_hook h);     // "INPUT"
std::string chain_name(netfilter_hook h);         // "NFQCTL-INPUT"

struct port_range {
  std::uint16_t first = 0, last = 0;
  bool operator==(const port_range&) const = default;
};

// "80,443,8000-8100" or "8000:8100"; throws std::invalid_argument with a message.
std::vector<port_range> parse_ports(std::string_view text);

struct chain_plan {
  std::vector<netfilter_hook> hooks;
  std::vector<port_range> tcp, udp;
  unsigned first_queue = 0, last_queue = 0;
  bool fail_open = false;
  // UDP's own queues (the filter's SEGMENT QUEUES); 0: UDP shares first..last.
  unsigned udp_first_queue = 0, udp_last_queue = 0;
};

enum class ip_family { v4, v6 };

// Input for `iptables-restore --noflush` (or ip6tables-restore). `queue` false
// writes the same matches with DROP (or nothing at all when failing open), for
// the time the filter is down. `jumps` adds the jump from each hook.
std::string restore_script(const chain_plan& plan, ip_family family, bool queue, bool jumps);

// Each throws std::runtime_error with iptables' own message on failure.
void install_chains(const chain_plan& plan);   // chains and jumps, queueing
void point_chains(const chain_plan& plan);     // chains only, queueing (new queue block)
void hold_chains(const chain_plan& plan);      // chains only, dropping (or passing if fail-open)

// Removes every nfqctl chain of every hook in both families, with the jumps to
// them. Returns "iptables NFQCTL-INPUT" and so on for each chain removed.
std::vector<std::string> remove_chains();

}  // namespace nfqctl
