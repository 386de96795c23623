// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/events.hpp"

#include <gtest/gtest.h>

#include "ctl/rule_token.hpp"

namespace nfqctl {
namespace {

// Runs sample filter output lines through parse_filter_line and compares the event text that
// format_event makes of them. The parser sorts a line by its text and its stream into a kind with
// fields such as token and endpoints. A rule_index, filled with add() from parsed rule files, then
// leads the token back to file, line and pattern; the tests take most tokens from encode_token so
// that line and index agree. The time is passed in as a string, which lets whole lines and JSON
// records be compared exactly.
TEST(Events, ParsesTheFiltersLines) {
  auto q = parse_filter_line("QUEUES 1000 1003", output_stream::out);
  EXPECT_EQ(q.kind, line_kind::queues);
  EXPECT_EQ(q.first, 1000U);
  EXPECT_EQ(q.last, 1003U);
  // A range needs both ends: with one number missing the line becomes `other`, not a range of one
  // queue. A single queue is written twice, as in 1003 1003 below.
  EXPECT_EQ(parse_filter_line("QUEUES 1000", output_stream::out).kind, line_kind::other);
  auto s = parse_filter_line("SEGMENT QUEUES 1003 1003", output_stream::out);
  EXPECT_EQ(s.kind, line_kind::segment_queues);
  EXPECT_EQ(s.first, 1003U);
  EXPECT_EQ(s.last, 1003U);
  EXPECT_EQ(parse_filter_line("SEGMENT QUEUES 1003", output_stream::out).kind, line_kind::other);

  // The port is split off at the last colon, so ::1:40000 gives the address ::1 and port 40000.
  // The kind is asserted because the other fields mean nothing for a line of another kind.
  auto b = parse_filter_line("[info] [block] 1C61 tcp ::1:40000 - ::1:8080", output_stream::err);
  ASSERT_EQ(b.kind, line_kind::block);
  EXPECT_EQ(b.token, "1C61");
  EXPECT_EQ(b.proto, "tcp");
  EXPECT_EQ(b.a, (endpoint{"::1", 40000}));
  EXPECT_EQ(b.b, (endpoint{"::1", 8080}));

  auto o = parse_filter_line("[+] New connection 127.0.0.1:5 - 127.0.0.2:80", output_stream::out);
  EXPECT_EQ(o.kind, line_kind::connection_open);
  EXPECT_EQ(o.b, (endpoint{"127.0.0.2", 80}));
  EXPECT_EQ(
      parse_filter_line("[+] Connection closed: 127.0.0.1:5 - 127.0.0.2:80", output_stream::out)
          .kind,
      line_kind::connection_close);

  EXPECT_EQ(parse_filter_line("[info] [updater] Config update done", output_stream::err).kind,
            line_kind::update_done);
  EXPECT_EQ(
      parse_filter_line("[error] [updater] Failed to build new configuration!", output_stream::err)
          .kind,
      line_kind::update_failed);
  // An unknown tag such as [x] still gives a log line, whose level is the word in the first
  // brackets.
  auto w = parse_filter_line("[warning] [x] y", output_stream::err);
  EXPECT_EQ(w.kind, line_kind::log);
  EXPECT_EQ(w.level, "warning");
  // The same text on the other stream is not that line.
  EXPECT_EQ(parse_filter_line("QUEUES 1 2", output_stream::err).kind, line_kind::other);
  // Once the block tag is recognised, endpoints that cannot be read make the line `other`; it does
  // not fall back to a plain log line, although it starts with [info].
  EXPECT_EQ(parse_filter_line("[info] [block] 1C61 tcp nonsense", output_stream::err).kind,
            line_kind::other);
}

TEST(Events, MapsABlockBackToItsRule) {
  const rule_file file = parse_rules("# c\nclient /drop\\s+table/i\n");
  rule_index index;
  index.add("rules.conf", file.rules);
  const std::string token = encode_token(file.rules[0]);
  const filter_line line = parse_filter_line(
      "[info] [block] " + token + " tcp 127.0.0.1:4000 - 127.0.0.1:8080", output_stream::err);
  // With false the event is a line for people, with the given time in front. How it ends depends
  // on the protocol: a tcp block reads "connection cut", the udp one below "datagram dropped".
  EXPECT_EQ(format_event(line, index, false, "T"),
            "T block rules.conf:2 client /drop\\s+table/i: tcp 127.0.0.1:4000 - 127.0.0.1:8080 "
            "connection cut");
  // The fields nfqctl's own readers take, then those of an EVE alert record.
  const std::string time = "2024-05-01T12:00:00.123+0200";
  // The rule has neither id nor msg, so signature_id is 0 and the signature falls back to
  // rules.conf:2. The two times differ on purpose: "time" is the string passed in, while
  // "timestamp" has its fraction padded from .123 to .123000.
  EXPECT_EQ(format_event(line, index, true, time),
            "{\"time\":\"" + time +
                "\",\"event\":\"block\",\"action\":\"cut\",\"rule\":{\"token\":\"" + token +
                "\",\"file\":\"rules.conf\",\"line\":2,\"direction\":\"client\",\"pattern\":"
                "\"drop\\\\s+table\",\"caseless\":true,\"text\":\"client /drop\\\\s+table/i\"},"
                "\"connection\":{\"proto\":\"tcp\",\"src_ip\":\"127.0.0.1\",\"src_port\":4000,"
                "\"dest_ip\":\"127.0.0.1\",\"dest_port\":8080},"
                "\"timestamp\":\"2024-05-01T12:00:00.123000+0200\",\"flow_id\":" +
                std::to_string(flow_id("tcp", line.a, line.b)) +
                ",\"event_type\":\"alert\",\"src_ip\":\"127.0.0.1\",\"src_port\":4000,"
                "\"dest_ip\":\"127.0.0.1\",\"dest_port\":8080,\"proto\":\"TCP\","
                "\"alert\":{\"action\":\"blocked\",\"gid\":1,\"signature_id\":0,\"rev\":1,"
                "\"signature\":\"rules.conf:2\",\"severity\":3}}");

  // A token from no rule file still shows its pattern.
  const filter_line udp =
      parse_filter_line("[info] [block] 1S6869 udp ::1:1 - ::1:2", output_stream::err);
  // The token alone carries enough for this: S is the server direction and the hex 68 69 spells
  // "hi". Only the place is lost, so "?" stands where file and line would be.
  EXPECT_EQ(format_event(udp, index, false, "T"),
            "T block ? server /hi/: udp [::1]:1 - [::1]:2 datagram dropped");
  // A BLOCKED line yields an empty optional, since the log line with the addresses is what becomes
  // the event. Formatting both would report one block twice.
  EXPECT_FALSE(
      format_event(parse_filter_line("BLOCKED 1S6869", output_stream::out), index, false, "T"));
}

TEST(Events, AlertsAreToldApartFromBlocksAndNameTheirRuleById) {
  const rule_file file = parse_rules(
      "client /probe/ alert id=1001 msg=\"probe seen\" category=\"Attempted Recon\"\n"
      "server /leak/ alert\n"
      "client /attack/ block id=7\n");
  // The tokens below index rules[0] to rules[2], which needs all three lines to have parsed.
  ASSERT_TRUE(file.ok());
  rule_index index;
  index.add("r.conf", file.rules);
  const std::string probe = encode_token(file.rules[0]), leak = encode_token(file.rules[1]),
                    attack = encode_token(file.rules[2]);
  // Read from the left: "a" for alert, the id 1001, a colon, then 1C and the hex of "probe" (70 72
  // 6f 62 65).
  EXPECT_EQ(probe, "a1001:1C70726f6265");
  EXPECT_EQ(parse_filter_line("ALERT " + probe, output_stream::out).kind, line_kind::alerted);
  // The token keeps its "a1001:" prefix; it is not cut down to the part after the colon.
  EXPECT_EQ(parse_filter_line("ALERT " + probe, output_stream::out).token, probe);
  const filter_line alert = parse_filter_line(
      "[info] [alert] " + probe + " tcp 10.0.0.1:4000 - 10.0.0.2:80", output_stream::err);
  ASSERT_EQ(alert.kind, line_kind::alert);
  // When a rule has an id, the id leads and file:line moves into parentheses. An alert ends in
  // "passed", as the traffic went on.
  EXPECT_EQ(format_event(alert, index, false, "T"),
            "T alert id 1001 (r.conf:1) client /probe/: tcp 10.0.0.1:4000 - 10.0.0.2:80 passed");
  const filter_line block = parse_filter_line(
      "[info] [block] " + attack + " udp 10.0.0.1:53 - 10.0.0.2:53", output_stream::err);
  EXPECT_EQ(
      format_event(block, index, false, "T"),
      "T block id 7 (r.conf:3) client /attack/: udp 10.0.0.1:53 - 10.0.0.2:53 datagram dropped");

  const std::string json = *format_event(alert, index, true, "2024-05-01T12:00:00.5+0000");
  // Fragments are searched for, so the order of fields is left open here. "action" occurs twice
  // with different words: "pass" beside the event and "allowed" inside the EVE alert object. The
  // fraction .5 must become .500000, padded on the right.
  for (const char* part :
       {"\"event\":\"alert\",\"action\":\"pass\"", "\"id\":1001", "\"msg\":\"probe seen\"",
        "\"timestamp\":\"2024-05-01T12:00:00.500000+0000\"", "\"event_type\":\"alert\"",
        "\"proto\":\"TCP\"", "\"action\":\"allowed\"", "\"signature_id\":1001",
        "\"signature\":\"probe seen\"", "\"category\":\"Attempted Recon\""}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  }
  // A server rule's match is data the server sent: EVE's source is the server.
  const filter_line from_server = parse_filter_line(
      "[info] [alert] " + leak + " tcp 10.0.0.1:4000 - 10.0.0.2:80", output_stream::err);
  const std::string leak_json = *format_event(from_server, index, true, "T");
  EXPECT_NE(
      leak_json.find(
          "\"src_ip\":\"10.0.0.2\",\"src_port\":80,\"dest_ip\":\"10.0.0.1\",\"dest_port\":4000"),
      std::string::npos)
      << leak_json;
  EXPECT_EQ(leak_json.find("\"category\""), std::string::npos);  // only when given
  EXPECT_NE(leak_json.find("\"signature_id\":0,"), std::string::npos);
  EXPECT_NE(leak_json.find("\"signature\":\"r.conf:2\""), std::string::npos);
}

TEST(Events, EveTimestampAndFlowId) {
  const struct {
    const char* time;
    const char* eve;
  } times[] = {
      {"2024-05-01T12:00:00.123+0200", "2024-05-01T12:00:00.123000+0200"},
      {"2024-05-01T12:00:00.123456-0130",
       "2024-05-01T12:00:00.123456-0130"},                              // already microseconds
      {"2024-05-01T12:00:00+0000", "2024-05-01T12:00:00.000000+0000"},  // no fraction
  };
  // Three digits gain three zeros, a missing fraction becomes .000000, and the offset is carried
  // over unchanged.
  for (const auto& t : times) EXPECT_EQ(eve_timestamp(t.time), t.eve);
  const endpoint a{"10.0.0.1", 4000}, b{"10.0.0.2", 80};
  EXPECT_EQ(flow_id("tcp", a, b), flow_id("tcp", b, a));  // both directions: one flow
  EXPECT_NE(flow_id("tcp", a, b), flow_id("udp", a, b));
  EXPECT_NE(flow_id("tcp", a, b), flow_id("tcp", {"10.0.0.1", 4001}, b));
  // Many JSON readers hold numbers as doubles, which are exact for integers up to 2^53; a larger
  // id could be rounded and no longer match its flow.
  EXPECT_LT(flow_id("tcp", a, b), 1ULL << 53);
  // A connection's events carry the id its alerts carry.
  const std::string id = "\"flow_id\":" + std::to_string(flow_id("tcp", a, b)) + "}";
  // The text searched for ends in a closing brace, so flow_id must also be the last field of a
  // connection event.
  for (const char* text : {"[+] New connection 10.0.0.1:4000 - 10.0.0.2:80",
                           "[+] Connection closed: 10.0.0.1:4000 - 10.0.0.2:80"}) {
    const auto event =
        format_event(parse_filter_line(text, output_stream::out), rule_index{}, true, "T");
    ASSERT_TRUE(event.has_value()) << text;
    EXPECT_NE(event->find(id), std::string::npos) << *event;
  }
}

TEST(Events, ConnectionEventsCarryAMessageAndBracketIPv6) {
  // An empty index is enough, since connection lines carry no token to look up.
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
      {"[+] Connection closed: ::1:48948 - ::1:80", false,
       "T connection closed tcp [::1]:48948 - [::1]:80"},
      // JSON events all have a message; the addresses in it stay bare.
      {"[+] Connection closed: ::1:48948 - ::1:80", true,
       "{\"time\":\"T\",\"event\":\"connection_close\",\"message\":\"connection closed tcp "
       "[::1]:48948 - "
       "[::1]:80\",\"connection\":{\"proto\":\"tcp\",\"src_ip\":\"::1\",\"src_port\":48948,"
       "\"dest_ip\":\"::1\",\"dest_port\":80},\"flow_id\":2413607929623569}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The JSON case spells out its flow_id as a number. A changed calculation therefore fails here
    // even if it still treats both directions alike and stays below the limit.
    EXPECT_EQ(format_event(parse_filter_line(c.line, output_stream::out), index, c.json, "T"),
              c.event);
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
  // The file name holds an ESC as well, because it is printed in front of the rule and needs the
  // same escaping.
  index.add("r\x1b.conf", file.rules);
  const filter_line line = parse_filter_line(
      "[info] [block] " + encode_token(file.rules[0]) + " tcp 127.0.0.1:4000 - 127.0.0.1:8080",
      output_stream::err);
  // In \x0da the escape is the two digits 0d; the "a" after it is the pattern's own letter.
  EXPECT_EQ(format_event(line, index, false, "T"),
            "T block r\\x1b.conf:1 client /\\x1b[2J\\x0da\\x7f/: tcp 127.0.0.1:4000 - "
            "127.0.0.1:8080 connection cut");
  const std::string json = *format_event(line, index, true, "T");
  EXPECT_NE(json.find("\"text\":\"client /\\u001b[2J\\ra\\u007f/\""), std::string::npos) << json;
  // The human form leaves out the level "warning"; in JSON it becomes the event name.
  EXPECT_EQ(format_notice("warning", "x:1: unknown direction '\x1b]0;t\a'", false, "T"),
            "T x:1: unknown direction '\\x1b]0;t\\x07'");
  EXPECT_EQ(format_notice("warning", "a\rb", true, "T"),
            "{\"time\":\"T\",\"event\":\"warning\",\"message\":\"a\\rb\"}");
}

}  // namespace
}  // namespace nfqctl
