// SPDX-License-Identifier: GPL-2.0-or-later
// Throughput of nfqctl replay's engine on a large capture, beside a bare
// Hyperscan scan of the same payload bytes with the same databases.
//
// Writes a capture (Ethernet, pcap) of HTTP-like TCP flows that no rule
// matches: per flow a handshake, a request of about 400 bytes, a response of
// 64 KiB in 1448-byte segments acknowledged every other segment, and both
// FINs, with correct checksums (the replay verifies them, as the kernel
// would for a packet that came from a wire). Then, timed:
//
//   replay   the capture read with libpcap and every packet run through the
//            packet handler, tracker and matcher (capture_replay), lines
//            only counted (nfqctl replay formats and prints them besides);
//   hs_scan  the flows' payloads, read into memory beforehand, scanned with
//            the rule set's own databases: in stream mode one Hyperscan
//            stream per flow and direction, in block mode hs_scan per payload.
//
// Both print MB/s of payload bytes; the replay also of capture file bytes.
//
//   replay_bench                       # 1 GB capture in $TMPDIR, 100 rules, stream mode
//   replay_bench --bytes 200000000 --rules 1000 --mode block --keep /tmp/flows.pcap
#include <hs.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "packet/ground/wire_bytes.hpp"
#include "replay/capture_file.hpp"
#include "replay/capture_replay.hpp"
#include "rules/rule_set.hpp"
#include "support/rule_tokens.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

// Rules of a few shapes, half for each direction; some share a prefix with
// the traffic ("Host: ", "GET /", "<div"), none matches it.
std::vector<std::string> rule_tokens(int count) {
  std::vector<std::string> tokens;
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    std::string pattern;
    switch (i % 4) {
      case 0:
        pattern = "evil-" + n + "-payload";
        break;
      case 1:
        pattern = "GET /cgi-bin/x" + n + "x\\.cgi\\?cmd=";
        break;
      case 2:
        pattern = "<div class=\"x" + n + "\">[a-z]{4}[0-9]";
        break;
      default:
        pattern = "Host: bad" + n + "\\.example\\.net";
        break;
    }
    tokens.push_back(nfq::test::rule_token(i % 2 == 0 ? 'C' : 'S', pattern, i % 3 == 0));
  }
  return tokens;
}

const std::string REQUEST =
    "GET /index.html?page=2&sort=date HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:109.0) Gecko/20100101 Firefox/115.0\r\n"
    "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8\r\n"
    "Accept-Language: en-US,en;q=0.5\r\n"
    "Cookie: session=3f2a9c0d81b7e6a45c; theme=dark\r\n"
    "Connection: close\r\n\r\n";

std::string response_body(std::size_t bytes) {
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(bytes) +
      "\r\n\r\n<html><body>\n";
  for (int i = 0; out.size() < bytes; ++i)
    out += "<div class=\"row\"><a href=\"/item/" + std::to_string(i) + "\">Item number " +
           std::to_string(i) + "</a> in stock, ships in 2 days</div>\n";
  out.resize(bytes);
  return out;
}

std::uint16_t fold(std::uint32_t sum) {
  while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<std::uint16_t>(sum);
}

// Writes Ethernet frames of IPv4 TCP segments with correct checksums.
class flow_writer {
 public:
  explicit flow_writer(const std::string& path)
      : dead_(pcap_open_dead(DLT_EN10MB, 65535)), out_(pcap_dump_open(dead_, path.c_str())) {
    if (out_ == nullptr) throw std::runtime_error(path + ": " + pcap_geterr(dead_));
  }
  ~flow_writer() {
    pcap_dump_close(out_);
    pcap_close(dead_);
  }

  std::uint64_t bytes = 0;

  // One flow from client `c` (its port `cport`) to the server's port 80.
  void flow(std::uint32_t c, std::uint16_t cport, const std::string& response) {
    const std::uint32_t s = 0xc6130001;  // 198.19.0.1
    std::uint32_t cseq = 0x10000000u + c, sseq = 0x70000000u - c;
    constexpr std::uint8_t SYN = 2, ACK = 16, PSH = 8, FIN = 1;
    segment(c, s, cport, 80, SYN, cseq++, 0, "");
    segment(s, c, 80, cport, SYN | ACK, sseq++, cseq, "");
    segment(c, s, cport, 80, ACK, cseq, sseq, "");
    segment(c, s, cport, 80, PSH | ACK, cseq, sseq, REQUEST);
    cseq += static_cast<std::uint32_t>(REQUEST.size());
    int n = 0;
    for (std::size_t at = 0; at < response.size(); at += 1448, ++n) {
      const std::string piece = response.substr(at, 1448);
      segment(s, c, 80, cport, ACK, sseq, cseq, piece);
      sseq += static_cast<std::uint32_t>(piece.size());
      if (n % 2 == 1) segment(c, s, cport, 80, ACK, cseq, sseq, "");
    }
    segment(s, c, 80, cport, FIN | ACK, sseq++, cseq, "");
    segment(c, s, cport, 80, FIN | ACK, cseq++, sseq, "");
    segment(s, c, 80, cport, ACK, sseq, cseq, "");
  }

 private:
  void segment(std::uint32_t src, std::uint32_t dst, std::uint16_t sport, std::uint16_t dport,
               std::uint8_t flags, std::uint32_t seq, std::uint32_t ack, const std::string& data) {
    using nfq::wire::store16;
    using nfq::wire::store32;
    const std::size_t ip_len = 20 + 20 + data.size();
    frame_.assign(14 + ip_len, 0);
    std::uint8_t* f = frame_.data();
    std::memset(f, 2, 12);
    store16(f + 12, 0x0800);
    std::uint8_t* ip = f + 14;
    ip[0] = 0x45;
    store16(ip + 2, static_cast<std::uint32_t>(ip_len));
    store16(ip + 6, 0x4000);  // DF
    ip[8] = 64;
    ip[9] = 6;
    store32(ip + 12, src);
    store32(ip + 16, dst);
    nfq::wire::write_ipv4_header_checksum(ip);
    std::uint8_t* tcp = ip + 20;
    store16(tcp, sport);
    store16(tcp + 2, dport);
    store32(tcp + 4, seq);
    store32(tcp + 8, ack);
    tcp[12] = 5 << 4;
    tcp[13] = flags;
    store16(tcp + 14, 65535);
    std::memcpy(tcp + 20, data.data(), data.size());
    const std::size_t tcp_len = 20 + data.size();
    std::uint32_t sum = (src >> 16) + (src & 0xffff) + (dst >> 16) + (dst & 0xffff) + 6 +
                        static_cast<std::uint32_t>(tcp_len);
    for (std::size_t i = 0; i + 1 < tcp_len; i += 2) sum += nfq::wire::load16(tcp + i);
    if (tcp_len % 2 != 0) sum += static_cast<std::uint32_t>(tcp[tcp_len - 1]) << 8;
    store16(tcp + 16, static_cast<std::uint16_t>(~fold(sum)));
    pcap_pkthdr h{};
    h.ts.tv_sec = 1700000000 + static_cast<long>(packets_ / 100000);
    h.ts.tv_usec = static_cast<long>(packets_ % 100000) * 10;
    h.caplen = h.len = static_cast<bpf_u_int32>(frame_.size());
    pcap_dump(reinterpret_cast<u_char*>(out_), &h, f);
    ++packets_;
    bytes += sizeof h + frame_.size();
  }

  pcap_t* dead_;
  pcap_dumper_t* out_;
  std::vector<std::uint8_t> frame_;
  std::uint64_t packets_ = 0;
};

// The payloads of the capture by flow and direction, in order.
struct flow_payloads {
  std::vector<std::string> client, server;
};

double seconds_since(clock_type::time_point t) {
  return std::chrono::duration<double>(clock_type::now() - t).count();
}

int no_stop(unsigned, unsigned long long, unsigned long long, unsigned, void*) { return 0; }

void check(hs_error_t rc, const char* what) {
  if (rc != HS_SUCCESS)
    throw std::runtime_error(std::string(what) + " failed: " + std::to_string(rc));
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t target = 1000000000;
  int rule_count = 100;
  bool stream = true;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--bytes")
      target = std::strtoull(argv[i + 1], nullptr, 10);
    else if (opt == "--rules")
      rule_count = std::atoi(argv[i + 1]);
    else if (opt == "--mode")
      stream = std::strcmp(argv[i + 1], "block") != 0;
    else if (opt == "--keep")
      keep = argv[i + 1];
  }
  const std::string path = !keep.empty()
                               ? keep
                               : (std::filesystem::temp_directory_path() /
                                  ("replay_bench." + std::to_string(::getpid()) + ".pcap"))
                                     .string();
  const std::vector<std::string> tokens = rule_tokens(rule_count);
  const std::string response = response_body(64 << 10);

  if (keep.empty() || !std::filesystem::exists(path)) {
    const auto t = clock_type::now();
    flow_writer w(path);
    for (std::uint32_t f = 0; w.bytes < target; ++f)
      w.flow(0xc6120000u + (f % 65000) + 1, static_cast<std::uint16_t>(10000 + f % 50000),
             response);
    std::printf("wrote %s: %.0f MB in %.1f s\n", path.c_str(), static_cast<double>(w.bytes) / 1e6,
                seconds_since(t));
  }
  const double file_mb = static_cast<double>(std::filesystem::file_size(path)) / 1e6;

  // The replay: read, normalise, track, match.
  std::uint64_t lines = 0;
  double replay_s = 0;
  nfq::capture_replay::totals totals;
  {
    nfq::capture_replay replay(tokens, stream, [&lines](std::string_view, bool) { ++lines; });
    nfq::capture_file capture(path);
    const auto t = clock_type::now();
    while (const nfq::capture_frame* f = capture.next()) replay.feed(*f);
    replay_s = seconds_since(t);
    totals = replay.counts();
  }

  // The same payloads, by flow (the client's port) and direction, in memory.
  std::vector<flow_payloads> flows(65536);
  std::uint64_t payload_bytes = 0;
  {
    nfq::capture_file capture(path);
    while (const nfq::capture_frame* f = capture.next()) {
      const std::uint8_t* ip = f->ip;
      const std::uint8_t* tcp = ip + 20;
      const std::size_t offset = 20 + static_cast<std::size_t>(tcp[12] >> 4) * 4;
      if (f->length <= offset) continue;
      const bool from_client = nfq::wire::load16(tcp + 2) == 80;
      const std::uint16_t cport = nfq::wire::load16(tcp + (from_client ? 0 : 2));
      (from_client ? flows[cport].client : flows[cport].server)
          .emplace_back(reinterpret_cast<const char*>(ip + offset), f->length - offset);
      payload_bytes += f->length - offset;
    }
  }
  const nfq::rule_set rules(tokens, stream);
  const hs_database_t* dbs[2] = {rules.database(nfq::direction::client),
                                 rules.database(nfq::direction::server)};
  hs_scratch_t* scratch = nullptr;
  for (const hs_database_t* db : dbs) check(hs_alloc_scratch(db, &scratch), "hs_alloc_scratch");
  const auto t = clock_type::now();
  for (const flow_payloads& flow : flows) {
    const std::vector<std::string>* sides[2] = {&flow.client, &flow.server};
    for (int d = 0; d < 2; ++d) {
      if (sides[d]->empty()) continue;
      if (!stream) {
        for (const std::string& p : *sides[d])
          check(hs_scan(dbs[d], p.data(), static_cast<unsigned>(p.size()), 0, scratch, no_stop,
                        nullptr),
                "hs_scan");
        continue;
      }
      hs_stream_t* s = nullptr;
      check(hs_open_stream(dbs[d], 0, &s), "hs_open_stream");
      for (const std::string& p : *sides[d])
        check(hs_scan_stream(s, p.data(), static_cast<unsigned>(p.size()), 0, scratch, no_stop,
                             nullptr),
              "hs_scan_stream");
      check(hs_close_stream(s, scratch, no_stop, nullptr), "hs_close_stream");
    }
  }
  const double hs_s = seconds_since(t);
  hs_free_scratch(scratch);
  if (keep.empty()) std::filesystem::remove(path);

  const double payload_mb = static_cast<double>(payload_bytes) / 1e6;
  std::printf("%d rules, %s mode: %llu packets, %.0f MB of capture, %.0f MB of payload\n",
              rule_count, stream ? "stream" : "block",
              static_cast<unsigned long long>(totals.frames), file_mb, payload_mb);
  std::printf("  verdicts: %llu accepted, %llu rewritten, %llu dropped; %llu filter lines\n",
              static_cast<unsigned long long>(totals.accepted),
              static_cast<unsigned long long>(totals.rewritten),
              static_cast<unsigned long long>(totals.dropped),
              static_cast<unsigned long long>(lines));
  std::printf("  %-8s %7.2f s  %8.1f MB/s of payload  %8.1f MB/s of capture  %8.0f packets/s\n",
              "replay", replay_s, payload_mb / replay_s, file_mb / replay_s,
              static_cast<double>(totals.frames) / replay_s);
  std::printf("  %-8s %7.2f s  %8.1f MB/s of payload\n", "hs_scan", hs_s, payload_mb / hs_s);
  std::printf("  replay / hs_scan: %.2f of the bare scan's speed\n", hs_s / replay_s);
  return 0;
}
