// SPDX-License-Identifier: GPL-2.0-or-later
// UDP load generator and counter for the throughput benchmark.
//
// Runs sender threads and receiver threads in one process, on loopback only:
// each sender thread owns one group of sockets bound to distinct source
// addresses 127.0.0.x given on the command line (--queue-balance hashes
// addresses only, so the groups decide which queues the flows reach) and
// blasts datagrams with sendmmsg in a tight loop; receivers share
// 127.0.0.1:<port> through SO_REUSEPORT and count what arrives. After a
// warm-up, the counts are sampled over a fixed window and one line is printed:
//
//   SENT <datagrams> RECEIVED <datagrams> SECONDS <window>
//
// usage: udp_blaster [--spin] [--v6] [--rate=N] PORT PAYLOAD_BYTES RECEIVERS WARMUP_S WINDOW_S
// GROUP...
//   GROUP: the last octets of one sender's source addresses, e.g. 2,3,4
//   --spin: receivers poll without sleeping, so that the queue's consumer
//           never pays for waking them (each wake-up costs it an IPI).
//   --rate=N: each sender sends at most N datagrams/s (default: as fast as it can)
//   --v6:   to and from ::1 (a GROUP then only gives its number of sockets);
//           datagrams longer than the MTU of lo leave as IPv6 fragments.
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
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int BATCH = 32;

std::atomic<bool> stop{false};
bool spin = false;
bool v6 = false;
double rate = 0;  // datagrams/s per sender, 0: unpaced
std::size_t max_dgram = 2048;

struct alignas(64) Counter {
  std::atomic<std::uint64_t> value{0};
};

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(2);
}

// 127.0.0.<last_octet>, or ::1 with --v6.
sockaddr_storage loopback(std::uint8_t last_octet, std::uint16_t port) {
  sockaddr_storage s{};
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&s);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&s);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl((127u << 24) | last_octet);
  }
  return s;
}

socklen_t address_length() { return v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

void sender(std::vector<int> sockets, std::size_t payload_bytes, Counter* sent) {
  std::vector<char> payload(payload_bytes);
  // Lower-case text: the benchmark's rules all need upper-case bytes, so the
  // traffic never matches them.
  static constexpr char text[] = "the quick brown fox jumps over the lazy dog 0123456789 ";
  for (std::size_t i = 0; i < payload_bytes; ++i) payload[i] = text[i % (sizeof(text) - 1)];
  iovec iov{payload.data(), payload.size()};
  mmsghdr msgs[BATCH];
  std::memset(msgs, 0, sizeof(msgs));
  for (auto& m : msgs) {
    m.msg_hdr.msg_iov = &iov;
    m.msg_hdr.msg_iovlen = 1;
  }
  std::size_t next = 0;
  using clock = std::chrono::steady_clock;
  // Paced: one datagram at a time, so that no burst overruns a queue's socket.
  const int vlen = rate > 0 ? 1 : BATCH;
  const auto batch_interval = std::chrono::duration_cast<clock::duration>(
      std::chrono::duration<double>(rate > 0 ? vlen / rate : 0));
  auto due = clock::now();
  while (!stop.load(std::memory_order_relaxed)) {
    if (rate > 0) {
      due += batch_interval;
      std::this_thread::sleep_until(due);
    }
    const int n = sendmmsg(sockets[next], msgs, vlen, 0);
    if (n > 0) sent->value.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    next = (next + 1) % sockets.size();
  }
  for (int s : sockets) close(s);
}

void receiver(int sock, Counter* received) {
  const std::size_t MAX_DGRAM = max_dgram;
  std::vector<char> space(MAX_DGRAM * BATCH);
  iovec iovs[BATCH];
  mmsghdr msgs[BATCH];
  std::memset(msgs, 0, sizeof(msgs));
  for (int i = 0; i < BATCH; ++i) {
    iovs[i] = {space.data() + MAX_DGRAM * static_cast<std::size_t>(i), MAX_DGRAM};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  while (!stop.load(std::memory_order_relaxed)) {
    const int n = recvmmsg(sock, msgs, BATCH, spin ? MSG_DONTWAIT : MSG_WAITFORONE, nullptr);
    if (n > 0) received->value.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
  }
  close(sock);
}

std::uint64_t total(const std::vector<Counter>& counters) {
  std::uint64_t sum = 0;
  for (const auto& c : counters) sum += c.value.load(std::memory_order_relaxed);
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  for (; argc > 1 && std::strncmp(argv[1], "--", 2) == 0; --argc, ++argv) {
    if (std::strcmp(argv[1], "--spin") == 0) {
      spin = true;
    } else if (std::strcmp(argv[1], "--v6") == 0) {
      v6 = true;
    } else if (std::strncmp(argv[1], "--rate=", 7) == 0) {
      rate = std::atof(argv[1] + 7);
    } else {
      std::fprintf(stderr, "udp_blaster: unknown option %s\n", argv[1]);
      return 2;
    }
  }
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: udp_blaster [--spin] [--v6] [--rate=N] PORT PAYLOAD_BYTES RECEIVERS "
                 "WARMUP_S WINDOW_S GROUP...\n"
                 "  GROUP: comma-separated last octets of the source addresses of one sender\n");
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto payload_bytes = static_cast<std::size_t>(std::atol(argv[2]));
  const int receivers = std::atoi(argv[3]);
  const double warmup = std::atof(argv[4]);
  const double window = std::atof(argv[5]);
  std::vector<std::vector<int>> groups;
  for (int a = 6; a < argc; ++a) {
    std::vector<int> octets;
    for (char* p = argv[a]; *p != '\0';) {
      char* end = nullptr;
      const long octet = std::strtol(p, &end, 10);
      if (end == p || octet < 2 || octet > 254) {
        std::fprintf(stderr, "udp_blaster: bad source octet in %s\n", argv[a]);
        return 2;
      }
      octets.push_back(static_cast<int>(octet));
      p = *end == ',' ? end + 1 : end;
    }
    groups.push_back(std::move(octets));
  }
  if (receivers < 1 || payload_bytes > (v6 ? 65527u : 65507u)) {
    std::fprintf(stderr, "udp_blaster: bad arguments\n");
    return 2;
  }

  std::vector<Counter> received(static_cast<std::size_t>(receivers));
  std::vector<Counter> sent(groups.size());
  std::vector<std::thread> threads;

  max_dgram = std::max<std::size_t>(2048, payload_bytes);
  const sockaddr_storage dst = loopback(1, port);
  const int family = v6 ? AF_INET6 : AF_INET;
  for (int r = 0; r < receivers; ++r) {
    const int s = socket(family, SOCK_DGRAM, 0);
    if (s < 0) die("socket");
    const int one = 1;
    const int bufsize = 8 << 20;
    setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one));
    if (setsockopt(s, SOL_SOCKET, SO_RCVBUFFORCE, &bufsize, sizeof(bufsize)) < 0) {
      setsockopt(s, SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof(bufsize));
    }
    // Wakes the receiver now and then so that it sees the stop flag.
    timeval tv{0, 100000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    if (bind(s, reinterpret_cast<const sockaddr*>(&dst), address_length()) < 0)
      die("bind receiver");
    threads.emplace_back(receiver, s, &received[static_cast<std::size_t>(r)]);
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::vector<int> sockets;
    for (const int octet : groups[i]) {
      const int s = socket(family, SOCK_DGRAM, 0);
      if (s < 0) die("socket");
      const sockaddr_storage src = loopback(static_cast<std::uint8_t>(octet), 0);
      if (bind(s, reinterpret_cast<const sockaddr*>(&src), address_length()) < 0)
        die("bind sender");
      if (connect(s, reinterpret_cast<const sockaddr*>(&dst), address_length()) < 0) die("connect");
      sockets.push_back(s);
    }
    threads.emplace_back(sender, std::move(sockets), payload_bytes, &sent[i]);
  }

  using clock = std::chrono::steady_clock;
  std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
  const std::uint64_t sent0 = total(sent);
  const std::uint64_t recv0 = total(received);
  const auto t0 = clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(window));
  const std::uint64_t sent1 = total(sent);
  const std::uint64_t recv1 = total(received);
  const double seconds = std::chrono::duration<double>(clock::now() - t0).count();
  stop.store(true);
  for (auto& t : threads) t.join();
  std::printf("SENT %llu RECEIVED %llu SECONDS %.6f\n",
              static_cast<unsigned long long>(sent1 - sent0),
              static_cast<unsigned long long>(recv1 - recv0), seconds);
  return 0;
}
