// SPDX-License-Identifier: GPL-2.0-or-later
// A block of consecutive netfilter queues, one worker thread each.
//
// The block is searched from queue 1000 upward: an attempt that meets a queue
// owned by someone else releases what it bound and moves up. Built and
// started on the main thread; afterwards each endpoint and its handler belong
// to their worker (by default, VERDICT_SENDER=1, each endpoint also runs a sender
// thread of its own, which only sends what its worker hands over). A worker whose loop throws logs
// "[fatal] [worker <queue>] <reason>" and ends the process with status 1.
//
// The last `segmenting` queues of a block are bound without NFQA_CFG_F_GSO
// whatever the settings say: the kernel segments aggregates before it queues
// them there, so that a controller can route UDP, whose aggregates cannot be
// matched datagram by datagram, to them while TCP aggregates go whole to the
// others (QUEUE_GSO=1, SEGMENT_QUEUES).
//
//   queue_block block(4);
//   block.start([](queue_endpoint& e) { return std::make_unique<my_handler>(e); });
//   std::cout << block.first() << ' ' << block.last();   // e.g. 1000 1003
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "queue/queue_endpoint.hpp"

namespace nfq {

class queue_block {
 public:
  // Makes the message handler of one endpoint; runs on the main thread.
  using handler_factory = std::function<std::unique_ptr<message_handler>(queue_endpoint&)>;

  // Binds `length` consecutive queues, each set up with `settings`, the
  // last `segmenting` of them without GSO. Throws std::invalid_argument for
  // a length of 0 or `segmenting` not below `length`, and std::runtime_error
  // when no block fits below 65536.
  explicit queue_block(std::uint16_t length, const queue_settings& settings = {},
                       std::uint16_t segmenting = 0);

  // The longest block this process can hold: the queue numbers from 1000 to
  // 65535, and one socket per queue within the open-file limit
  // (RLIMIT_NOFILE) less RESERVED_FILES for everything else.
  struct capacity {
    std::uint32_t queues;      // the smaller of the two
    std::uint64_t open_files;  // the open-file limit it was taken from
  };
  static capacity most_queues();
  static constexpr std::uint32_t QUEUE_NUMBERS = 65536 - 1000;
  static constexpr std::uint64_t RESERVED_FILES = 256;
  // Only for a block whose workers never started: started workers are never
  // stopped and end with the process.
  ~queue_block() = default;
  queue_block(const queue_block&) = delete;
  queue_block& operator=(const queue_block&) = delete;

  // Makes every endpoint's handler, then starts one worker per endpoint.
  void start(const handler_factory& make_handler);
  // The same in two steps, so that the handlers can be given state before
  // any packet reaches them: make() again replaces the handlers made before.
  void make(const handler_factory& make_handler);
  void start();

  std::uint16_t first() const noexcept { return first_; }
  std::uint16_t last() const noexcept { return last_; }
  // The first queue bound without GSO (last() + 1 when there is none).
  std::uint32_t first_segmenting() const noexcept { return last_ + 1U - segmenting_; }
  std::uint16_t segmenting() const noexcept { return segmenting_; }
  std::size_t size() const noexcept { return endpoints_.size(); }
  bool started() const noexcept { return !workers_.empty(); }
  queue_endpoint& endpoint(std::size_t index) { return *endpoints_.at(index); }

 private:
  std::vector<std::unique_ptr<queue_endpoint>> endpoints_;
  std::vector<std::unique_ptr<message_handler>> handlers_;
  std::vector<std::thread> workers_;
  std::uint16_t first_ = 1000;
  std::uint16_t last_ = 0;
  std::uint16_t segmenting_ = 0;
};

}  // namespace nfq
