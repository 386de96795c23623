// SPDX-License-Identifier: GPL-2.0-or-later
// HTTP-like text traffic for bench/text_traffic.py: a server that answers
// every request with the next page of a corpus, and a client that fetches
// pages over several keep-alive connections for a while.
//
//   text_http serve ADDR PORT REQUESTS RESPONSES   # until killed
//   text_http fetch ADDR PORT REQUESTS RESPONSES CONNECTIONS SECONDS [WARMUP]
//
// RESPONSES and REQUESTS are files of records, each "<length>\n<bytes>",
// written by text_traffic.py: whole HTTP responses (headers with their
// Content-Length, then the page) and whole, distinct requests. The server
// answers request record j with response record j (modulo the number of
// responses); client connection k sends request records k, k + 1, ..., so
// that the bytes of a run depend only on how many pages it fetched.
//
// The client checks each response against the record the server sends for it.
// The server prints "LISTENING" once it accepts. The client prints
// "COUNTING" after WARMUP seconds (default 1) left out, then, SECONDS later,
//   "FETCHED <response bytes> <request bytes> <responses> <seconds>"
// and exits 1 with a line on stderr if a connection fails or a response is
// not the page it asked for (a filter that cut a connection shows here too).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "text_records.hpp"

namespace {

using clock_type = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "text_http: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

std::vector<std::string> records_or_die(const char* path) {
  try {
    return read_records(path);
  } catch (const std::exception& e) {
    errno = EINVAL;
    die(e.what());
  }
}

sockaddr_in address(const char* addr, const char* port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(std::atoi(port)));
  if (inet_pton(AF_INET, addr, &sa.sin_addr) != 1) die(std::string("bad address ") + addr);
  return sa;
}

bool send_all(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads one request (up to its blank line) from `buffer` and the connection
// into `request`; false at the end of the connection. Requests have no body.
bool read_request(int fd, std::string& buffer, std::string& request) {
  char chunk[4096];
  for (;;) {
    const std::size_t end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      request.assign(buffer, 0, end + 4);
      buffer.erase(0, end + 4);
      return true;
    }
    const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Request record j gets response record j (modulo their count); an unknown request ends the
// connection.
void serve_connection(int fd, const std::unordered_map<std::string, std::size_t>& index,
                      const std::vector<std::string>& responses) {
  std::string pending, request;
  while (read_request(fd, pending, request)) {
    const auto it = index.find(request);
    if (it == index.end() || !send_all(fd, responses[it->second % responses.size()])) break;
  }
  close(fd);
}

int serve(const char* addr, const char* port, const char* requests_path,
          const char* responses_path) {
  const std::vector<std::string> requests = records_or_die(requests_path);
  const std::vector<std::string> responses = records_or_die(responses_path);
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t j = 0; j < requests.size(); ++j) index.emplace(requests[j], j);
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  if (ls < 0) die("socket");
  const int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in sa = address(addr, port);
  if (bind(ls, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) die("bind");
  if (listen(ls, 1024) != 0) die("listen");
  std::printf("LISTENING\n");
  std::fflush(stdout);
  for (;;) {
    const int fd = accept(ls, nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR) continue;
      die("accept");
    }
    std::thread(serve_connection, fd, std::cref(index), std::cref(responses)).detach();
  }
}

struct totals {
  std::atomic<std::uint64_t> response_bytes{0}, request_bytes{0}, responses{0};
  std::atomic<bool> counting{false}, stop{false}, failed{false};
};

// The length of a response's head and body, from its Content-Length.
std::size_t response_length(const std::string& head_and_more, std::size_t head_end) {
  const char* key = "Content-Length: ";
  const std::size_t at = head_and_more.find(key);
  if (at == std::string::npos || at > head_end) return std::string::npos;
  return head_end + 4 + std::stoul(head_and_more.substr(at + std::strlen(key), 20));
}

void fetch_connection(const sockaddr_in& sa, const std::vector<std::string>& requests,
                      const std::vector<std::string>& responses_expected, std::size_t first,
                      totals& t) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) die("socket");
  if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    std::fprintf(stderr, "text_http: connect: %s\n", std::strerror(errno));
    t.failed = true;
    t.stop = true;
    return;
  }
  // A response held back (a queue program that dropped a packet for good) fails the run.
  const timeval timeout{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::vector<char> chunk(1 << 18);
  std::string got;
  for (std::size_t i = first; !t.stop.load(std::memory_order_relaxed); ++i) {
    const std::string& request = requests[i % requests.size()];
    if (!send_all(fd, request)) {
      t.failed = true;
      break;
    }
    got.clear();
    std::size_t want = std::string::npos;
    while (want == std::string::npos || got.size() < want) {
      const ssize_t n = recv(fd, chunk.data(), chunk.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        if (!t.stop) {
          std::fprintf(stderr, "text_http: connection %zu ended after %zu responses (%s)\n", first,
                       i - first, n == 0 ? "closed" : std::strerror(errno));
          t.failed = true;
        }
        t.stop = true;
        close(fd);
        return;
      }
      got.append(chunk.data(), static_cast<std::size_t>(n));
      if (want == std::string::npos) {
        const std::size_t head_end = got.find("\r\n\r\n");
        if (head_end != std::string::npos) want = response_length(got, head_end);
      }
    }
    // The server answers request record j with response record j: any
    // other bytes mean the path changed them.
    if (got != responses_expected[(i % requests.size()) % responses_expected.size()]) {
      std::fprintf(stderr, "text_http: connection %zu got another response than the one sent\n",
                   first);
      t.failed = true;
      t.stop = true;
      break;
    }
    if (t.counting.load(std::memory_order_relaxed)) {
      t.response_bytes.fetch_add(got.size(), std::memory_order_relaxed);
      t.request_bytes.fetch_add(request.size(), std::memory_order_relaxed);
      t.responses.fetch_add(1, std::memory_order_relaxed);
    }
  }
  close(fd);
}

int fetch(const char* addr, const char* port, const char* requests_path, const char* responses_path,
          int connections, double seconds, double warmup) {
  const std::vector<std::string> requests = records_or_die(requests_path);
  const std::vector<std::string> responses = records_or_die(responses_path);
  const sockaddr_in sa = address(addr, port);
  totals t;
  std::vector<std::thread> threads;
  for (int k = 0; k < connections; ++k)
    threads.emplace_back(fetch_connection, std::cref(sa), std::cref(requests), std::cref(responses),
                         static_cast<std::size_t>(k), std::ref(t));
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  const auto start = clock_type::now();
  t.counting = true;
  std::printf("COUNTING\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  t.counting = false;
  const double measured = std::chrono::duration<double>(clock_type::now() - start).count();
  const std::uint64_t bytes = t.response_bytes, request_bytes = t.request_bytes,
                      responses_done = t.responses;
  std::printf("FETCHED %llu %llu %llu %.6f\n", static_cast<unsigned long long>(bytes),
              static_cast<unsigned long long>(request_bytes),
              static_cast<unsigned long long>(responses_done), measured);
  std::fflush(stdout);
  t.stop = true;
  // Each connection ends after the response it waits for.
  for (auto& th : threads) th.join();
  return t.failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "serve") == 0)
    return serve(argv[2], argv[3], argv[4], argv[5]);
  if ((argc == 8 || argc == 9) && std::strcmp(argv[1], "fetch") == 0)
    return fetch(argv[2], argv[3], argv[4], argv[5], std::atoi(argv[6]), std::atof(argv[7]),
                 argc == 9 ? std::atof(argv[8]) : 1.0);
  std::fprintf(
      stderr,
      "usage: text_http serve ADDR PORT REQUESTS RESPONSES\n"
      "       text_http fetch ADDR PORT REQUESTS RESPONSES CONNECTIONS SECONDS [WARMUP]\n");
  return 2;
}
