#include "queue/queue_endpoint.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
// The kernel's queue header goes first: it shares its include guard with the
// older copy that libnetfilter_queue.h pulls in.
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "control/contract.hpp"

namespace nfq {

namespace {
// Kernel answers to the NONE command that mean "this socket owns the queue":
// older kernels refuse it with their internal ENOTSUPP, newer ones with EOPNOTSUPP.
constexpr int QUEUE_OWNED_ENOTSUPP = -524;
constexpr int QUEUE_OWNED_EOPNOTSUPP = -EOPNOTSUPP;

int dispatch_one(const nlmsghdr* msg, void* handler) {
  return static_cast<message_handler*>(handler)->handle(msg);
}
}  // namespace

queue_busy::queue_busy() : std::runtime_error(contract::error::queue_busy) {}

queue_endpoint::queue_endpoint(std::uint16_t number)
    : number_(number), buffer_(0xffff + MNL_SOCKET_BUFFER_SIZE / 2) {
  // Without it, an overrun of the socket's queue in the kernel would make a
  // later receive fail with ENOBUFS and end the worker. Set before the bind:
  // packets arrive from then on, before the worker runs, and a pending
  // ENOBUFS would surface once the worker has drained the backlog.
  socket_.set_option(NETLINK_NO_ENOBUFS, 1);

  // Configuration commands ask for no acknowledgement, so the kernel answers
  // only what it refuses: a BIND that succeeded is silent, and the NONE that
  // follows is always refused, with a code that tells whether we own the queue.
  send_command(NFQNL_CFG_CMD_BIND);
  send_command(NFQNL_CFG_CMD_NONE);
  const std::size_t received = socket_.receive(buffer_.data(), buffer_.size());
  const auto* answer = reinterpret_cast<const nlmsghdr*>(buffer_.data());
  if (received < sizeof(nlmsghdr) || answer->nlmsg_type != NLMSG_ERROR) {
    throw std::runtime_error(contract::error::unexpected_answer);
  }
  const auto* refusal = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(answer));
  const bool owned =
      received >= sizeof(nlmsghdr) + sizeof(nlmsgerr) &&
      (refusal->error == QUEUE_OWNED_ENOTSUPP || refusal->error == QUEUE_OWNED_EOPNOTSUPP);
  if (!owned) throw queue_busy();

  nlmsghdr* params = nfq_nlmsg_put(buffer_.data(), NFQNL_MSG_CONFIG, number_);
  nfq_nlmsg_cfg_put_params(params, NFQNL_COPY_PACKET, 0xffff);
  // GSO aggregates (TSO, GRO) are segmented by the kernel before they are
  // queued: a verdict that replaces an aggregate's bytes is lost on the
  // forward and output paths, so a cut made from one would never arrive.
  mnl_attr_put_u32(params, NFQA_CFG_FLAGS, htonl(0));
  mnl_attr_put_u32(params, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO));
  // Silent when accepted; a refusal reaches the worker loop later.
  socket_.send(params);
}

queue_endpoint::~queue_endpoint() noexcept {
  try {
    send_command(NFQNL_CFG_CMD_UNBIND);
  } catch (const netlink_error&) {
    // Closing the socket releases the queue as well.
  }
}

void queue_endpoint::send_command(nfqnl_msg_config_cmds command) {
  nlmsghdr* msg = nfq_nlmsg_put(buffer_.data(), NFQNL_MSG_CONFIG, number_);
  nfq_nlmsg_cfg_put_cmd(msg, AF_INET, static_cast<std::uint8_t>(command));
  socket_.send(msg);
}

int queue_endpoint::dispatch(const void* datagram, std::size_t length, message_handler& handler) {
  return mnl_cb_run(datagram, length, 0, socket_.portid(), dispatch_one, &handler);
}

void queue_endpoint::run(message_handler& handler) {
  const timeval idle_after{IDLE_INTERVAL_MS / 1000, (IDLE_INTERVAL_MS % 1000) * 1000};
  if (setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVTIMEO, &idle_after, sizeof idle_after) != 0) {
    throw netlink_error(errno, contract::error::socket_option);
  }
  for (;;) {
    std::size_t received = 0;
    try {
      received = socket_.receive(buffer_.data(), buffer_.size());
    } catch (const netlink_error& error) {
      // A receive with a time-out is not restarted after a stop signal
      // (SIGSTOP, then SIGCONT): it fails with EINTR, which is no failure.
      if (error.code().value() == EINTR) continue;
      if (error.code().value() != EAGAIN && error.code().value() != EWOULDBLOCK) throw;
      handler.idle();
      continue;
    }
    if (dispatch(buffer_.data(), received, handler) < 0) {
      throw std::runtime_error(contract::error::message_walk);
    }
  }
}

}  // namespace nfq
