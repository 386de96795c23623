// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/chains.hpp"

#include <algorithm>

#include <charconv>
#include <stdexcept>
#include <tuple>

#include "ctl/subprocess.hpp"

namespace nfqctl {

std::string_view hook_name(netfilter_hook h) {
  switch (h) {
    case netfilter_hook::input:
      return "INPUT";
    case netfilter_hook::forward:
      return "FORWARD";
    case netfilter_hook::output:
      return "OUTPUT";
  }
  return "INPUT";
}

// remove_chains rebuilds these names from the hook alone, so after a change of prefix it no longer
// finds chains installed under the old one.
std::string chain_name(netfilter_hook h) { return "NFQCTL-" + std::string(hook_name(h)); }

std::string_view spread_name(spread_by s) {
  return s == spread_by::connections ? "connections" : "addresses";
}

std::string_view spread_summary(spread_by s) {
  return s == spread_by::connections
             ? "connections spread over the queues in turn, by conntrack label: each connection's "
               "packets, both directions, on one queue; the kernel reassembles fragments first"
             : "connections spread over the queues by the kernel's hash of the two addresses "
               "(--queue-balance): every connection between two hosts on one queue";
}

namespace {

std::uint16_t parse_port(std::string_view text, std::string_view whole) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars succeeds on leading digits alone, so the end check is what refuses "80x". Parsing
  // into an unsigned lets 70000 reach the range check instead of being narrowed to another port.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 ||
      value > 65535)
    throw std::invalid_argument("bad port '" + std::string(text) + "' in '" + std::string(whole) +
                                "' (ports are 1 to 65535)");
  return static_cast<std::uint16_t>(value);
}

std::string port_text(const port_range& r) {
  // A range is written with the colon iptables expects, whichever separator parse_ports read:
  // "8000-8100" becomes "8000:8100".
  return r.first == r.last ? std::to_string(r.first)
                           : std::to_string(r.first) + ":" + std::to_string(r.last);
}

std::string bypass(bool fail_open) { return fail_open ? " --queue-bypass" : ""; }

std::string queue_num(unsigned q, bool fail_open) {
  return "NFQUEUE --queue-num " + std::to_string(q) + bypass(fail_open);
}

std::string target(unsigned first, unsigned last, bool fail_open) {
  return first == last ? queue_num(first, fail_open)
                       : "NFQUEUE --queue-balance " + std::to_string(first) + ":" +
                             std::to_string(last) + bypass(fail_open);
}

const std::string SPREAD_CHAIN = "NFQCTL-SPREAD", SPREAD_UDP_CHAIN = "NFQCTL-SPREAD-UDP";

// Where one block's packets go: its queue, the kernel's address hash over it,
// or a spread chain (rules()); fragments that reach the hook unassembled go
// to `fragments`, one queue, so that they all meet.
struct block_route {
  unsigned first = 0, last = 0;
  std::string chain;  // empty: no spread chain
  std::string verdict, fragments;

  block_route(unsigned f, unsigned l, const chain_plan& plan, const std::string& spread_chain)
      : first(f), last(l) {
    if (first != last && plan.spread == spread_by::connections) {
      if (last - first + 1 > SPREAD_MAX_QUEUES)
        throw std::invalid_argument(
            "spreading connections takes at most " + std::to_string(SPREAD_MAX_QUEUES) +
            " queues in a block (conntrack labels), not " + std::to_string(last - first + 1));
      chain = spread_chain;
      verdict = chain;
      fragments = queue_num(first, plan.fail_open);
    } else {
      verdict = fragments = target(first, last, plan.fail_open);
    }
  }

  // Labelled connections to their queue; a connection's first packet takes
  // the next queue in turn (rule i takes one in N - i of the packets that reach
  // it, the last one the rest); the unlabelled to the first queue.
  std::string rules(bool fail_open) const {
    if (chain.empty()) return "";
    const unsigned n = last - first + 1;
    const std::string add = "-A " + chain + " ";
    auto label = [](unsigned i) {
      return "-m connlabel --label " + std::to_string(SPREAD_LABEL_TOP - i);
    };
    std::string s;
    for (unsigned i = 0; i < n; ++i)
      s += add + label(i) + " -j " + queue_num(first + i, fail_open) + "\n";
    for (unsigned i = 0; i < n; ++i) {
      const std::string turn =
          i + 1 < n ? "-m statistic --mode nth --every " + std::to_string(n - i) + " --packet 0 "
                    : "";
      s += add + "-m conntrack --ctstate NEW " + turn + label(i) + " --set -j " +
           queue_num(first + i, fail_open) + "\n";
    }
    return s + add + "-j " + queue_num(first, fail_open) + "\n";
  }
};

const char* restore_program(ip_family f) {
  return f == ip_family::v4 ? "iptables-restore" : "ip6tables-restore";
}
const char* program(ip_family f) { return f == ip_family::v4 ? "iptables" : "ip6tables"; }

void restore(const chain_plan& plan, bool queue, bool jumps) {
  for (const ip_family f : {ip_family::v4, ip_family::v6}) {
    const program_result r =
        run_program({restore_program(f), "--noflush", "-w"}, restore_script(plan, f, queue, jumps));
    if (r.status != 0)
      throw std::runtime_error(std::string(restore_program(f)) + " failed: " + r.output);
  }
}

}  // namespace

std::vector<port_range> parse_ports(std::string_view text) {
  std::vector<port_range> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t comma = text.find(',', pos);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view item = text.substr(pos, comma - pos);
    const std::size_t sep = item.find_first_of("-:");
    port_range r;
    if (sep == std::string_view::npos) {
      r.first = r.last = parse_port(item, text);
    } else {
      r.first = parse_port(item.substr(0, sep), text);
      r.last = parse_port(item.substr(sep + 1), text);
      if (r.first > r.last)
        throw std::invalid_argument("bad port range '" + std::string(item) +
                                    "' (first above last)");
    }
    out.push_back(r);
    pos = comma + 1;
  }
  return out;
}

std::string restore_script(const chain_plan& plan, ip_family family, bool queue, bool jumps) {
  std::string s = "*filter\n";
  for (const netfilter_hook h : plan.hooks) s += ":" + chain_name(h) + " - [0:0]\n";
  const bool own_udp = plan.udp_first_queue != 0;
  const block_route block(plan.first_queue, plan.last_queue, plan, SPREAD_CHAIN);
  const block_route udp_block =
      own_udp ? block_route(plan.udp_first_queue, plan.udp_last_queue, plan, SPREAD_UDP_CHAIN)
              : block;
  std::string verdict = block.verdict, udp_verdict = udp_block.verdict;
  std::string frag_verdict = block.fragments, udp_frag_verdict = udp_block.fragments;
  if (!queue)
    verdict = udp_verdict = frag_verdict = udp_frag_verdict = plan.fail_open ? "" : "DROP";
  // Held, the hook chains drop (or pass) by themselves; the spread chains
  // wait, unused, for the next queueing script to refill them.
  if (queue && !block.chain.empty()) s += ":" + block.chain + " - [0:0]\n";
  if (queue && own_udp && !udp_block.chain.empty()) s += ":" + udp_block.chain + " - [0:0]\n";
  const std::string fragments = family == ip_family::v4 ? "-f" : "-m frag";
  const bool input =
      std::find(plan.hooks.begin(), plan.hooks.end(), netfilter_hook::input) != plan.hooks.end();
  for (const netfilter_hook h : plan.hooks) {
    if (verdict.empty()) break;
    const std::string add = "-A " + chain_name(h) + " ";
    // Loopback packets pass output and then input: with both hooked they are
    // filtered once, on input, where both directions of a local connection pass.
    if (h == netfilter_hook::output && input) s += add + "-o lo -j RETURN\n";
    for (const auto& [proto, ranges, to] :
         {std::tuple{"tcp", &plan.tcp, &verdict}, std::tuple{"udp", &plan.udp, &udp_verdict}}) {
      for (const port_range& r : *ranges) {
        for (const char* dir : {"--dport", "--sport"})
          s += add + "-p " + proto + " -m " + proto + " " + dir + " " + port_text(r) + " -j " +
               *to + "\n";
      }
    }
    // A datagram's fragments meet on the queue its first fragment took, to be
    // reassembled there; -p still reads a non-first fragment's protocol.
    if (udp_frag_verdict != frag_verdict)
      s += add + "-p udp " + fragments + " -j " + udp_frag_verdict + "\n";
    s += add + fragments + " -j " + frag_verdict + "\n";
  }
  if (queue) {
    s += block.rules(plan.fail_open);
    if (own_udp) s += udp_block.rules(plan.fail_open);
  }
  if (jumps)
    for (const netfilter_hook h : plan.hooks)
      s += "-I " + std::string(hook_name(h)) + " 1 -j " + chain_name(h) + "\n";
  s += "COMMIT\n";
  return s;
}

void install_chains(const chain_plan& plan) { restore(plan, true, true); }
void point_chains(const chain_plan& plan) { restore(plan, true, false); }
void hold_chains(const chain_plan& plan) { restore(plan, false, false); }

std::vector<std::string> remove_chains() {
  std::vector<std::string> removed;
  for (const ip_family f : {ip_family::v4, ip_family::v6}) {
    for (const netfilter_hook h :
         {netfilter_hook::input, netfilter_hook::forward, netfilter_hook::output}) {
      const std::string chain = chain_name(h), hook(hook_name(h));
      // A killed run may have left more than one jump; each -D removes one.
      for (int i = 0; i < 64; ++i)
        if (run_program({program(f), "-w", "-D", hook, "-j", chain}).status != 0) break;
      if (run_program({program(f), "-w", "-F", chain}).status != 0) continue;
      if (run_program({program(f), "-w", "-X", chain}).status == 0)
        removed.push_back(std::string(program(f)) + " " + chain);
    }
    // Only the hook chains jump to these, so they go once those are gone.
    for (const std::string& chain : {SPREAD_CHAIN, SPREAD_UDP_CHAIN}) {
      if (run_program({program(f), "-w", "-F", chain}).status != 0) continue;
      if (run_program({program(f), "-w", "-X", chain}).status == 0)
        removed.push_back(std::string(program(f)) + " " + chain);
    }
  }
  return removed;
}

}  // namespace nfqctl
