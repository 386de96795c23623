// SPDX-License-Identifier: GPL-2.0-or-later
// A queue's worker state on a real queue: the handler's verdicts leave on the
// endpoint's socket, and the kernel can read them.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <tins/ip.h>
#include <tins/rawpdu.h>
#include <tins/udp.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "matching/hyperscan_matcher.hpp"
#include "packet/queue_context.hpp"
#include "rules/active_rules.hpp"
#include "support/nl_messages.hpp"
#include "support/packets.hpp"
#include "support/rule_tokens.hpp"

namespace {

using nfq::test::nl_messages::packet_message;

std::string udp4(const std::string& data) {
  Tins::IP ip("127.0.0.2", "127.0.0.1");
  ip /= Tins::UDP(5000, 4000) / Tins::RawPDU(data);
  return nfq::test::bytes_of(ip);
}

// A datagram of two messages, as the worker loop runs it: one verdict sent
// per message, in order. The kernel reads each verdict and refuses it only
// because no packet has that id (ENOENT; a verdict it could not parse would
// be refused with EINVAL).
TEST(QueueContext, SendsOneVerdictPerMessageToTheKernel) {
  nfq::active_rules active{std::make_shared<const nfq::rule_set>(
      std::vector<std::string>{nfq::test::rule_token('C', "secret")}, true)};
  nfq::queue_endpoint endpoint(1000);
  nfq::queue_context context(endpoint, std::make_unique<nfq::hyperscan_matcher>(active));
  const packet_message first(1000, 0x10001, udp4("one"));
  const packet_message second(1000, 0x10002, udp4("a secret"));
  std::vector<std::uint64_t> datagram((first.header()->nlmsg_len + second.header()->nlmsg_len) / 8 +
                                      1);
  auto* bytes = reinterpret_cast<char*>(datagram.data());
  std::memcpy(bytes, first.header(), first.header()->nlmsg_len);
  std::memcpy(bytes + first.header()->nlmsg_len, second.header(), second.header()->nlmsg_len);
  const std::size_t length = first.header()->nlmsg_len + second.header()->nlmsg_len;

  EXPECT_EQ(endpoint.dispatch(bytes, length, context), MNL_CB_OK);
  EXPECT_EQ(context.counters().verdicts_accepted.get(), 1u);
  EXPECT_EQ(context.counters().verdicts_dropped.get(), 1u);

  timeval timeout{2, 0};
  ASSERT_EQ(setsockopt(endpoint.socket().fd(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout),
            0);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    std::vector<std::uint64_t> answer(MNL_SOCKET_BUFFER_SIZE / 8);
    const std::size_t n = endpoint.socket().receive(answer.data(), MNL_SOCKET_BUFFER_SIZE);
    ASSERT_GT(n, 0u) << "no answer from the kernel";
    const auto* nlh = reinterpret_cast<const nlmsghdr*>(answer.data());
    ASSERT_EQ(nlh->nlmsg_type, NLMSG_ERROR);
    const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(nlh));
    EXPECT_EQ(error->error, -ENOENT);
    EXPECT_EQ(error->msg.nlmsg_type, (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_VERDICT);
  }
}

}  // namespace
