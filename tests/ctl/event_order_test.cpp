// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/event_order.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nfqctl {
namespace {

using namespace std::chrono_literals;

// Feeds lines as the controller reads them; returns the order they are printed in.
// "B" is a BLOCKED line, "b<n>" a block log line, "o<n>"/"c<n>" connection events,
// "+<ms>" time passing (with an expiry check), "." the end of the run.
std::string run(const std::vector<std::string>& input) {
  event_order order;
  auto now = event_order::clock::time_point{};
  std::string printed;
  auto print = [&printed](const std::vector<filter_line>& lines) {
    for (const filter_line& l : lines) printed += (printed.empty() ? "" : " ") + l.text;
  };
  for (const std::string& in : input) {
    filter_line line;
    line.text = in;
    if (in == "B") {
      order.blocked();
    } else if (in[0] == 'b') {
      print(order.block(line));
    } else if (in[0] == 'o' || in[0] == 'c') {
      print(order.connection(line, now));
    } else if (in[0] == '+') {
      now += std::chrono::milliseconds(std::stoi(in.substr(1)));
      print(order.expire(now));
    } else if (in == ".") {
      print(order.flush());
    }
  }
  return printed;
}

TEST(EventOrder, AConnectionsBlockIsPrintedBeforeItsClose) {
  struct Case {
    std::vector<std::string> input;
    const char* printed;
  };
  const Case cases[] = {
      // Nothing pending: events pass at once.
      {{"o1", "c1"}, "o1 c1"},
      // Standard output was read first: the close waits for the block's log line.
      {{"o1", "B", "c1", "b1"}, "o1 b1 c1"},
      // Events after a held one wait too, so that their order stays.
      {{"B", "c1", "o2", "b1", "c2"}, "b1 c1 o2 c2"},
      // Two blocks: the held events wait for both log lines.
      {{"B", "B", "c1", "b1", "c2", "b2"}, "b1 b2 c1 c2"},
      // The log line came first: nothing waits.
      {{"b1", "B", "c1"}, "b1 c1"},
      // A log line that never comes holds them for max_hold at most...
      {{"B", "c1", "+400", "o2", "+200"}, "c1 o2"},
      {{"B", "c1", "+400"}, ""},
      // ...and the end of the run prints what is held.
      {{"B", "c1", "."}, "c1"},
      // After an expiry the count starts afresh: a late log line holds nothing back.
      {{"B", "c1", "+600", "b1", "o2"}, "c1 b1 o2"},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const std::string& s : c.input) trace += s + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(run(c.input), c.printed);
  }
}

}  // namespace
}  // namespace nfqctl
