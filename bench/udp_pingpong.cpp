// SPDX-License-Identifier: GPL-2.0-or-later
// Round-trip latency of a lone UDP datagram, for bench/fastpath.py (loopback
// only). An echo thread answers on 127.0.0.1:PORT; the client, bound to
// 127.0.0.2, sends one datagram, waits for its answer, and repeats, so there
// is never more than one datagram in flight. Both sides sleep in recv, as a
// lone packet's receivers do. After WARMUP round trips, COUNT are timed and one
// line is printed:
//
//   P50_NS <ns> P99_NS <ns> LOST <round trips without an answer within 1 s>
//
// usage: udp_pingpong PORT COUNT WARMUP
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> stop{false};

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

sockaddr_in loopback(std::uint8_t last_octet, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl((127u << 24) | last_octet);
  return a;
}

int udp_socket(const sockaddr_in& bound, long timeout_us) {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) die("socket");
  timeval tv{timeout_us / 1000000, timeout_us % 1000000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  if (bind(s, reinterpret_cast<const sockaddr*>(&bound), sizeof(bound)) < 0) die("bind");
  return s;
}

void echo(int s) {
  char buf[2048];
  while (!stop.load(std::memory_order_relaxed)) {
    sockaddr_in from{};
    socklen_t len = sizeof(from);
    const ssize_t n = recvfrom(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n >= 0)
      sendto(s, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<const sockaddr*>(&from), len);
  }
  close(s);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: udp_pingpong PORT COUNT WARMUP\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const long count = std::atol(argv[2]);
  const long warmup = std::atol(argv[3]);
  if (count < 1 || warmup < 0) {
    std::fprintf(stderr, "udp_pingpong: bad arguments\n");
    return 2;
  }
  const sockaddr_in server = loopback(1, port);
  // The echo side wakes now and then to see the stop flag.
  std::thread echo_thread(echo, udp_socket(server, 100000));
  const int client = udp_socket(loopback(2, 0), 1000000);
  if (connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof(server)) < 0)
    die("connect");

  // Lower-case text: the benchmark's rules all need upper-case bytes.
  static constexpr char payload[] =
      "a lone packet, lower-case text only, 64 bytes of payload.......";
  char buf[2048];
  std::vector<std::int64_t> rtts;
  rtts.reserve(static_cast<std::size_t>(count));
  long lost = 0;
  using clock = std::chrono::steady_clock;
  for (long i = 0; i < warmup + count; ++i) {
    const auto t0 = clock::now();
    if (send(client, payload, sizeof(payload) - 1, 0) < 0) die("send");
    if (recv(client, buf, sizeof(buf), 0) < 0) {
      ++lost;
      continue;
    }
    const auto t1 = clock::now();
    if (i >= warmup)
      rtts.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
  }
  stop.store(true);
  echo_thread.join();
  close(client);
  if (rtts.empty()) {
    std::printf("P50_NS 0 P99_NS 0 LOST %ld\n", lost);
    return 1;
  }
  std::sort(rtts.begin(), rtts.end());
  const std::size_t p99 = std::min(rtts.size() - 1, rtts.size() * 99 / 100);
  std::printf("P50_NS %lld P99_NS %lld LOST %ld\n", static_cast<long long>(rtts[rtts.size() / 2]),
              static_cast<long long>(rtts[p99]), lost);
  return 0;
}
