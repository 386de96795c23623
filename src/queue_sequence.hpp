// A block of consecutive netfilter queues, one worker thread each.
//
// The block is searched from queue 1000 upward: an attempt that meets a queue
// owned by someone else releases what it bound and moves up. Built and
// started on the main thread; afterwards each endpoint belongs to its worker.
//
//   NFQueueSequence<filter_callback> block(4);
//   block.start();
//   std::cout << block.init() << ' ' << block.end();   // e.g. 1000 1003
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "netfilter_queue.hpp"

template <matcher_fn F>
class NFQueueSequence {
 public:
  std::vector<std::unique_ptr<NetfilterQueue<F>>> queues;
  std::uint16_t first_queue = 1000;
  std::uint16_t last_queue = 0;
  std::vector<std::thread> threads;

  explicit NFQueueSequence(std::uint16_t seq_len);
  // Only for a block whose workers never started: started workers are never
  // stopped and end with the process.
  ~NFQueueSequence() = default;
  NFQueueSequence(const NFQueueSequence&) = delete;
  NFQueueSequence& operator=(const NFQueueSequence&) = delete;

  void start();
  std::uint16_t init() const { return first_queue; }
  std::uint16_t end() const { return last_queue; }
};

template <matcher_fn F>
NFQueueSequence<F>::NFQueueSequence(std::uint16_t seq_len) {
  if (seq_len == 0) throw std::invalid_argument("seq_len <= 0");
  queues.resize(seq_len);
  constexpr std::uint32_t queue_space = 65536;
  std::uint32_t first = 1000;
  while (queues[0] == nullptr) {
    if (first + seq_len > queue_space) throw std::runtime_error("NFQueueSequence: too many queues!");
    first_queue = static_cast<std::uint16_t>(first);
    for (std::uint32_t i = 0; i < seq_len; ++i) {
      try {
        queues[i] = std::make_unique<NetfilterQueue<F>>(static_cast<std::uint16_t>(first + i));
      } catch (const std::invalid_argument&) {
        // Busy: release this attempt's queues and start again at the busy one,
        // moving on by the whole length from there.
        for (std::uint32_t j = 0; j < i; ++j) queues[j].reset();
        first += seq_len - i;
        if (first >= queue_space) throw std::runtime_error("NFQueueSequence: too many queues!");
        break;
      }
    }
  }
  last_queue = static_cast<std::uint16_t>(first_queue + seq_len - 1);
}

template <matcher_fn F>
void NFQueueSequence<F>::start() {
  if (!threads.empty()) throw std::runtime_error("NFQueueSequence: already started!");
  threads.reserve(queues.size());
  for (auto& queue : queues) {
    threads.emplace_back(&NetfilterQueue<F>::run, queue.get());
  }
}
