// SPDX-License-Identifier: GPL-2.0-or-later
#include "queue/queue_endpoint.hpp"

#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/netlink.h>
// The kernel's queue header goes first: it shares its include guard with the
// older copy that libnetfilter_queue.h pulls in.
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "control/privileges.hpp"
#include "control/settings.hpp"
#include "queue/verdicts.hpp"

namespace nfq {

namespace {
// Kernel answers to the NONE command that mean "this socket owns the queue":
// older kernels refuse it with their internal ENOTSUPP, newer ones with EOPNOTSUPP.
constexpr int QUEUE_OWNED_ENOTSUPP = -524;
constexpr int QUEUE_OWNED_EOPNOTSUPP = -EOPNOTSUPP;

// recvmmsg takes at most this many messages per call (UIO_MAXIOV).
constexpr std::uint64_t MAX_BATCH = 1024;
// Room for two of the largest verdicts (a rewritten packet of the whole copy
// range), well within the socket's default send buffer: a batch of small
// verdicts goes out in one datagram, a large one at worst in a few.
constexpr std::size_t OUTGOING_SIZE = 2 * VERDICT_BUF_SIZE;

// Room for one received datagram: the largest packet the kernel copies
// (0xffff) plus the netlink headers and attributes around it, rounded up so
// that every slot of a batch starts where its headers may be read in place
// (the buffer itself comes from operator new[], aligned as max_align_t).
constexpr std::size_t SLOT_ALIGN = alignof(std::max_align_t);
static_assert(SLOT_ALIGN % alignof(nlmsghdr) == 0 && SLOT_ALIGN % alignof(nfgenmsg) == 0);
std::size_t slot_size() {
  const std::size_t unaligned = 0xffff + MNL_SOCKET_BUFFER_SIZE / 2;
  return (unaligned + SLOT_ALIGN - 1) / SLOT_ALIGN * SLOT_ALIGN;
}

int dispatch_one(const nlmsghdr* msg, void* handler) {
  return static_cast<message_handler*>(handler)->handle(msg);
}

// The kernel's answer to a verdict it refused. ENOENT names a packet it no
// longer holds (flushed when its interface went down, say, while we held
// its verdict): nothing to do, and no reason to end the worker. Any other
// refusal is a failure, as it always was.
int on_refusal(const nlmsghdr* msg, void* /*handler*/) {
  if (msg->nlmsg_len < NLMSG_HDRLEN + sizeof(nlmsgerr)) return MNL_CB_ERROR;
  const auto* refusal = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(msg));
  if (refusal->error == 0) return MNL_CB_OK;
  if (refusal->error == -ENOENT) {
    log_warning_limited(contract::where::packet_handler, contract::text::verdict_for_gone_packet);
    return MNL_CB_OK;
  }
  errno = -refusal->error;
  return MNL_CB_ERROR;
}

}  // namespace

queue_settings queue_settings::from_env() {
  queue_settings s;
  s.batch_size = static_cast<unsigned>(
      env_integer("BATCH_SIZE", 1, MAX_BATCH, s.batch_size, contract::where::queue));
  s.verdicts_per_send = static_cast<unsigned>(
      env_integer("VERDICTS_PER_SEND", 1, MAX_BATCH, s.verdicts_per_send, contract::where::queue));
  // The kernel doubles the size and keeps it in an int.
  s.receive_buffer = static_cast<int>(env_integer("RCVBUF_SIZE", 4096, INT_MAX / 2,
                                                  static_cast<std::uint64_t>(s.receive_buffer),
                                                  contract::where::queue));
  s.queue_maxlen = static_cast<std::uint32_t>(
      env_integer("QUEUE_MAXLEN", 1, UINT32_MAX, s.queue_maxlen, contract::where::queue));
  s.fail_open =
      env_switch("FAIL_OPEN", s.fail_open, contract::where::queue, contract::text::bad_fail_open);
  s.gso = env_switch("QUEUE_GSO", s.gso, contract::where::queue, contract::text::bad_queue_gso);
  s.sender_thread = env_switch("VERDICT_SENDER", s.sender_thread, contract::where::queue);
  s.sender_min_bytes = static_cast<std::uint32_t>(env_integer(
      "VERDICT_SENDER_MIN_BYTES", 0, 1U << 30, s.sender_min_bytes, contract::where::queue));
  s.busy_poll_us = static_cast<std::uint32_t>(
      env_integer("BUSY_POLL_US", 0, MAX_BUSY_POLL_US, s.busy_poll_us, contract::where::queue));
  return s;
}

queue_busy::queue_busy() : std::runtime_error(contract::error::queue_busy) {}

queue_endpoint::queue_endpoint(std::uint16_t number, const queue_settings& settings)
    : number_(number),
      settings_(settings),
      slot_size_(slot_size()),
      buffer_(new char[slot_size_ * (settings.batch_size == 0 ? 1 : settings.batch_size)]),
      outgoing_(OUTGOING_SIZE) {
  if (settings_.batch_size == 0) settings_.batch_size = 1;
  slots_.resize(settings_.batch_size);
  messages_.resize(settings_.batch_size);
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    slots_[i] = iovec{buffer_.get() + i * slot_size_, slot_size_};
    messages_[i] = mmsghdr{};
    messages_[i].msg_hdr.msg_iov = &slots_[i];
    messages_[i].msg_hdr.msg_iovlen = 1;
  }
  // Sized before the bind, so that the first burst already finds it.
  socket_buffer_ = socket_.raise_receive_buffer(settings_.receive_buffer);

  // Without it, an overrun of the socket's queue in the kernel would make a
  // later receive fail with ENOBUFS and end the worker. Set before the bind:
  // packets arrive from then on, before the worker runs, and a pending
  // ENOBUFS would surface once the worker has drained the backlog.
  socket_.set_option(NETLINK_NO_ENOBUFS, 1);

  bind();
  // Said once the queue is ours: a process that may not bind queues at all
  // (whose buffer is short for the same reason) says that instead.
  if (socket_buffer_ < settings_.receive_buffer) {
    log_line(
        "warning", contract::where::queue,
        contract::text::receive_buffer_short(number_, settings_.receive_buffer, socket_buffer_));
  }
  configure();
  // Last: nothing above may throw once its thread runs.
  if (settings_.sender_thread) {
    sender_ = std::make_unique<verdict_sender>(socket_, OUTGOING_SIZE, settings_.batch_size,
                                               std::chrono::microseconds(settings_.busy_poll_us),
                                               "verdicts " + std::to_string(number_));
  }
}

void queue_endpoint::bind() {
  // Configuration commands ask for no acknowledgement, so the kernel answers
  // only what it refuses: a BIND that succeeded is silent, and the NONE that
  // follows is always refused, with a code that tells whether we own the queue.
  send_command(NFQNL_CFG_CMD_BIND);
  send_command(NFQNL_CFG_CMD_NONE);
  const std::size_t received = socket_.receive(buffer_.get(), slot_size_);
  const auto* answer = reinterpret_cast<const nlmsghdr*>(buffer_.get());
  if (received < sizeof(nlmsghdr) || answer->nlmsg_type != NLMSG_ERROR) {
    throw std::runtime_error(contract::error::unexpected_answer);
  }
  const auto* refusal = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(answer));
  // The kernel answers EPERM for a queue another process owns, and for
  // every queue to a process without CAP_NET_ADMIN: no other queue number
  // would do better then, so the search ends here.
  if (received >= sizeof(nlmsghdr) + sizeof(nlmsgerr) && refusal->error == -EPERM &&
      !has_capability(CAP_NET_ADMIN)) {
    throw std::runtime_error(contract::error::queue_permission);
  }
  const bool owned =
      received >= sizeof(nlmsghdr) + sizeof(nlmsgerr) &&
      (refusal->error == QUEUE_OWNED_ENOTSUPP || refusal->error == QUEUE_OWNED_EOPNOTSUPP);
  if (!owned) throw queue_busy();
}

void queue_endpoint::configure() {
  nlmsghdr* params = nfq_nlmsg_put(buffer_.get(), NFQNL_MSG_CONFIG, number_);
  nfq_nlmsg_cfg_put_params(params, NFQNL_COPY_PACKET, 0xffff);
  mnl_attr_put_u32(params, NFQA_CFG_QUEUE_MAXLEN, htonl(settings_.queue_maxlen));
  // GSO aggregates (TSO, GRO) are segmented by the kernel before they are
  // queued unless QUEUE_GSO=1 takes them whole: a verdict that replaces an
  // aggregate's bytes is lost on the forward and output paths, and the
  // packet handler then sends its cuts from a raw socket of its own.
  // Both flags are set or cleared explicitly, whatever the queue had before.
  const std::uint32_t flags =
      (settings_.fail_open ? NFQA_CFG_F_FAIL_OPEN : 0) | (settings_.gso ? NFQA_CFG_F_GSO : 0);
  mnl_attr_put_u32(params, NFQA_CFG_FLAGS, htonl(flags));
  mnl_attr_put_u32(params, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO | NFQA_CFG_F_FAIL_OPEN));
  // Silent when accepted; a refusal (a flag this kernel lacks) reaches the
  // worker loop later and ends it, so a queue never runs half configured.
  socket_.send(params);
}

queue_endpoint::~queue_endpoint() noexcept {
  // Verdicts still queued leave before the unbind, which would drop their packets.
  try {
    if (sender_ != nullptr) {
      if (!sender_->filling().empty()) sender_->hand_over();
    } else {
      flush();
    }
  } catch (const netlink_error&) {
    // The socket failed: the unbind below fails too, and closing releases the queue.
  }
  sender_.reset();  // sends what was handed over, then joins
  try {
    send_command(NFQNL_CFG_CMD_UNBIND);
  } catch (const netlink_error&) {
    // Closing the socket releases the queue as well.
  }
}

void queue_endpoint::send_command(nfqnl_msg_config_cmds command) {
  nlmsghdr* msg = nfq_nlmsg_put(buffer_.get(), NFQNL_MSG_CONFIG, number_);
  nfq_nlmsg_cfg_put_cmd(msg, AF_INET, static_cast<std::uint8_t>(command));
  socket_.send(msg);
}

int queue_endpoint::dispatch(const void* datagram, std::size_t length, message_handler& handler) {
  mnl_cb_t control[NLMSG_MIN_TYPE] = {};
  control[NLMSG_ERROR] = on_refusal;
  return mnl_cb_run2(datagram, length, 0, socket_.portid(), dispatch_one, &handler, control,
                     NLMSG_MIN_TYPE);
}

void queue_endpoint::send(const nlmsghdr* msg) {
  if (sender_ != nullptr) {
    hand_to_sender(msg);
    return;
  }
  if (!in_batch_ || settings_.verdicts_per_send <= 1) {
    socket_.send(msg);
    return;
  }
  const std::size_t length = NLMSG_ALIGN(msg->nlmsg_len);
  if (outgoing_used_ + length > outgoing_.size()) flush();
  if (length > outgoing_.size()) {
    socket_.send(msg);  // cannot happen with the verdict builders; never lose one
    return;
  }
  std::memcpy(outgoing_.data() + outgoing_used_, msg, msg->nlmsg_len);
  // Alignment padding between messages is part of the datagram.
  std::memset(outgoing_.data() + outgoing_used_ + msg->nlmsg_len, 0, length - msg->nlmsg_len);
  outgoing_used_ += length;
  if (++outgoing_count_ >= settings_.verdicts_per_send) flush();
}

void queue_endpoint::flush() {
  if (outgoing_used_ == 0) return;
  const std::size_t length = outgoing_used_;
  outgoing_used_ = 0;
  outgoing_count_ = 0;
  socket_.send(outgoing_.data(), length);
}

void queue_endpoint::hand_to_sender(const nlmsghdr* msg) {
  if (!sender_->filling().fits(msg->nlmsg_len)) {
    outgoing_count_ = 0;
    sender_->hand_over();  // ends the open datagram too
  }
  verdict_batch& batch = sender_->filling();
  if (!batch.fits(msg->nlmsg_len)) {
    // Cannot happen with the verdict builders; never lose one, nor reorder.
    sender_->wait_sent();
    socket_.send(msg);
    return;
  }
  batch.append(msg);
  ++handed_verdicts_;
  if (!in_batch_) {
    // Outside a batch a verdict leaves at once, as without the sender.
    outgoing_count_ = 0;
    sender_->hand_over();
  } else if (++outgoing_count_ >= settings_.verdicts_per_send) {
    end_sender_datagram();
  }
}

void queue_endpoint::end_sender_datagram() {
  outgoing_count_ = 0;
  verdict_batch& batch = sender_->filling();
  batch.end_datagram();
  if (batch.datagrams_full()) sender_->hand_over();
}

void queue_endpoint::end_batch() {
  in_batch_ = false;
  if (sender_ == nullptr) {
    flush();
    return;
  }
  outgoing_count_ = 0;
  const bool lone = handed_verdicts_ == 1;
  handed_verdicts_ = 0;
  if (sender_->filling().empty()) return;
  const bool small = batch_received_ < settings_.sender_min_bytes;
  if ((lone || small) && sender_->send_here_if_idle()) return;
  sender_->hand_over();
}

std::string_view queue_endpoint::queued() const noexcept {
  if (sender_ != nullptr) return sender_->filling().open();
  return {outgoing_.data(), outgoing_used_};
}

void queue_endpoint::wait_sent() {
  if (sender_ != nullptr) sender_->wait_sent();
}

std::size_t queue_endpoint::receive() {
  if (settings_.busy_poll_us > 0) {
    // The kernel then queues to a worker that is awake: no wake-up on the
    // packet's path, neither the kernel's nor the worker's.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::microseconds(settings_.busy_poll_us);
    do {
      const std::size_t n = socket_.receive_batch(messages_.data(), settings_.batch_size, false);
      if (n > 0) return n;
    } while (std::chrono::steady_clock::now() < until);
  }
  return socket_.receive_batch(messages_.data(), settings_.batch_size);
}

void queue_endpoint::run(message_handler& handler) {
  const timeval idle_after{IDLE_INTERVAL_MS / 1000, (IDLE_INTERVAL_MS % 1000) * 1000};
  if (setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &idle_after, sizeof idle_after) != 0) {
    throw netlink_error(errno, contract::error::socket_option);
  }
  for (;;) {
    std::size_t received = 0;
    try {
      received = receive();
    } catch (const netlink_error& error) {
      if (error.code().value() != EAGAIN && error.code().value() != EWOULDBLOCK) throw;
      // Nothing came for IDLE_INTERVAL_MS: work that must not wait for the
      // next packet, whose verdicts leave like a batch's.
      begin_batch();
      handler.idle();
      end_batch();
      continue;
    }
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < received; ++i) bytes += messages_[i].msg_len;
    begin_batch(bytes);
    handler.begin_batch();
    for (std::size_t i = 0; i < received; ++i) {
      if (dispatch(slots_[i].iov_base, messages_[i].msg_len, handler) < 0) {
        throw std::runtime_error(contract::error::message_walk);
      }
    }
    handler.end_batch();
    end_batch();
  }
}

}  // namespace nfq
