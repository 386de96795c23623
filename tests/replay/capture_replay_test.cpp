// SPDX-License-Identifier: GPL-2.0-or-later
// The capture reader on files written here (every link type it reads, pcap
// and pcapng, frames that hold no packet, files cut short), the replay of
// packets through the packet handler (a pattern split over segments, the
// capture's time as the fragments' clock, checksums as the kernel flags
// them), and nfqctl replay's exit statuses.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/wait.h>

#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/rawpdu.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "replay/capture_file.hpp"
#include "replay/capture_replay.hpp"
#include "support/packets.hpp"
#include "support/rule_tokens.hpp"

namespace nfq {
namespace {

namespace fs = std::filesystem;
using test::bytes_of;
using test::rule_token;

// One frame for `write()` to store. Only `bytes` has to be given, so `{{x}}` in the tests is a
// list of one whole frame at the default second, which later expectations compare against.
struct frame {
  std::string bytes;
  std::uint32_t wire_length = 0;  // 0: the frame's own length
  std::int64_t second = 1700000000;
};

// Gives each test a scratch directory of its own, which `TearDown()` removes with everything the
// test wrote in it.
class capture_test : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time, in one build or
    // several, out of each other's files.
    dir_ = fs::temp_directory_path() /
           ("capture_replay_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A pcap file of `frames` with link type `link`, written by libpcap.
  std::string write(int link, const std::vector<frame>& frames) {
    // The counter gives every call a new name (c0.pcap, c1.pcap), so a test can hold two captures
    // at once without the second overwriting the first.
    const std::string path = dir_ / ("c" + std::to_string(files_++) + ".pcap");
    // No device is opened: the handle only supplies the link type and the snapshot length that go
    // into the file's header.
    pcap_t* dead = pcap_open_dead(link, 262144);
    pcap_dumper_t* out = pcap_dump_open(dead, path.c_str());
    for (const frame& f : frames) {
      pcap_pkthdr h{};
      h.ts.tv_sec = f.second;
      h.caplen = static_cast<bpf_u_int32>(f.bytes.size());
      // `len` is the length on the wire and `caplen` what the file holds. Setting `len` above
      // `caplen` is how a test makes a frame that the capture cut short.
      h.len = f.wire_length != 0 ? f.wire_length : h.caplen;
      // The dumper is passed as `u_char*` because `pcap_dump` has the signature of a libpcap
      // packet callback.
      pcap_dump(reinterpret_cast<u_char*>(out), &h,
                reinterpret_cast<const u_char*>(f.bytes.data()));
    }
    // Closing flushes the buffered records, so the file is complete before a caller opens or
    // shortens it.
    pcap_dump_close(out);
    pcap_close(dead);
    return path;
  }

  fs::path dir_;
  int files_ = 0;
};

std::string ipv4_udp(std::string_view data = "hello") {
  Tins::IP ip("198.18.0.2", "198.18.0.1");
  ip /= Tins::UDP(5000, 4000) / Tins::RawPDU(std::string(data));
  return bytes_of(ip);
}
std::string ipv6_udp() {
  Tins::IPv6 ip("2001:db8::2", "2001:db8::1");
  ip /= Tins::UDP(5000, 4000) / Tins::RawPDU("hello6");
  return bytes_of(ip);
}
// Network byte order, high byte first: 0x0800 becomes the bytes 08 00.
std::string u16(std::uint16_t v) {
  return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)};
}
// The two 6-byte addresses that open an Ethernet header; the type field or a VLAN tag follows
// directly.
const std::string MACS(12, '\x02');

TEST_F(capture_test, takes_each_link_type_down_to_its_ip_packet) {
  const std::string v4 = ipv4_udp(), v6 = ipv6_udp();
  const std::string sll_head = u16(0) + u16(1) + u16(6) + std::string(8, '\x02');  // 14 bytes
  // The v2 header has its protocol type at the front, so the row replaces the first two of these
  // 20 bytes with it. In the older header the type comes last, which brings `sll_head` to 16
  // bytes.
  const std::string sll2_head = std::string(4, '\0') + std::string(16, '\x01');    // type set below
  struct row {
    const char* why;
    int link;
    std::string frame;
    std::string ip;  // what the frame holds; empty: no IP packet
  };
  // Each row wraps a packet in one link header and names the exact bytes that must come out. The
  // padding row fills the frame to 60 bytes, 13 zeros after the 33-byte packet, so the length has
  // to come from the IP header and not from the frame.
  const row rows[] = {
      {"Ethernet", DLT_EN10MB, MACS + u16(0x0800) + v4, v4},
      {"Ethernet, 802.1Q tag", DLT_EN10MB, MACS + u16(0x8100) + u16(7) + u16(0x86dd) + v6, v6},
      {"Ethernet, 802.1ad and 802.1Q tags", DLT_EN10MB,
       MACS + u16(0x88a8) + u16(1) + u16(0x8100) + u16(2) + u16(0x0800) + v4, v4},
      {"Ethernet padding is not the packet's", DLT_EN10MB,
       MACS + u16(0x0800) + v4 + std::string(60 - 14 - v4.size(), '\0'), v4},
      {"ARP holds no IP packet", DLT_EN10MB, MACS + u16(0x0806) + std::string(28, '\0'), ""},
      {"an IP packet longer than its frame is dropped by the kernel", DLT_EN10MB,
       MACS + u16(0x0800) + v4.substr(0, v4.size() - 1), ""},
      {"Linux cooked", DLT_LINUX_SLL, sll_head + u16(0x0800) + v4, v4},
      {"Linux cooked v2", DLT_LINUX_SLL2, u16(0x86dd) + sll2_head.substr(2) + v6, v6},
      {"raw IPv4", DLT_RAW, v4, v4},
      {"raw IPv6", DLT_RAW, v6, v6},
      {"IPv6 link type", DLT_IPV6, v6, v6},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.why);
    capture_file capture(write(r.link, {{r.frame}}));
    const capture_frame* f = capture.next();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->number, 1u);
    EXPECT_EQ(f->seconds, 1700000000);
    // A frame without a usable IP packet is still returned and numbered; only its `ip` is null. A
    // null frame pointer means the end of the capture instead.
    if (r.ip.empty()) {
      EXPECT_EQ(f->ip, nullptr);
    } else {
      ASSERT_NE(f->ip, nullptr);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->ip), f->length), r.ip);
      EXPECT_EQ(f->wire_length, r.ip.size());
    }
    EXPECT_EQ(capture.next(), nullptr);
  }
}

// The packet is 20 + 8 + 200 = 228 bytes, of which 100 are stored. The record's wire length of 242
// tells this apart from the table's row where the frame itself is too short for its packet: here
// the packet is kept, with both lengths reported.
TEST_F(capture_test, a_frame_the_capture_cut_short_says_its_whole_length) {
  const std::string v4 = ipv4_udp(std::string(200, 'x'));
  capture_file capture(write(DLT_EN10MB, {{MACS + u16(0x0800) + v4.substr(0, 100),
                                           static_cast<std::uint32_t>(14 + v4.size())}}));
  const capture_frame* f = capture.next();
  ASSERT_NE(f, nullptr);
  ASSERT_NE(f->ip, nullptr);
  EXPECT_EQ(f->length, 100u);
  EXPECT_EQ(f->wire_length, v4.size());
}

TEST_F(capture_test, reads_pcapng) {
  const std::string v4 = ipv4_udp();
  // These copy the integer's bytes as the host stores them. The byte-order magic in the section
  // header is written the same way, so the file agrees with itself.
  auto le32 = [](std::uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
  auto le16 = [](std::uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
  std::string file = le32(0x0A0D0D0A) + le32(28) + le32(0x1A2B3C4D) + le16(1) + le16(0) +
                     le32(0xffffffff) + le32(0xffffffff) + le32(28);
  // The interface block carries no options, so its timestamps have pcapng's default resolution of
  // microseconds.
  file += le32(1) + le32(20) + le16(DLT_EN10MB) + le16(0) + le32(65535) + le32(20);
  std::string data = MACS + u16(0x0800) + v4;
  // Taken before the padding below: the block must state the frame's 47 bytes, not the 48 it
  // occupies once filled to a multiple of four.
  const auto caplen = static_cast<std::uint32_t>(data.size());
  data.resize((data.size() + 3) & ~std::size_t{3}, '\0');
  const std::uint64_t micros = 1700000000ull * 1000000 + 250000;
  // 32 is the size of the block's fixed fields, including the total length, which is written at
  // both ends. With 48 bytes of data the block is 80 long.
  const auto block = static_cast<std::uint32_t>(32 + data.size());
  file += le32(6) + le32(block) + le32(0) + le32(static_cast<std::uint32_t>(micros >> 32)) +
          le32(static_cast<std::uint32_t>(micros)) + le32(caplen) + le32(caplen) + data +
          le32(block);
  const fs::path path = dir_ / "c.pcapng";
  // The temporary stream is closed at the end of this statement, so the file is complete when the
  // reader opens it.
  std::ofstream(path, std::ios::binary) << file;

  capture_file capture(path);
  const capture_frame* f = capture.next();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->seconds, 1700000000);
  EXPECT_EQ(f->nanoseconds, 250000000u);
  ASSERT_NE(f->ip, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(f->ip), f->length), v4);
  EXPECT_EQ(capture.next(), nullptr);
}

TEST_F(capture_test, a_file_that_ends_inside_a_frame_or_is_no_capture_is_refused) {
  const std::string path = write(DLT_RAW, {{ipv4_udp()}, {ipv4_udp()}});
  // The three bytes come off the second frame's data, which leaves the first frame readable and
  // puts the error in the second `next()`.
  fs::resize_file(path, fs::file_size(path) - 3);
  capture_file capture(path);
  ASSERT_NE(capture.next(), nullptr);
  try {
    capture.next();
    FAIL() << "no error for a frame cut short";
  } catch (const capture_error& e) {
    EXPECT_NE(std::string(e.what()).find(path + ": after frame 1: truncated"), std::string::npos)
        << e.what();
  }
  const fs::path text = dir_ / "rules.txt";
  std::ofstream(text) << "client /x/\n";
  // Here the constructor itself must throw, before any frame is asked for: first for a file in no
  // capture format, then for a well-formed pcap whose link type the reader does not take.
  EXPECT_THROW(capture_file{text.string()}, capture_error);
  EXPECT_THROW(capture_file{write(DLT_IEEE802_11, {{ipv4_udp()}})}, capture_error);
}

// Replays packets given as raw IP frames; keeps the filter's lines.
struct replayed {
  // The callback holds `this`, so a `replayed` must stay where it was built; a copy's filter would
  // go on writing into the original's vectors.
  explicit replayed(std::vector<std::string> tokens, bool stream = true)
      : replay(tokens, stream, [this](std::string_view l, bool out) {
          (out ? stdout_lines : stderr_lines).emplace_back(l);
        }) {}
  // Frames are numbered from 1 in the order fed, and `verdict()` is asked by that number. The
  // frame only points into `ip`, which therefore has to last until the call returns.
  void feed(const std::string& ip, std::int64_t second = 1700000000) {
    capture_frame f;
    f.number = ++n;
    f.seconds = second;
    f.ip = reinterpret_cast<const std::uint8_t*>(ip.data());
    f.length = f.wire_length = static_cast<std::uint32_t>(ip.size());
    replay.feed(f);
  }
  std::vector<std::string> blocks() const {
    std::vector<std::string> out;
    for (const std::string& l : stderr_lines)
      if (l.starts_with("[info] [block] ")) out.push_back(l);
    return out;
  }
  std::uint64_t n = 0;
  // Declared before `replay` so that they are built first and destroyed last, and the callback
  // finds them alive for as long as the filter exists.
  std::vector<std::string> stdout_lines, stderr_lines;
  capture_replay replay;
};

// One end of a connection. `send()` builds a segment from `src` to `dst` with the sequence numbers
// it is given and keeps no state, so the tests work out each number themselves.
struct tcp_peer {
  std::string send(std::uint8_t flags, std::uint32_t seq, std::uint32_t ack,
                   const std::string& data = "") const {
    Tins::IP ip(dst, src);
    Tins::TCP tcp(dport, sport);
    tcp.flags(flags);
    tcp.seq(seq);
    tcp.ack_seq(ack);
    tcp.window(65535);
    ip /= tcp;
    if (!data.empty()) ip /= Tins::RawPDU(data);
    return bytes_of(ip);
  }
  const char* src;
  const char* dst;
  std::uint16_t sport, dport;
};

const tcp_peer CLIENT{"198.18.0.2", "198.18.0.1", 40000, 8080};
const tcp_peer SERVER{"198.18.0.1", "198.18.0.2", 8080, 40000};
constexpr std::uint32_t C = 0xfffffff0u, S = 7000;  // the client's sequence wraps

// Takes frame numbers 1 to 3, so a test's first data segment is number 4. A SYN uses up one
// sequence number, hence data starts at `C + 1`.
void handshake(replayed& r) {
  r.feed(CLIENT.send(Tins::TCP::SYN, C, 0));
  r.feed(SERVER.send(Tins::TCP::SYN | Tins::TCP::ACK, S, C + 1));
  r.feed(CLIENT.send(Tins::TCP::ACK, C + 1, S + 1));
}

// The segments follow on without a gap: 6 bytes at `C + 1`, 9 at `C + 7`, then `C + 16`, which
// wraps to 0. Neither of the first two holds the whole pattern, so only a scan that carries state
// from one to the next can find it.
TEST(capture_replay, a_pattern_split_over_segments_is_blocked_in_stream_mode_only) {
  for (const bool stream : {true, false}) {
    SCOPED_TRACE(stream ? "stream" : "block");
    replayed r({rule_token('C', "EVILPAYLOAD")}, stream);
    handshake(r);
    r.feed(CLIENT.send(Tins::TCP::PSH | Tins::TCP::ACK, C + 1, S + 1, "xxEVIL"));
    r.feed(CLIENT.send(Tins::TCP::PSH | Tins::TCP::ACK, C + 7, S + 1, "PAYLOADxx"));
    r.feed(CLIENT.send(Tins::TCP::PSH | Tins::TCP::ACK, C + 16, S + 1, "later"));
    // In both modes the first half has passed by the time the second completes the match; a
    // verdict already given is not taken back.
    EXPECT_EQ(r.replay.verdict(4), replay_verdict::accepted);
    if (stream) {
      EXPECT_EQ(r.blocks(),
                std::vector<std::string>{"[info] [block] " + rule_token('C', "EVILPAYLOAD") +
                                         " tcp 198.18.0.2:40000 - 198.18.0.1:8080"});
      EXPECT_EQ(r.replay.verdict(5), replay_verdict::rewritten);  // cut: FIN|ACK without data
      EXPECT_EQ(r.replay.verdict(6), replay_verdict::dropped);    // the cut connection's data
    } else {
      EXPECT_TRUE(r.blocks().empty());
      EXPECT_EQ(r.replay.verdict(6), replay_verdict::accepted);
    }
    EXPECT_EQ(r.stdout_lines.front(), "[+] New connection 198.18.0.2:40000 - 198.18.0.1:8080");
    const capture_replay::totals t = r.replay.counts();
    EXPECT_EQ(t.frames, 6u);
    // The three verdicts add up to all frames, so none was left held.
    EXPECT_EQ(t.accepted + t.rewritten + t.dropped, 6u);
  }
}

// The kernel marks a segment its own host sent with offload as not ready
// (a partial checksum): it is read. One whose checksum is wrong is
// discarded by its receiver, and by the filter before it is read.
TEST(capture_replay, checksums_are_verified_but_the_partial_ones_of_offload) {
  replayed r({rule_token('C', "EVIL")});
  handshake(r);
  std::string bad = CLIENT.send(Tins::TCP::PSH | Tins::TCP::ACK, C + 1, S + 1, "EVIL");
  // The TCP checksum is 16 bytes into the TCP header, which follows a 20-byte IP header. Flipping
  // bits in its high byte is enough to make it wrong.
  bad[20 + 16] ^= 0x55;
  r.feed(bad);
  EXPECT_EQ(r.replay.verdict(4), replay_verdict::dropped);
  EXPECT_TRUE(r.blocks().empty());

  // The same sequence number as the bad segment, which was dropped unread: this one has to count
  // as new data and not as a retransmission.
  std::string partial = CLIENT.send(Tins::TCP::PSH | Tins::TCP::ACK, C + 1, S + 1, "EVIL");
  // The pseudo-header's sum alone: addresses, protocol, TCP length.
  std::uint32_t sum =
      0xc612 + 0x0002 + 0xc612 + 0x0001 + 6 + static_cast<std::uint32_t>(partial.size() - 20);
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  // The sum is stored as it is, not complemented as a finished checksum would be. The TCP length
  // is 24, so the sum 0x18c45 folds to 0x8c46 and bytes 36 and 37 become 8c and 46.
  partial[36] = static_cast<char>(sum >> 8);
  partial[37] = static_cast<char>(sum & 0xff);
  r.feed(partial);
  EXPECT_EQ(r.blocks().size(), 1u);
  EXPECT_EQ(r.replay.verdict(5), replay_verdict::rewritten);
}

// Fragments wait FRAG_TIMEOUT (30 s) of the capture's time for the rest of
// their datagram, however fast the replay runs.
TEST(capture_replay, the_capture_time_is_the_clock_of_time_outs) {
  Tins::IP whole("198.18.0.1", "198.18.0.2");
  whole /= Tins::UDP(5000, 4000) / Tins::RawPDU(std::string(16, 'x') + "EVILPAYLOAD");
  const std::string datagram = bytes_of(whole);
  // Cuts bytes `from` to `to` out of the datagram's IP payload and gives them a header of their
  // own. `from` must be a multiple of 8, the unit of the offset field. The shared id ties the
  // pieces together, and the protocol is set by hand because raw data implies none.
  auto fragment = [&](std::size_t from, std::size_t to, bool more) {
    Tins::IP ip("198.18.0.1", "198.18.0.2");
    ip.id(77);
    ip.protocol(17);
    ip.fragment_offset(static_cast<std::uint16_t>(from / 8));
    if (more) ip.flags(Tins::IP::MORE_FRAGMENTS);
    ip /= Tins::RawPDU(datagram.substr(20 + from, to - from));
    return bytes_of(ip);
  };
  const std::size_t payload = datagram.size() - 20;
  // One gap on each side of the 30-second limit. The first fragment ends after the UDP header and
  // the 16 x's, so the second holds the entire pattern; even so, it may be reported only when the
  // datagram has been put together.
  for (const std::int64_t gap : {1, 31}) {
    SCOPED_TRACE(gap);
    replayed r({rule_token('C', "EVILPAYLOAD")});
    r.feed(fragment(0, 24, true), 1700000000);
    r.feed(fragment(24, payload, false), 1700000000 + gap);
    if (gap == 1) {
      EXPECT_EQ(r.blocks().size(), 1u);
      // The first fragment's verdict is settled by the second's arrival: the match drops the whole
      // datagram, and both frames with it.
      EXPECT_EQ(r.replay.verdict(1), replay_verdict::dropped);
      EXPECT_EQ(r.replay.verdict(2), replay_verdict::dropped);
    } else {
      // The first timed out (dropped); the second waits for a first that never comes.
      EXPECT_TRUE(r.blocks().empty());
      EXPECT_EQ(r.replay.verdict(1), replay_verdict::dropped);
      EXPECT_EQ(r.replay.verdict(2), replay_verdict::held);
    }
  }
}

// Runs the real program through the shell, which splits `args` at spaces, and collects stdout and
// stderr as one text. Returns the exit status, or -1 when the program did not exit normally, so a
// crash cannot pass for one of the expected statuses.
int nfqctl(const std::string& args, std::string* out = nullptr) {
  FILE* p = ::popen((std::string(NFQCTL_BIN) + " " + args + " 2>&1").c_str(), "r");
  std::string text;
  char buf[4096];
  while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
  const int status = ::pclose(p);
  if (out != nullptr) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(capture_test, nfqctl_replay_exits_0_at_the_end_1_when_a_capture_cannot_be_read_2_for_usage) {
  const fs::path rules = dir_ / "r.rules";
  std::ofstream(rules) << "client /EVIL/\n";
  const std::string good = write(DLT_RAW, {{ipv4_udp("an EVIL one")}, {ipv4_udp()}});
  const std::string cut = write(DLT_RAW, {{ipv4_udp("an EVIL one")}, {ipv4_udp()}});
  // Only the second frame is damaged; the first, which holds the match, can still be read and
  // reported before the error.
  fs::resize_file(cut, fs::file_size(cut) - 3);
  const std::string r = "replay --rules " + rules.string() + " ";
  std::string out;
  // A blocked datagram does not change the exit status: 0 says only that the capture was read to
  // its end.
  EXPECT_EQ(nfqctl(r + good, &out), 0) << out;
  EXPECT_NE(out.find(" block " + rules.string() +
                     ":1 client /EVIL/: udp 198.18.0.1:4000 - "
                     "198.18.0.2:5000 datagram dropped (packet 1 of " +
                     good + ")"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("totals: 0 connections cut, 1 datagrams dropped"), std::string::npos) << out;
  // What was read before the end came too early is reported all the same.
  EXPECT_EQ(nfqctl(r + cut, &out), 1) << out;
  EXPECT_NE(out.find("datagram dropped (packet 1 of "), std::string::npos) << out;
  EXPECT_NE(out.find("truncated"), std::string::npos) << out;
  EXPECT_EQ(nfqctl(r + (dir_ / "missing.pcap").string()), 1);
  EXPECT_EQ(nfqctl(r + rules.string()), 1);  // not a capture
  EXPECT_EQ(nfqctl(r), 2);                   // no capture
  EXPECT_EQ(nfqctl(r + "--mode fast " + good), 2);
  EXPECT_EQ(nfqctl("replay " + good), 2);  // no rules
  EXPECT_EQ(nfqctl(r + "--bogus " + good), 2);
}

// An alert-only rule's match is reported as an alert and its datagram passes,
// beside a blocking rule's drop, as the live filter would.
TEST_F(capture_test, nfqctl_replay_reports_alerts_apart_from_blocks) {
  const fs::path rules = dir_ / "r.rules";
  // The reports name a rule by file and line, so the order matters: the blocking rule is `:1` and
  // the alert rule `:2`.
  std::ofstream(rules) << "client /EVIL/\nclient /probe/ alert id=7\n";
  const std::string capture = write(DLT_RAW, {{ipv4_udp("a probe")}, {ipv4_udp("an EVIL one")}});
  std::string out;
  EXPECT_EQ(nfqctl("replay --rules " + rules.string() + " " + capture, &out), 0) << out;
  EXPECT_NE(out.find(" alert id 7 (" + rules.string() +
                     ":2) client /probe/: udp 198.18.0.1:4000 - "
                     "198.18.0.2:5000 passed (packet 1 of " +
                     capture + ")"),
            std::string::npos)
      << out;
  // The two counts stay apart: the alerted datagram is not among the dropped, and the dropped one
  // raises no alert.
  EXPECT_NE(
      out.find("totals: 0 connections cut, 1 datagrams dropped, 0 connections opened, 0 closed, "
               "1 alerts;"),
      std::string::npos)
      << out;
}

}  // namespace
}  // namespace nfq
