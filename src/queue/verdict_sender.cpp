// SPDX-License-Identifier: GPL-2.0-or-later
#include "queue/verdict_sender.hpp"

#include <cstring>

#include "control/contract.hpp"
#include "control/thread_name.hpp"

namespace nfq {

// Queues netlink messages in fixed buffers and writes them to a socket, usually on a second
// thread. Messages are appended to the batch being filled, cut into datagrams, and passed on by
// raising a counter under the mutex; the sender thread raises its own counter after each batch is
// written. The gap between the two counters is the number of batches in flight, and a counter
// modulo the ring size picks the slot.
verdict_batch::verdict_batch(std::size_t bytes, std::size_t datagrams)
    : bytes_(new char[bytes]), size_(bytes), ends_(datagrams == 0 ? 1 : datagrams) {}

void verdict_batch::append(const nlmsghdr* msg) noexcept {
  // A 45-byte message takes 48 bytes here, so the next one starts on a 4-byte boundary.
  const std::size_t length = NLMSG_ALIGN(msg->nlmsg_len);
  std::memcpy(bytes_.get() + used_, msg, msg->nlmsg_len);
  // Alignment padding between messages is part of the datagram.
  std::memset(bytes_.get() + used_ + msg->nlmsg_len, 0, length - msg->nlmsg_len);
  used_ += length;
}

void verdict_batch::end_datagram() noexcept {
  const std::size_t from = ends_used_ == 0 ? 0 : ends_[ends_used_ - 1];
  // A second call with nothing appended adds no end, so no empty datagram is sent.
  if (used_ == from) return;
  ends_[ends_used_++] = used_;
}

std::string_view verdict_batch::open() const noexcept {
  const std::size_t from = ends_used_ == 0 ? 0 : ends_[ends_used_ - 1];
  return {bytes_.get() + from, used_ - from};
}

void verdict_batch::send(netlink_socket& socket) const {
  std::size_t from = 0;
  for (std::size_t i = 0; i < ends_used_; ++i) {
    socket.send(bytes_.get() + from, ends_[i] - from);
    from = ends_[i];
  }
}

verdict_sender::verdict_sender(netlink_socket& socket, std::size_t batch_bytes,
                               std::size_t batch_datagrams, std::chrono::microseconds busy_poll,
                               std::string name)
    : socket_(socket), busy_poll_(busy_poll) {
  ring_.reserve(RING_BATCHES);
  for (std::size_t i = 0; i < RING_BATCHES; ++i) ring_.emplace_back(batch_bytes, batch_datagrams);
  thread_ = std::thread([this, name = std::move(name)] {
    if (!name.empty()) name_this_thread(name);
    run();
  });
}

verdict_sender::~verdict_sender() noexcept {
  {
    const std::lock_guard lock(mutex_);
    // Set under the mutex so that it cannot fall between the sender's check of its condition and
    // its sleep, which would lose the wake-up.
    stopping_ = true;
  }
  handed_.notify_one();
  thread_.join();
}

void verdict_sender::throw_if_failed() const {
  if (error_ != 0) throw netlink_error(error_, contract::error::socket_send);
}

void verdict_sender::hand_over() {
  filling().end_datagram();
  {
    std::unique_lock lock(mutex_);
    throw_if_failed();
    // With four handed over and none sent, 4 - 0 < 4 is false and the worker waits; once sent_ is
    // 1, slot 4 % 4 = 0 is free to fill.
    handed_over_ = ++filling_;
    handed_.notify_one();
    // The next batch to fill must be out of the sender's hands.
    freed_.wait(lock, [this] { return handed_over_ - sent_ < RING_BATCHES || error_ != 0; });
    throw_if_failed();
  }
  filling().clear();
}

void verdict_sender::wait_sent() {
  std::unique_lock lock(mutex_);
  freed_.wait(lock, [this] { return sent_ == handed_over_ || error_ != 0; });
  throw_if_failed();
}

bool verdict_sender::send_here_if_idle() {
  {
    const std::lock_guard lock(mutex_);
    throw_if_failed();
    if (sent_ != handed_over_) return false;
  }
  // The sender thread waits for a batch meanwhile: the sends stay in order.
  verdict_batch& batch = filling();
  batch.end_datagram();
  batch.send(socket_);
  // Neither counter moves, so the same slot is filled again.
  batch.clear();
  return true;
}

void verdict_sender::poll_for_batch() const noexcept {
  if (busy_poll_.count() == 0) return;
  const auto until = std::chrono::steady_clock::now() + busy_poll_;
  // sent_ is this thread's own: only the sender moves it.
  while (handed_over_.load(std::memory_order_acquire) == sent_) {
    if (std::chrono::steady_clock::now() >= until) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

void verdict_sender::run() noexcept {
  for (;;) {
    std::uint64_t next = 0;
    poll_for_batch();
    {
      std::unique_lock lock(mutex_);
      // The poll is only a hint; the counters are checked again under the mutex.
      handed_.wait(lock, [this] { return sent_ != handed_over_ || stopping_; });
      // Stopping with nothing left: every batch handed over has been sent.
      if (sent_ == handed_over_) return;
      next = sent_;
    }
    int error = 0;
    try {
      // Runs without the mutex, so the worker can hand over meanwhile; sent_ still excludes this
      // batch, which keeps its slot from being refilled.
      ring_[next % RING_BATCHES].send(socket_);
    } catch (const netlink_error& e) {
      error = e.code().value();
    }
    {
      const std::lock_guard lock(mutex_);
      if (error != 0) {
        // sent_ stays behind, so waiting workers wake through error_ instead.
        error_ = error;
      } else {
        ++sent_;
      }
    }
    freed_.notify_all();
    if (error != 0) return;
  }
}

}  // namespace nfq
