// SPDX-License-Identifier: GPL-2.0-or-later
// One netfilter queue: its netlink socket, the bind handshake, the queue's
// parameters and the receive loop.
//
// Constructed on the main thread (binding and configuring the queue, or
// throwing queue_busy when another socket owns it); from then on used only by
// the worker thread that runs `run`. What is done with each message is the
// handler's business (packet/packet_handler.hpp).
//
// The loop works in batches: one recvmmsg takes what the kernel has queued
// (up to the batch size, never waiting for more than the first datagram),
// the handler sees every message, and the verdicts it sent meanwhile leave
// in sends of up to VERDICTS_PER_SEND, each still its own netlink message,
// in order; the last send of a batch leaves at its end. Outside a batch a
// verdict is sent at once. With VERDICT_SENDER=1 the sends leave from a
// thread of the endpoint's own (queue/verdict_sender.hpp) instead: the
// batch's verdicts are handed over whole at its end, in the same sends, and
// the worker goes on with the next batch while the kernel works through
// them.
//
//   queue_endpoint endpoint(1000, queue_settings::from_env());
//   std::thread worker([&] { endpoint.run(handler); });
#pragma once

// netinet/in.h before any linux/ header: the kernel headers then skip their own copies.
#include <netinet/in.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/nfnetlink_queue.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "queue/netlink_socket.hpp"
#include "queue/verdict_sender.hpp"

namespace nfq {

// The queue is owned by another socket.
class queue_busy : public std::runtime_error {
 public:
  queue_busy();
};

// What a worker does with each netlink message it receives.
class message_handler {
 public:
  virtual ~message_handler() = default;
  // Before the first message of a batch: what needs checking once per batch.
  virtual void begin_batch() {}
  // Returns MNL_CB_OK to go on with the datagram, MNL_CB_ERROR to give it up.
  virtual int handle(const nlmsghdr* msg) = 0;
  // Called by `run` when no message came for IDLE_INTERVAL_MS, for work that
  // must not wait for the next packet (verdicts held past their time-out).
  virtual void idle() {}

  // After the last message of a batch, before its verdicts are sent: the
  // place to send verdicts held back from earlier packets.
  virtual void end_batch() {}
};

// How long a worker waits in receive before it calls its handler's `idle`.
inline constexpr int IDLE_INTERVAL_MS = 1000;

// How a queue is set up; the defaults, overridden from the environment.
struct queue_settings {
  // Datagrams taken per receive (BATCH_SIZE).
  unsigned batch_size = 64;
  // The socket's receive buffer in bytes (RCVBUF_SIZE): what a burst may
  // fill while the worker is busy, before the kernel drops.
  int receive_buffer = 16 << 20;
  // Packets the kernel holds for the queue awaiting verdicts (QUEUE_MAXLEN).
  std::uint32_t queue_maxlen = 8192;
  // FAIL_OPEN=1: the kernel accepts what it cannot queue instead of dropping it.
  bool fail_open = false;
  // QUEUE_GSO=1: GSO aggregates (TSO, GRO) are queued whole (NFQA_CFG_F_GSO).
  bool gso = false;
  // Verdicts of a batch sent per send (VERDICTS_PER_SEND); a batch's last
  // send may hold fewer. Fewer spares Linux 7.3 an interrupt per verdict:
  // it shrinks its table of queued packets from a work item that runs only
  // once the worker leaves the kernel, and until then every verdict of a
  // long send raises one (a third of the worker's time on 64-byte
  // datagrams with 64 per send, a sixth with 4, none with 1), but costs
  // system calls: throughput did not gain from it in our runs, so the
  // default stays the whole batch.
  unsigned verdicts_per_send = DEFAULT_VERDICTS_PER_SEND;
  static constexpr unsigned DEFAULT_VERDICTS_PER_SEND = 64;
  // VERDICT_SENDER=1 (the default): verdicts leave from a sender thread per
  // queue, so that the kernel's work inside a verdict's send (re-injecting
  // and forwarding the packet) overlaps the worker's next batch.
  bool sender_thread = true;
  // With the sender thread, a batch whose packets came in fewer bytes than
  // this (VERDICT_SENDER_MIN_BYTES; 0: none) is sent by the worker itself
  // when the sender has nothing in flight: the kernel's work in its sends
  // is small, and handing it over costs more than it overlaps (a quarter to
  // a third of a flood of small datagrams). Aggregates and full-size
  // segments reach it in a few packets. UDP datagrams do not count
  // (light_bytes): behind a datagram's verdict the kernel only queues it to
  // a socket, whatever its size, and a second thread sending verdicts while
  // the kernel queues the next packets made it wait on the queue's lock (a
  // quarter of a flood of 1,400-byte datagrams).
  std::uint32_t sender_min_bytes = DEFAULT_SENDER_MIN_BYTES;
  static constexpr std::uint32_t DEFAULT_SENDER_MIN_BYTES = 32 * 1024;
  // BUSY_POLL_US: microseconds the worker keeps asking for packets after a
  // batch, and the sender thread for verdicts after a send, before either
  // sleeps (0, the default: they sleep at once). Waking a sleeping thread
  // costs each packet's round trip through the queue tens of microseconds
  // (an interrupt, a scheduler pass); through a router that delay, twice per
  // round trip, was what held TCP below the kernel's speed. A busy poll
  // spends the CPU of both threads while packets come closer than this.
  std::uint32_t busy_poll_us = 0;
  static constexpr std::uint32_t MAX_BUSY_POLL_US = 10000;

  // Reads BATCH_SIZE, VERDICTS_PER_SEND, RCVBUF_SIZE, QUEUE_MAXLEN, FAIL_OPEN, QUEUE_GSO,
  // VERDICT_SENDER, VERDICT_SENDER_MIN_BYTES and BUSY_POLL_US; a value that is not usable
  // gives one warning line and the default.
  static queue_settings from_env();
};

// Aligned to cache lines: the endpoints of a block are allocated one after
// the other, and each worker writes its own on every packet.
class alignas(64) queue_endpoint {
 public:
  // Binds queue `number`, asks for whole packets and applies `settings`
  // (a receive buffer the kernel does not grant in full gives a warning
  // line). Throws queue_busy, netlink_error, or std::runtime_error on an
  // unexpected kernel answer.
  explicit queue_endpoint(std::uint16_t number, const queue_settings& settings = {});
  // Sends the verdicts still queued (with the sender thread: waits for it
  // to send them, then joins it), then unbinds the queue; the socket closes
  // with it.
  ~queue_endpoint() noexcept;
  queue_endpoint(const queue_endpoint&) = delete;
  queue_endpoint& operator=(const queue_endpoint&) = delete;

  std::uint16_t number() const noexcept { return number_; }
  std::uint32_t portid() const noexcept { return socket_.portid(); }
  // Room for one received datagram (each message of a batch has its own).
  std::size_t receive_buffer_size() const noexcept { return slot_size_; }
  // The socket's receive buffer as the kernel granted it.
  int socket_buffer_size() const noexcept { return socket_buffer_; }
  const queue_settings& settings() const noexcept { return settings_; }
  netlink_socket& socket() noexcept { return socket_; }

  // Sends a verdict: at once outside a batch; inside one it is copied and
  // leaves with up to VERDICTS_PER_SEND of the batch's verdicts, in the order given.
  // With the sender thread "sends" means "hands to the sender", which sends
  // in the same order; a failed send of the sender's throws here or at the
  // batch's end.
  void send(const nlmsghdr* msg);
  // A batch by hand, as `run` does it: between the two, verdicts are queued;
  // end_batch sends them (hands them over). `received` is what the batch's
  // datagrams held, in bytes (what decides, with the sender thread, who
  // sends the batch).
  void begin_batch(std::size_t received = 0) noexcept {
    in_batch_ = true;
    batch_received_ = received;
  }
  void end_batch();
  // Takes `bytes` of this batch's packets out of what decides who sends it:
  // packets whose verdicts leave the kernel little work (UDP datagrams).
  void light_bytes(std::size_t bytes) noexcept {
    batch_received_ -= std::min(bytes, batch_received_);
  }
  // The verdicts queued for this batch's next send, as they will be sent.
  std::string_view queued() const noexcept;
  // With the sender thread: returns once it has sent every verdict handed
  // over (throws netlink_error when a send failed). Without it: at once.
  void wait_sent();

  // Hands each message of one received datagram to `handler`; returns
  // mnl_cb_run's result (MNL_CB_OK, or MNL_CB_ERROR when the handler stopped).
  int dispatch(const void* datagram, std::size_t length, message_handler& handler);
  // The worker loop: receive a batch, dispatch it, send its verdicts,
  // forever (and `idle` when nothing came for IDLE_INTERVAL_MS); returns
  // only by throwing.
  [[noreturn]] void run(message_handler& handler);

 private:
  void send_command(nfqnl_msg_config_cmds command);
  // Binds the queue, throwing queue_busy when another socket owns it.
  void bind();
  // Copy mode and range, QUEUE_MAXLEN, and the FAIL_OPEN and GSO flags.
  void configure();
  void flush();
  void hand_to_sender(const nlmsghdr* msg);
  // The next batch: polled for BUSY_POLL_US, then waited for.
  std::size_t receive();
  void end_sender_datagram();

  std::uint16_t number_;
  queue_settings settings_;
  netlink_socket socket_;
  int socket_buffer_ = 0;
  // Room for one datagram, once per message of a batch; a multiple of the
  // headers' alignment, so that every slot's headers are read in place.
  std::size_t slot_size_;
  // Not zeroed: pages are touched only as far as batches reach.
  std::unique_ptr<char[]> buffer_;
  std::vector<iovec> slots_;
  std::vector<mmsghdr> messages_;
  // Verdicts of the current batch, concatenated; sent when full and at its end.
  std::vector<char> outgoing_;
  std::size_t outgoing_used_ = 0;
  unsigned outgoing_count_ = 0;  // verdicts in outgoing_ (or the sender's open datagram)
  bool in_batch_ = false;
  unsigned handed_verdicts_ = 0;    // verdicts of this batch given to the sender
  std::size_t batch_received_ = 0;  // bytes the batch's datagrams held
  // VERDICT_SENDER=1 only; after socket_, so that it is gone before the socket.
  std::unique_ptr<verdict_sender> sender_;
};

}  // namespace nfq
