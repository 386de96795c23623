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
// A block of several queues is shared out by connection (spread_by::connections):
// the chain jumps to NFQCTL-SPREAD (NFQCTL-SPREAD-UDP for UDP's own queues),
// where a connection's first packet (conntrack state NEW) takes the next queue
// in turn and records it as a conntrack label, and every later packet of the
// connection, either direction, goes to the queue its label names. The rules
// need connection tracking, so the kernel reassembles IP fragments before the
// hooks and each datagram reaches its connection's queue whole. Packets with no
// label (connections older than the rules, conntrack's INVALID and untracked
// ones) and any fragment the kernel did not reassemble go to the block's first
// queue: nothing matched passes unqueued. Labels, not the connection mark: the
// filter's verdicts set the mark to 42 where the kernel honours it
// (CONFIG_NETFILTER_NETLINK_GLUE_CT), which would overwrite any mark used here.
// spread_by::addresses is the kernel's --queue-balance, a hash of the two
// addresses alone, which puts every connection between two hosts on one queue.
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

std::string_view hook_name(netfilter_hook h);  // "INPUT"
std::string chain_name(netfilter_hook h);      // "NFQCTL-INPUT"

struct port_range {
  std::uint16_t first = 0, last = 0;
  bool operator==(const port_range&) const = default;
};

// "80,443,8000-8100" or "8000:8100"; throws std::invalid_argument with a message.
std::vector<port_range> parse_ports(std::string_view text);

enum class spread_by { connections, addresses };

// Queue i of a spread block is named by conntrack label SPREAD_LABEL_TOP - i,
// from the top of the 128 labels down, so that low labels stay free for
// others; a spread block holds at most SPREAD_MAX_QUEUES queues.
inline constexpr unsigned SPREAD_LABEL_TOP = 127;
inline constexpr unsigned SPREAD_MAX_QUEUES = 128;

// "connections" or "addresses", and one line saying how that spreads.
std::string_view spread_name(spread_by s);
std::string_view spread_summary(spread_by s);

struct chain_plan {
  std::vector<netfilter_hook> hooks;
  std::vector<port_range> tcp, udp;
  unsigned first_queue = 0, last_queue = 0;
  bool fail_open = false;
  // UDP's own queues (the filter's SEGMENT QUEUES); 0: UDP shares first..last.
  unsigned udp_first_queue = 0, udp_last_queue = 0;
  spread_by spread = spread_by::connections;
};

enum class ip_family { v4, v6 };

// Input for `iptables-restore --noflush` (or ip6tables-restore). `queue` false
// writes the same matches with DROP (or nothing at all when failing open), for
// the time the filter is down. `jumps` adds the jump from each hook. Throws
// std::invalid_argument for a spread block of more than SPREAD_MAX_QUEUES queues.
std::string restore_script(const chain_plan& plan, ip_family family, bool queue, bool jumps);

// Each throws std::runtime_error with iptables' own message on failure.
void install_chains(const chain_plan& plan);  // chains and jumps, queueing
void point_chains(const chain_plan& plan);    // chains only, queueing (new queue block)
void hold_chains(const chain_plan& plan);     // chains only, dropping (or passing if fail-open)

// Removes every nfqctl chain of every hook in both families, with the jumps to
// them, and the spread chains. Returns "iptables NFQCTL-INPUT" and so on for
// each chain removed.
std::vector<std::string> remove_chains();

}  // namespace nfqctl
