// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/events.hpp"

#include <gtest/gtest.h>

#include "ctl/rule_token.hpp"

namespace nfqctl {
namespace {

TEST(Events, ParsesTheFiltersLines) {
  auto q = parse_filter_line("QUEUES 1000 1003", output_stream::out);
  EXPECT_EQ(q.kind, line_kind::queues);
  EXPECT_EQ(q.first, 1000U);
  EXPECT_EQ(q.last, 1003U);
  EXPECT_EQ(parse_filter_line("QUEUES 1000", output_stream::out).kind, line_kind::other);
  auto s = parse_filter_line("SEGMENT QUEUES 1003 1003", output_stream::out);
  EXPECT_EQ(s.kind, line_kind::segment_queues);
  EXPECT_EQ(s.first, 1003U);
  EXPECT_EQ(s.last, 1003U);
  EXPECT_EQ(parse_filter_line("SEGMENT QUEUES 1003", output_stream::out).kind, line_kind::other);

  auto b = parse_filter_line("[info] [block] 1C61 tcp ::1:40000 - ::1:8080", output_stream::err);
  ASSERT_EQ(b.kind, line_kind::block);
  EXPECT_EQ(b.token, "1C61");
  EXPECT_EQ(b.proto, "tcp");
  EXPECT_EQ(b.a, (endpoint{"::1", 40000}));
  EXPECT_EQ(b.b, (endpoint{"::1", 8080}));

  auto o = parse_filter_line("[+] New connection 127.0.0.1:5 - 127.0.0.2:80", output_stream::out);
  EXPECT_EQ(o.kind, line_kind::connection_open);
  EXPECT_EQ(o.b, (endpoint{"127.0.0.2", 80}));
  EXPECT_EQ(parse_filter_line("[+] Connection closed: 127.0.0.1:5 - 127.0.0.2:80", output_stream::out).kind,
            line_kind::connection_close);

  EXPECT_EQ(parse_filter_line("[info] [updater] Config update done", output_stream::err).kind, line_kind::update_done);
  EXPECT_EQ(parse_filter_line("[error] [updater] Failed to build new configuration!", output_stream::err).kind,
            line_kind::update_failed);
  auto w = parse_filter_line("[warning] [x] y", output_stream::err);
  EXPECT_EQ(w.kind, line_kind::log);
  EXPECT_EQ(w.level, "warning");
  // The same text on the other stream is not that line.
  EXPECT_EQ(parse_filter_line("QUEUES 1 2", output_stream::err).kind, line_kind::other);
  EXPECT_EQ(parse_filter_line("[info] [block] 1C61 tcp nonsense", output_stream::err).kind, line_kind::other);
}

TEST(Events, MapsABlockBackToItsRule) {
  const rule_file file = parse_rules("# c\nclient /drop\\s+table/i\n");
  rule_index index;
  index.add("rules.conf", file.rules);
  const std::string token = encode_token(file.rules[0]);
  const filter_line line =
      parse_filter_line("[info] [block] " + token + " tcp 127.0.0.1:4000 - 127.0.0.1:8080", output_stream::err);
  EXPECT_EQ(format_event(line, index, false, "T"),
            "T block rules.conf:2 client /drop\\s+table/i: tcp 127.0.0.1:4000 - 127.0.0.1:8080 connection cut");
  EXPECT_EQ(format_event(line, index, true, "T"),
            "{\"time\":\"T\",\"event\":\"block\",\"action\":\"cut\",\"rule\":{\"token\":\"" + token +
                "\",\"file\":\"rules.conf\",\"line\":2,\"direction\":\"client\",\"pattern\":"
                "\"drop\\\\s+table\",\"caseless\":true,\"text\":\"client /drop\\\\s+table/i\"},"
                "\"connection\":{\"proto\":\"tcp\",\"src_ip\":\"127.0.0.1\",\"src_port\":4000,"
                "\"dest_ip\":\"127.0.0.1\",\"dest_port\":8080}}");

  // A token from no rule file still shows its pattern.
  const filter_line udp = parse_filter_line("[info] [block] 1S6869 udp ::1:1 - ::1:2", output_stream::err);
  EXPECT_EQ(format_event(udp, index, false, "T"), "T block ? server /hi/: udp [::1]:1 - [::1]:2 datagram dropped");
  EXPECT_FALSE(format_event(parse_filter_line("BLOCKED 1S6869", output_stream::out), index, false, "T"));
}

TEST(Events, ConnectionEventsCarryAMessageAndBracketIPv6) {
  const rule_index index;
  struct Case {
    const char* line;
    bool json;
    const char* event;
  };
  const Case cases[] = {
      {"[+] New connection 127.0.0.1:4000 - 127.0.0.1:80", false,
       "T connection opened tcp 127.0.0.1:4000 - 127.0.0.1:80"},
      // The port is not mistaken for the address's last group.
      {"[+] Connection closed: ::1:48948 - ::1:80", false, "T connection closed tcp [::1]:48948 - [::1]:80"},
      // JSON events all have a message; the addresses in it stay bare.
      {"[+] Connection closed: ::1:48948 - ::1:80", true,
       "{\"time\":\"T\",\"event\":\"connection_close\",\"message\":\"connection closed tcp [::1]:48948 - "
       "[::1]:80\",\"connection\":{\"proto\":\"tcp\",\"src_ip\":\"::1\",\"src_port\":48948,"
       "\"dest_ip\":\"::1\",\"dest_port\":80}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(format_event(parse_filter_line(c.line, output_stream::out), index, c.json, "T"), c.event);
  }
}

TEST(Events, NewerRuleFilesWinAndTheFirstLineNamesADuplicate) {
  rule_index index;
  index.add("a", parse_rules("client /x/\nclient /x/\n").rules);
  EXPECT_EQ(index.find("1C78")->rule.line, 1);
  index.add("a", parse_rules("\n\nclient /x/\n").rules);
  EXPECT_EQ(index.find("1C78")->rule.line, 3);
}

TEST(Events, JsonStringsStayValidForAnyByte) {
  EXPECT_EQ(json_string("a\"b\\c\n\x01\xff"), "\"a\\\"b\\\\c\\n\\u0001\\u00ff\"");
}

// Control bytes of a rule file (ESC, CR, DEL) would redraw a terminal or
// forge a journal line: human lines show them as the filter does, \xHH.
TEST(Events, ControlBytesFromTheRuleFileAreEscaped) {
  const rule_file file = parse_rules("client /\x1b[2J\ra\x7f/\n");  // raw bytes in the file
  ASSERT_EQ(file.rules.size(), 1U);
  rule_index index;
  index.add("r\x1b.conf", file.rules);
  const filter_line line = parse_filter_line(
      "[info] [block] " + encode_token(file.rules[0]) + " tcp 127.0.0.1:4000 - 127.0.0.1:8080", output_stream::err);
  EXPECT_EQ(format_event(line, index, false, "T"),
            "T block r\\x1b.conf:1 client /\\x1b[2J\\x0da\\x7f/: tcp 127.0.0.1:4000 - 127.0.0.1:8080 connection cut");
  const std::string json = *format_event(line, index, true, "T");
  EXPECT_NE(json.find("\"text\":\"client /\\u001b[2J\\ra\\u007f/\""), std::string::npos) << json;
  EXPECT_EQ(format_notice("warning", "x:1: unknown direction '\x1b]0;t\a'", false, "T"),
            "T x:1: unknown direction '\\x1b]0;t\\x07'");
  EXPECT_EQ(format_notice("warning", "a\rb", true, "T"), "{\"time\":\"T\",\"event\":\"warning\",\"message\":\"a\\rb\"}");
}

}  // namespace
}  // namespace nfqctl
