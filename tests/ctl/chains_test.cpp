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

TEST(Chains, QueuesBothDirectionsAndFragmentsOnEveryHook) {
  chain_plan plan{{netfilter_hook::input, netfilter_hook::output},
                  parse_ports("8080"),
                  parse_ports("53,60-61"),
                  1000,
                  1000,
                  false};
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
  chain_plan plan{{netfilter_hook::forward},
                  parse_ports("443"),
                  parse_ports("443"),
                  1000,
                  1002,
                  false,
                  1003,
                  1003,
                  spread_by::addresses};
  EXPECT_EQ(restore_script(plan, ip_family::v4, true, false),
            "*filter\n:NFQCTL-FORWARD - [0:0]\n"
            "-A NFQCTL-FORWARD -p tcp -m tcp --dport 443 -j NFQUEUE --queue-balance 1000:1002\n"
            "-A NFQCTL-FORWARD -p tcp -m tcp --sport 443 -j NFQUEUE --queue-balance 1000:1002\n"
            "-A NFQCTL-FORWARD -p udp -m udp --dport 443 -j NFQUEUE --queue-num 1003\n"
            "-A NFQCTL-FORWARD -p udp -m udp --sport 443 -j NFQUEUE --queue-num 1003\n"
            "-A NFQCTL-FORWARD -p udp -f -j NFQUEUE --queue-num 1003\n"
            "-A NFQCTL-FORWARD -f -j NFQUEUE --queue-balance 1000:1002\n"
            "COMMIT\n");
  plan.fail_open = true;
  const std::string v6 = restore_script(plan, ip_family::v6, true, false);
  EXPECT_NE(
      v6.find("-A NFQCTL-FORWARD -p udp -m frag -j NFQUEUE --queue-num 1003 --queue-bypass\n"
              "-A NFQCTL-FORWARD -m frag -j NFQUEUE --queue-balance 1000:1002 --queue-bypass\n"),
      std::string::npos)
      << v6;
  // Held while the filter is down: one drop for every fragment, as without own queues.
  plan.fail_open = false;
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
  chain_plan plan{{netfilter_hook::forward}, parse_ports("80"), {}, 1000, 1003, false, 0, 0,
                  spread_by::addresses};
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
  EXPECT_NE(restore_script(plan, ip_family::v4, true, false)
                .find("--queue-balance 1000:1003 --queue-bypass\n"),
            std::string::npos);
  // Failing open, a chain is left empty while the filter is down: traffic passes.
  EXPECT_EQ(restore_script(plan, ip_family::v4, false, false),
            "*filter\n:NFQCTL-FORWARD - [0:0]\nCOMMIT\n");
}

// By connection (the default): a connection's first packet takes the next
// queue in turn and keeps it in a conntrack label; the packets without one
// and the fragments the kernel left unassembled go to the first queue.
TEST(Chains, SpreadsConnectionsOverTheBlockByConntrackLabel) {
  chain_plan plan{{netfilter_hook::forward}, parse_ports("80"), {}, 1000, 1002, false};
  EXPECT_EQ(
      restore_script(plan, ip_family::v4, true, false),
      "*filter\n:NFQCTL-FORWARD - [0:0]\n:NFQCTL-SPREAD - [0:0]\n"
      "-A NFQCTL-FORWARD -p tcp -m tcp --dport 80 -j NFQCTL-SPREAD\n"
      "-A NFQCTL-FORWARD -p tcp -m tcp --sport 80 -j NFQCTL-SPREAD\n"
      "-A NFQCTL-FORWARD -f -j NFQUEUE --queue-num 1000\n"
      "-A NFQCTL-SPREAD -m connlabel --label 127 -j NFQUEUE --queue-num 1000\n"
      "-A NFQCTL-SPREAD -m connlabel --label 126 -j NFQUEUE --queue-num 1001\n"
      "-A NFQCTL-SPREAD -m connlabel --label 125 -j NFQUEUE --queue-num 1002\n"
      // one in 3, then one in 2 of the rest, then the rest: each new connection takes the next
      // queue
      "-A NFQCTL-SPREAD -m conntrack --ctstate NEW -m statistic --mode nth --every 3 --packet 0 "
      "-m connlabel --label 127 --set -j NFQUEUE --queue-num 1000\n"
      "-A NFQCTL-SPREAD -m conntrack --ctstate NEW -m statistic --mode nth --every 2 --packet 0 "
      "-m connlabel --label 126 --set -j NFQUEUE --queue-num 1001\n"
      "-A NFQCTL-SPREAD -m conntrack --ctstate NEW -m connlabel --label 125 --set -j NFQUEUE "
      "--queue-num 1002\n"
      // INVALID, untracked, older than the rules: still queued
      "-A NFQCTL-SPREAD -j NFQUEUE --queue-num 1000\n"
      "COMMIT\n");
  // Held: the hook chain drops by itself, as with one queue.
  EXPECT_EQ(restore_script(plan, ip_family::v4, false, false),
            "*filter\n:NFQCTL-FORWARD - [0:0]\n"
            "-A NFQCTL-FORWARD -p tcp -m tcp --dport 80 -j DROP\n"
            "-A NFQCTL-FORWARD -p tcp -m tcp --sport 80 -j DROP\n"
            "-A NFQCTL-FORWARD -f -j DROP\n"
            "COMMIT\n");
  // Failing open, every queue of the spread chain is bypassed when no one reads it.
  plan.fail_open = true;
  const std::string open = restore_script(plan, ip_family::v6, true, false);
  std::size_t queues = 0, bypassed = 0;
  for (std::size_t at = 0; (at = open.find("-j NFQUEUE", at)) != std::string::npos; ++at) ++queues;
  for (std::size_t at = 0; (at = open.find("--queue-bypass\n", at)) != std::string::npos; ++at)
    ++bypassed;
  EXPECT_EQ(queues, 8U) << open;
  EXPECT_EQ(bypassed, queues) << open;
  EXPECT_NE(open.find("-A NFQCTL-FORWARD -m frag -j NFQUEUE --queue-num 1000 --queue-bypass\n"),
            std::string::npos);
}

// UDP's own queues spread in a chain of their own, over the same labels (a
// label names a queue within its protocol's block); one UDP queue needs none.
TEST(Chains, UdpsOwnQueuesSpreadInAChainOfTheirOwn) {
  chain_plan plan{{netfilter_hook::input},
                  parse_ports("443"),
                  parse_ports("443"),
                  1000,
                  1001,
                  false,
                  1002,
                  1003};
  const std::string s = restore_script(plan, ip_family::v6, true, true);
  for (const char* line : {
           ":NFQCTL-SPREAD - [0:0]\n:NFQCTL-SPREAD-UDP - [0:0]\n",
           "-A NFQCTL-INPUT -p tcp -m tcp --sport 443 -j NFQCTL-SPREAD\n"
           "-A NFQCTL-INPUT -p udp -m udp --dport 443 -j NFQCTL-SPREAD-UDP\n",
           "-A NFQCTL-INPUT -p udp -m frag -j NFQUEUE --queue-num 1002\n"
           "-A NFQCTL-INPUT -m frag -j NFQUEUE --queue-num 1000\n",
           "-A NFQCTL-SPREAD -m connlabel --label 126 -j NFQUEUE --queue-num 1001\n",
           "-A NFQCTL-SPREAD -j NFQUEUE --queue-num 1000\n",
           "-A NFQCTL-SPREAD-UDP -m connlabel --label 126 -j NFQUEUE --queue-num 1003\n",
           "-A NFQCTL-SPREAD-UDP -m conntrack --ctstate NEW -m connlabel --label 126 --set -j "
           "NFQUEUE --queue-num 1003\n"
           "-A NFQCTL-SPREAD-UDP -j NFQUEUE --queue-num 1002\n"
           "-I INPUT 1 -j NFQCTL-INPUT\nCOMMIT\n",
       })
    EXPECT_NE(s.find(line), std::string::npos) << line << "\nin\n" << s;

  plan.udp_first_queue = plan.udp_last_queue = 1002;
  const std::string one = restore_script(plan, ip_family::v4, true, false);
  EXPECT_EQ(one.find("NFQCTL-SPREAD-UDP"), std::string::npos) << one;
  EXPECT_NE(one.find("-A NFQCTL-INPUT -p udp -m udp --dport 443 -j NFQUEUE --queue-num 1002\n"),
            std::string::npos);
}

TEST(Chains, ASpreadBlockHasOneLabelPerQueue) {
  chain_plan plan{
      {netfilter_hook::input}, parse_ports("80"), {}, 1000, 1000 + SPREAD_MAX_QUEUES - 1, false};
  const std::string s = restore_script(plan, ip_family::v4, true, false);
  EXPECT_NE(s.find("-m connlabel --label 0 -j NFQUEUE --queue-num 1127\n"), std::string::npos);
  ++plan.last_queue;
  EXPECT_THROW(restore_script(plan, ip_family::v4, true, false), std::invalid_argument);
  plan.spread = spread_by::addresses;  // the kernel's hash has no such bound
  EXPECT_NE(restore_script(plan, ip_family::v4, true, false).find("--queue-balance 1000:1128\n"),
            std::string::npos);
}

}  // namespace
}  // namespace nfqctl
