// SPDX-License-Identifier: GPL-2.0-or-later
// Hyperscan alone on the bytes of bench/text_traffic.py, with the databases
// the filter compiles from the same rule tokens (stream mode): the "why"
// beside the throughput the filter reaches on a router.
//
//   text_scan TOKENS REQUESTS RESPONSES CONNECTIONS MEGABYTES CHUNK
//
// TOKENS is one line of the filter's rule tokens; REQUESTS and RESPONSES
// are text_http's record files. As text_http does, connection k sends
// request k + i and gets response k + i; the connections take turns, one
// exchange each, until MEGABYTES of responses were scanned. Each direction
// of a connection is one Hyperscan stream, scanned CHUNK bytes at a time
// (1448: one segment at MTU 1500; 65160: a TSO aggregate). Only the scans
// are timed. Prints
//   "SCANNED <response bytes> <request bytes> <seconds> <matches>"
// where matches counts every match reported (the traffic must have none).
#include <hs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "text_records.hpp"
#include "rules/hyperscan.hpp"
#include "rules/rule_set.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

std::string slurp(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot open ") + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

int count_match(unsigned int, unsigned long long, unsigned long long, unsigned int, void* context) {
  ++*static_cast<std::uint64_t*>(context);
  return 0;
}

void check(hs_error_t rc, const char* what) {
  if (rc != HS_SUCCESS) throw nfq::hyperscan_error(what);
}

// One direction of every connection: its database, scratch and streams.
struct side {
  side(const hs_database_t* database, int connections) : db(database) {
    if (db == nullptr) return;
    hs_scratch_t* raw = nullptr;
    check(hs_alloc_scratch(db, &raw), "hs_alloc_scratch");
    scratch.reset(raw);
    for (int k = 0; k < connections; ++k) {
      hs_stream_t* s = nullptr;
      check(hs_open_stream(db, 0, &s), "hs_open_stream");
      streams.emplace_back(s);
    }
  }

  // Scans `data` on connection k's stream, `chunk` bytes a call; returns the seconds taken.
  double scan(int k, const std::string& data, std::size_t chunk, std::uint64_t& matches) {
    if (db == nullptr) return 0;
    const auto start = clock_type::now();
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      const auto n = static_cast<unsigned int>(std::min(chunk, data.size() - at));
      check(hs_scan_stream(streams[static_cast<std::size_t>(k)].get(), data.data() + at, n, 0,
                           scratch.get(), count_match, &matches),
            "hs_scan_stream");
    }
    return std::chrono::duration<double>(clock_type::now() - start).count();
  }

  const hs_database_t* db;
  nfq::scratch_ptr scratch;
  std::vector<nfq::stream_ptr> streams;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr,
                 "usage: text_scan TOKENS REQUESTS RESPONSES CONNECTIONS MEGABYTES CHUNK\n");
    return 2;
  }
  try {
    std::istringstream line(slurp(argv[1]));
    std::vector<std::string> tokens{std::istream_iterator<std::string>(line),
                                    std::istream_iterator<std::string>()};
    const std::vector<std::string> requests = read_records(argv[2]);
    const std::vector<std::string> responses = read_records(argv[3]);
    const int connections = std::max(1, std::atoi(argv[4]));
    const double limit = std::atof(argv[5]) * 1e6;
    const std::size_t chunk = std::max(1UL, std::strtoul(argv[6], nullptr, 10));
    const nfq::rule_set rules(tokens, true);
    side client(rules.database(nfq::direction::client), connections);
    side server(rules.database(nfq::direction::server), connections);
    std::uint64_t matches = 0, response_bytes = 0, request_bytes = 0;
    double seconds = 0;
    for (std::size_t i = 0; static_cast<double>(response_bytes) < limit; ++i) {
      for (int k = 0; k < connections; ++k) {
        const std::string& request = requests[(static_cast<std::size_t>(k) + i) % requests.size()];
        const std::string& response =
            responses[(static_cast<std::size_t>(k) + i) % responses.size()];
        seconds += client.scan(k, request, chunk, matches);
        seconds += server.scan(k, response, chunk, matches);
        request_bytes += request.size();
        response_bytes += response.size();
      }
    }
    std::printf("SCANNED %llu %llu %.6f %llu\n", static_cast<unsigned long long>(response_bytes),
                static_cast<unsigned long long>(request_bytes), seconds,
                static_cast<unsigned long long>(matches));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "text_scan: %s\n", e.what());
    return 1;
  }
}
