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
// usage: udp_blaster [--spin] PORT PAYLOAD_BYTES RECEIVERS WARMUP_S WINDOW_S GROUP...
//   GROUP: the last octets of one sender's source addresses, e.g. 2,3,4
//   --spin: receivers poll without sleeping, so that the queue's consumer
//           never pays for waking them (each wake-up costs it an IPI).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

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

struct alignas(64) Counter {
  std::atomic<std::uint64_t> value{0};
};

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
  while (!stop.load(std::memory_order_relaxed)) {
    const int n = sendmmsg(sockets[next], msgs, BATCH, 0);
    if (n > 0) sent->value.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
    next = (next + 1) % sockets.size();
  }
  for (int s : sockets) close(s);
}

void receiver(int sock, Counter* received) {
  static constexpr std::size_t MAX_DGRAM = 2048;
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
  if (argc > 1 && std::strcmp(argv[1], "--spin") == 0) {
    spin = true;
    --argc;
    ++argv;
  }
  if (argc < 7) {
    std::fprintf(stderr,
                 "usage: udp_blaster [--spin] PORT PAYLOAD_BYTES RECEIVERS WARMUP_S WINDOW_S GROUP...\n"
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
  if (receivers < 1 || payload_bytes > 2000) {
    std::fprintf(stderr, "udp_blaster: bad arguments\n");
    return 2;
  }

  std::vector<Counter> received(static_cast<std::size_t>(receivers));
  std::vector<Counter> sent(groups.size());
  std::vector<std::thread> threads;

  const sockaddr_in dst = loopback(1, port);
  for (int r = 0; r < receivers; ++r) {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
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
    if (bind(s, reinterpret_cast<const sockaddr*>(&dst), sizeof(dst)) < 0) die("bind receiver");
    threads.emplace_back(receiver, s, &received[static_cast<std::size_t>(r)]);
  }
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::vector<int> sockets;
    for (const int octet : groups[i]) {
      const int s = socket(AF_INET, SOCK_DGRAM, 0);
      if (s < 0) die("socket");
      const sockaddr_in src = loopback(static_cast<std::uint8_t>(octet), 0);
      if (bind(s, reinterpret_cast<const sockaddr*>(&src), sizeof(src)) < 0) die("bind sender");
      if (connect(s, reinterpret_cast<const sockaddr*>(&dst), sizeof(dst)) < 0) die("connect");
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
