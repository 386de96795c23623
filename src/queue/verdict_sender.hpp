// SPDX-License-Identifier: GPL-2.0-or-later
// Sends a queue's verdicts from a thread of its own (VERDICT_SENDER=1, the default).
//
// A verdict's send is where the kernel does the work behind it: it
// re-injects the packet and, on a router, forwards it, out of a veth and up
// to the receiver's TCP when it is local, all inside the sendto. On the
// worker's thread that work and the next batch's scan run one after the
// other; here the sender sends batch N while the worker scans batch N+1.
//
// The worker fills one verdict_batch at a time and hands it over whole; a
// ring of RING_BATCHES preallocated batches lies between the two threads,
// each batch's buffer one or more datagrams of netlink messages, in order.
// The worker waits only when every batch is in flight, the sender only when
// none is: one lock per batch, none per verdict. The sender owns nothing but
// its thread: the socket is the endpoint's (a sendto from a second thread on
// the same descriptor is safe). The worker learns of a failed send at its
// next hand-over, which throws it; from then on nothing more is sent. The
// destructor sends every batch handed over, then joins the thread. A batch
// of one verdict with nothing in flight the worker may send itself
// (send_here_if_idle): waking the sender for it added some 50 us to a lone
// packet's round trip. So may a batch of small packets: there the kernel's
// work is small and the hand-over is what costs. With a busy poll
// (BUSY_POLL_US) the sender looks for the next batch that long before it
// sleeps: under load the next one comes within microseconds, and the
// worker then hands it over without waking a thread.
//
//   verdict_sender sender(socket, 2 * VERDICT_BUF_SIZE, 64);
//   verdict_batch& b = sender.filling();   // worker thread only
//   b.append(msg); b.end_datagram();
//   sender.hand_over();                    // b is the sender's now
#pragma once

#include <libmnl/libmnl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <string>
#include <vector>

#include "queue/netlink_socket.hpp"

namespace nfq {

// Netlink messages back to back, cut into datagrams: what one hand-over
// carries. Room is fixed at construction; nothing allocates afterwards.
class verdict_batch {
 public:
  verdict_batch(std::size_t bytes, std::size_t datagrams);

  // Room for a message of `length` bytes (its alignment padding included),
  // and for another datagram.
  bool fits(std::size_t length) const noexcept { return used_ + NLMSG_ALIGN(length) <= size_; }
  bool datagrams_full() const noexcept { return ends_used_ == ends_.size(); }
  // Appends `msg`, zero-padded to the netlink alignment (callers check fits).
  void append(const nlmsghdr* msg) noexcept;
  // The messages appended since the last end form one datagram; nothing
  // when there are none.
  void end_datagram() noexcept;
  // The messages after the last end of a datagram.
  std::string_view open() const noexcept;
  bool empty() const noexcept { return used_ == 0; }
  void clear() noexcept { used_ = 0, ends_used_ = 0; }
  // Sends every ended datagram in order (messages after the last end are
  // not sent); throws netlink_error as the socket does.
  void send(netlink_socket& socket) const;

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
  std::size_t used_ = 0;
  std::vector<std::size_t> ends_;  // where each datagram ends; sized once
  std::size_t ends_used_ = 0;
};

class verdict_sender {
 public:
  // Batches between the worker and the sender: one being filled, the
  // others sent or waiting. A few are enough to overlap one batch's sends
  // with the next batch's scan; more would only hold packets longer in the
  // kernel's queue when the sender falls behind.
  static constexpr std::size_t RING_BATCHES = 4;

  // Each batch holds `batch_bytes` of messages in at most `batch_datagrams`
  // datagrams; after each send the thread polls `busy_poll` long for the
  // next batch before it sleeps. Starts the thread, named `name` (empty:
  // left unnamed); `socket` must outlive the sender.
  verdict_sender(netlink_socket& socket, std::size_t batch_bytes, std::size_t batch_datagrams,
                 std::chrono::microseconds busy_poll = {}, std::string name = {});
  // Sends every batch handed over (not the one being filled), then joins.
  ~verdict_sender() noexcept;
  verdict_sender(const verdict_sender&) = delete;
  verdict_sender& operator=(const verdict_sender&) = delete;

  // The batch the worker fills; the worker's until hand_over.
  verdict_batch& filling() noexcept { return ring_[filling_ % RING_BATCHES]; }
  const verdict_batch& filling() const noexcept { return ring_[filling_ % RING_BATCHES]; }
  // Ends the filling batch's last datagram and gives the batch to the
  // sender, then waits for an empty one to fill when all are in flight.
  // Throws netlink_error when a send of the sender failed (then and at
  // every later call).
  void hand_over();
  // Returns once every batch handed over is sent; throws as hand_over.
  void wait_sent();
  // When nothing is in flight, sends the filling batch from the calling
  // thread and returns true: a lone verdict need not wait for the sender
  // thread to wake. Otherwise returns false and leaves the batch as it is.
  // Throws as hand_over, or netlink_error of its own send.
  bool send_here_if_idle();

 private:
  void run() noexcept;
  // Returns once a batch is handed over or `busy_poll_` has passed.
  void poll_for_batch() const noexcept;
  void throw_if_failed() const;  // with mutex_ held

  netlink_socket& socket_;
  std::vector<verdict_batch> ring_;
  std::uint64_t filling_ = 0;  // the worker's: batches handed over so far
  std::chrono::microseconds busy_poll_;

  std::mutex mutex_;
  std::condition_variable handed_;  // the sender waits here for a batch
  std::condition_variable freed_;   // the worker waits here for room
  // Written with mutex_ held; read without it only by poll_for_batch.
  std::atomic<std::uint64_t> handed_over_ = 0;
  // Guarded by mutex_ (written by the sender thread only).
  std::uint64_t sent_ = 0;
  int error_ = 0;  // errno of the send that failed, 0 while none did
  bool stopping_ = false;

  std::thread thread_;  // last: started once everything above is built
};

}  // namespace nfq
