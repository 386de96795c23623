// SPDX-License-Identifier: GPL-2.0-or-later
#include "queue/queue_block.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "control/thread_name.hpp"

namespace nfq {

// Takes the smaller of the queue numbers available and the soft open-file limit less the reserve:
// a limit of 1024 gives 1024 - 256 = 768.
queue_block::capacity queue_block::most_queues() {
  rlimit files{};
  // If getrlimit fails, this value stays and the queue numbers alone decide.
  std::uint64_t open_files = RLIM_INFINITY;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) open_files = files.rlim_cur;
  // The comparison keeps the unsigned subtraction from wrapping; a limit of 256 or less gives 1.
  const std::uint64_t by_files = open_files > RESERVED_FILES ? open_files - RESERVED_FILES : 1;
  return {static_cast<std::uint32_t>(std::min<std::uint64_t>(QUEUE_NUMBERS, by_files)), open_files};
}

queue_block::queue_block(std::uint16_t length, const queue_settings& settings,
                         std::uint16_t segmenting)
    : segmenting_(segmenting) {
  // Must come before the search, which reads endpoints_[0].
  if (length == 0) throw std::invalid_argument(contract::error::empty_block);
  if (segmenting >= length) throw std::invalid_argument(contract::error::segmenting_whole_block);
  queue_settings segmented = settings;
  segmented.gso = false;
  endpoints_.resize(length);
  constexpr std::uint32_t queue_space = 65536;
  std::uint32_t first = 1000;
  // Slot 0 stands for the whole block: a failed attempt leaves it null, so a non-null pointer here
  // means every queue was bound.
  while (endpoints_[0] == nullptr) {
    // Summed in 32 bits, so nothing wraps: a block of 4 may start at 65532 at the latest.
    if (first + length > queue_space) throw std::runtime_error(contract::error::too_many_queues);
    first_ = static_cast<std::uint16_t>(first);
    for (std::uint32_t i = 0; i < length; ++i) {
      try {
        // With length 4 and segmenting 1, queues 0 to 2 get the caller's settings and queue 3 the
        // copy without GSO. Only queue_busy continues the search; other exceptions leave the
        // constructor.
        endpoints_[i] = std::make_unique<queue_endpoint>(
            static_cast<std::uint16_t>(first + i), i + segmenting < length ? settings : segmented);
      } catch (const queue_busy&) {
        // Release this attempt's queues and start again at the busy one,
        // moving on by the whole length from there.
        for (std::uint32_t j = 0; j < i; ++j) endpoints_[j].reset();
        first += length - i;
        if (first >= queue_space) throw std::runtime_error(contract::error::too_many_queues);
        break;
      }
    }
  }
  last_ = static_cast<std::uint16_t>(first_ + length - 1);
}

void queue_block::start(const handler_factory& make_handler) {
  make(make_handler);
  start();
}

void queue_block::make(const handler_factory& make_handler) {
  // Running workers hold references to the handlers that clear() would destroy.
  if (started()) throw std::runtime_error(contract::error::already_started);
  handlers_.clear();
  handlers_.reserve(endpoints_.size());
  for (auto& endpoint : endpoints_) handlers_.push_back(make_handler(*endpoint));
}

void queue_block::start() {
  if (started()) throw std::runtime_error(contract::error::already_started);
  // Also catches a make() that threw partway and left fewer handlers than endpoints.
  if (handlers_.size() != endpoints_.size())
    throw std::logic_error("queue_block: no handlers made");
  workers_.reserve(endpoints_.size());
  for (std::size_t i = 0; i < endpoints_.size(); ++i) {
    queue_endpoint& endpoint = *endpoints_[i];
    message_handler& handler = *handlers_[i];
    // The captured references name the heap objects, not the loop's locals, so they outlive the
    // iteration.
    workers_.emplace_back([&endpoint, &handler] {
      name_this_thread("worker " + std::to_string(endpoint.number()));
      // Nothing may end a worker quietly: its queue would hold every packet.
      try {
        // Returns only by throwing, so one of the catches below always follows.
        endpoint.run(handler);
      } catch (const std::exception& error) {
        fail_process(contract::where::worker(endpoint.number()), error.what());
      } catch (...) {
        fail_process(contract::where::worker(endpoint.number()), contract::error::unknown_worker);
      }
    });
  }
}

}  // namespace nfq
