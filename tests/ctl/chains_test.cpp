// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/chains.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nfqctl {
namespace {

// A single port comes back as a range whose two ends are equal, and both '-' and ':' are accepted
// between the ends of a range. A bad list is reported by an exception, not by an empty or partial
// result.
TEST(Chains, ParsesPortLists) {
  EXPECT_EQ(parse_ports("80"), (std::vector<port_range>{{80, 80}}));
  EXPECT_EQ(parse_ports("80,443,8000-8100,9000:9001"),
            (std::vector<port_range>{{80, 80}, {443, 443}, {8000, 8100}, {9000, 9001}}));
  // Each of these breaks one rule: a list has at least one item, ports run from 1 to 65535, no
  // item beside a comma is empty, a range has both ends in rising order, and blanks are not
  // skipped.
  for (const char* bad : {"", "0", "65536", "80,", ",80", "a", "90-80", "1-", "80 "}) {
    EXPECT_THROW(parse_ports(bad), std::invalid_argument) << bad;
  }
}

// The whole script is compared as text, because the order of the rules is part of the result: a
// packet takes the first rule that matches and ends the walk.
TEST(Chains, QueuesBothDirectionsAndFragmentsOnEveryHook) {
  // The fields are the hooks, the TCP ports, the UDP ports, the first and last queue, and whether
  // to fail open. Equal queue ends give --queue-num instead of a balanced range.
  chain_plan plan{{netfilter_hook::input, netfilter_hook::output}, parse_ports("8080"), parse_ports("53,60-61"), 1000, 1000, false};
  // The third argument tells whether the filter is running, the fourth whether the jumps from the
  // built-in chains are written. Each port range needs a --dport and a --sport rule to catch both
  // directions. Later fragments carry no port, so only the -f rule can catch them. The loopback
  // RETURN must stand ahead of the queue rules in the output chain, or those would take the packet
  // first.
  EXPECT_EQ(restore_script(plan, ip_family::v4, true, true),
            "*filter\n"
            ":NFQCTL-INPUT - [0:0]\n"
            ":NFQCTL-OUTPUT - [0:0]\n"
            "-A NFQCTL-INPUT -p tcp -m tcp --dport 8080 -j NFQUEUE --queue-num 1000\n"
            "-A NFQCTL-INPUT -p tcp -m tcp --sport 8080 -j NFQUEUE --queue-num 1000\n"
            "-A NFQCTL-INPUT -p udp -m udp --dport 53 -j NFQUEUE --queue-num 1000\n"
            "-A NFQCTL-INPUT -p udp -m udp --sport 53 -j NFQUEUE --queue-num 1000\n"
            "-A NFQCTL-INPUT -p udp -m udp --dport 60:61 -j NFQUEUE --queue-num 1000\n"
            "-A NFQCTL-INPUT -p udp -m udp --sport 60:61 -j NFQUEUE --queue-num 1000\n"
            "-A NFQCTL-INPUT -f -j NFQUEUE --queue-num 1000\n"
            "-A NFQCTL-OUTPUT -o lo -j RETURN\n"  // loopback is filtered once, on input
            "-A NFQCTL-OUTPUT -p tcp -m tcp --dport 8080 -j NFQUEUE --queue-num 1000\n"
            "-A NFQCTL-OUTPUT -p tcp -m tcp --sport 8080 -j NFQUEUE --queue-num 1000\n"
            "-A NFQCTL-OUTPUT -p udp -m udp --dport 53 -j NFQUEUE --queue-num 1000\n"
            "-A NFQCTL-OUTPUT -p udp -m udp --sport 53 -j NFQUEUE --queue-num 1000\n"
            "-A NFQCTL-OUTPUT -p udp -m udp --dport 60:61 -j NFQUEUE --queue-num 1000\n"
            "-A NFQCTL-OUTPUT -p udp -m udp --sport 60:61 -j NFQUEUE --queue-num 1000\n"
            "-A NFQCTL-OUTPUT -f -j NFQUEUE --queue-num 1000\n"
            "-I INPUT 1 -j NFQCTL-INPUT\n"
            "-I OUTPUT 1 -j NFQCTL-OUTPUT\n"
            "COMMIT\n");
}

// UDP on queues of its own (the filter's segment queues): its ports and its
// fragments go there, every other fragment to the block's TCP queues, so that
// the fragments of one datagram meet on the queue of its first one.
TEST(Chains, UdpOnItsOwnQueuesTakesItsFragmentsWithIt) {
  // The two numbers after the fail-open flag are the first and last queue for UDP, here the single
  // queue 1003, while TCP is spread over 1000 to 1002.
  chain_plan plan{{netfilter_hook::forward}, parse_ports("443"), parse_ports("443"), 1000, 1002, false, 1003, 1003};
  // The UDP fragment rule has to come before the general one: the general rule matches UDP
  // fragments too and would send them to 1000:1002.
  EXPECT_EQ(restore_script(plan, ip_family::v4, true, false),
            "*filter\n:NFQCTL-FORWARD - [0:0]\n"
            "-A NFQCTL-FORWARD -p tcp -m tcp --dport 443 -j NFQUEUE --queue-balance 1000:1002\n"
            "-A NFQCTL-FORWARD -p tcp -m tcp --sport 443 -j NFQUEUE --queue-balance 1000:1002\n"
            "-A NFQCTL-FORWARD -p udp -m udp --dport 443 -j NFQUEUE --queue-num 1003\n"
            "-A NFQCTL-FORWARD -p udp -m udp --sport 443 -j NFQUEUE --queue-num 1003\n"
            "-A NFQCTL-FORWARD -p udp -f -j NFQUEUE --queue-num 1003\n"
            "-A NFQCTL-FORWARD -f -j NFQUEUE --queue-balance 1000:1002\n"
            "COMMIT\n");
  // Changing only this flag adds --queue-bypass to the queue rules, which lets packets through
  // when no program listens on the queue.
  plan.fail_open = true;
  const std::string v6 = restore_script(plan, ip_family::v6, true, false);
  // Both lines are searched for as one string, so the test also fails if their order changes or a
  // rule slips between them. IPv6 matches fragments with -m frag, as ip6tables has no -f.
  EXPECT_NE(v6.find("-A NFQCTL-FORWARD -p udp -m frag -j NFQUEUE --queue-num 1003 --queue-bypass\n"
                    "-A NFQCTL-FORWARD -m frag -j NFQUEUE --queue-balance 1000:1002 --queue-bypass\n"),
            std::string::npos)
      << v6;
  // Held while the filter is down: one drop for every fragment, as without own queues.
  plan.fail_open = false;
  // With the filter down every target is DROP, so the queue numbers vanish and a separate UDP
  // fragment rule would do nothing more than the general one.
  EXPECT_EQ(restore_script(plan, ip_family::v6, false, false),
            "*filter\n:NFQCTL-FORWARD - [0:0]\n"
            "-A NFQCTL-FORWARD -p tcp -m tcp --dport 443 -j DROP\n"
            "-A NFQCTL-FORWARD -p tcp -m tcp --sport 443 -j DROP\n"
            "-A NFQCTL-FORWARD -p udp -m udp --dport 443 -j DROP\n"
            "-A NFQCTL-FORWARD -p udp -m udp --sport 443 -j DROP\n"
            "-A NFQCTL-FORWARD -m frag -j DROP\n"
            "COMMIT\n");
}

TEST(Chains, BalancesSeveralQueuesBypassesOnlyWhenFailingOpenAndHoldsWithDrop) {
  // An empty UDP list gives no UDP port rules, yet the fragment rule stays, since it names no
  // protocol.
  chain_plan plan{{netfilter_hook::forward}, parse_ports("80"), {}, 1000, 1003, false};
  EXPECT_EQ(restore_script(plan, ip_family::v6, true, false),
            "*filter\n:NFQCTL-FORWARD - [0:0]\n"
            "-A NFQCTL-FORWARD -p tcp -m tcp --dport 80 -j NFQUEUE --queue-balance 1000:1003\n"
            "-A NFQCTL-FORWARD -p tcp -m tcp --sport 80 -j NFQUEUE --queue-balance 1000:1003\n"
            "-A NFQCTL-FORWARD -m frag -j NFQUEUE --queue-balance 1000:1003\n"
            "COMMIT\n");
  EXPECT_EQ(restore_script(plan, ip_family::v6, false, false),
            "*filter\n:NFQCTL-FORWARD - [0:0]\n"
            "-A NFQCTL-FORWARD -p tcp -m tcp --dport 80 -j DROP\n"
            "-A NFQCTL-FORWARD -p tcp -m tcp --sport 80 -j DROP\n"
            "-A NFQCTL-FORWARD -m frag -j DROP\n"
            "COMMIT\n");
  plan.fail_open = true;
  // Only the end of a rule is looked for here; the order and the matches were compared in full
  // above.
  EXPECT_NE(restore_script(plan, ip_family::v4, true, false).find("--queue-balance 1000:1003 --queue-bypass\n"),
            std::string::npos);
  // Failing open, a chain is left empty while the filter is down: traffic passes.
  EXPECT_EQ(restore_script(plan, ip_family::v4, false, false), "*filter\n:NFQCTL-FORWARD - [0:0]\nCOMMIT\n");
}

}  // namespace
}  // namespace nfqctl
