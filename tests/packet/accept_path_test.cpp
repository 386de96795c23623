// SPDX-License-Identifier: GPL-2.0-or-later
// The accept path of packets without payload allocates nothing: every heap
// allocation of the process is counted while the handler decides them.
#include <gtest/gtest.h>
#include <tins/icmp.h>
#include <tins/icmpv6.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/udp.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "matching/hyperscan_matcher.hpp"
#include "packet/queue_context.hpp"
#include "rules/active_rules.hpp"
#include "support/nl_messages.hpp"
#include "support/packets.hpp"
#include "support/rule_tokens.hpp"

namespace {
std::atomic<std::uint64_t> allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using nfq::test::bytes_of;
using nfq::test::nl_messages::packet_message;

TEST(AcceptPath, PacketsWithoutPayloadAllocateNothing) {
  nfq::active_rules active{std::make_shared<const nfq::rule_set>(
      std::vector<std::string>{nfq::test::rule_token('C', "secret")}, true)};
  // Verdicts leave three at a time, so that the sends within a batch are
  // counted too, and 400 leave one for the batch's end.
  nfq::queue_settings settings;
  settings.verdicts_per_send = 3;
  nfq::queue_endpoint endpoint(1000, settings);
  nfq::queue_context handler(endpoint, std::make_unique<nfq::hyperscan_matcher>(active));

  Tins::IP empty4("127.0.0.2", "127.0.0.1");
  empty4 /= Tins::UDP(5000, 4000);
  Tins::IPv6 empty6("::1", "::1");
  empty6 /= Tins::UDP(5000, 4000);
  Tins::IP ping4("127.0.0.2", "127.0.0.1");
  ping4 /= Tins::ICMP(Tins::ICMP::ECHO_REQUEST) / Tins::RawPDU("ping");
  Tins::IPv6 ping6("::1", "::1");
  ping6 /= Tins::ICMPv6(Tins::ICMPv6::ECHO_REQUEST) / Tins::RawPDU("ping");
  std::vector<packet_message> messages;
  std::uint32_t id = 1;
  for (Tins::PDU* p : std::initializer_list<Tins::PDU*>{&empty4, &empty6, &ping4, &ping6}) {
    messages.emplace_back(1000, id++, bytes_of(*p));
  }

  // A batch, as the worker runs it.
  endpoint.begin_batch();
  handler.begin_batch();
  const std::uint64_t before = allocations.load();
  for (int round = 0; round < 100; ++round) {
    for (const packet_message& m : messages) ASSERT_EQ(handler.handle(m.header()), MNL_CB_OK);
  }
  const std::uint64_t during = allocations.load() - before;
  EXPECT_EQ(during, 0u);
  EXPECT_FALSE(endpoint.queued().empty());
  endpoint.end_batch();
}

}  // namespace
