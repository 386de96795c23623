// One netfilter queue: its netlink socket, its worker loop, the per-packet
// handler that gives verdicts, and the TCP stream handlers.
//
// Constructed on the main thread (binding and configuring the queue, or
// throwing std::invalid_argument("queueid is already busy") when another
// socket owns it); from then on used only by the worker thread that runs
// `run`. The matcher is a template argument:
//
//   NetfilterQueue<filter_callback> q(1000);
//   std::thread worker(&NetfilterQueue<filter_callback>::run, &q);
#pragma once

// netinet/in.h before any linux/ header: the kernel headers then skip their own copies.
#include <netinet/in.h>
#include <arpa/inet.h>
#include <hs.h>
#include <libmnl/libmnl.h>
#include <linux/netlink.h>
// The kernel's queue header goes first: it shares its include guard with the
// older copy that libnetfilter_queue.h pulls in.
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <tins/exceptions.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/tcp.h>
#include <tins/udp.h>
#include <tins/tcp_ip/stream.h>
#include <tins/tcp_ip/stream_follower.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "log_lines.hpp"
#include "matching/stream_ctx.hpp"
#include "packet/cut_table.hpp"
#include "packet/segment_rewrite.hpp"
#include "packet_layers.hpp"
#include "verdict.hpp"

using matcher_fn = bool (*)(packet_info&);

// Kernel answers to the NONE command that mean "this socket owns the queue":
// older kernels refuse it with their internal ENOTSUPP, newer ones with EOPNOTSUPP.
inline constexpr int QUEUE_OWNED_ENOTSUPP = -524;
inline constexpr int QUEUE_OWNED_EOPNOTSUPP = -EOPNOTSUPP;

template <matcher_fn F>
class NetfilterQueue {
 public:
  std::uint64_t BUF_SIZE;
  char* buf;
  std::uint32_t portid = 0;
  std::uint16_t queue_num;
  stream_ctx sctx;

  explicit NetfilterQueue(std::uint16_t queue);
  ~NetfilterQueue();
  NetfilterQueue(const NetfilterQueue&) = delete;
  NetfilterQueue& operator=(const NetfilterQueue&) = delete;

  // The worker loop; returns only by throwing.
  [[noreturn]] void run();

  ssize_t send_config_cmd(nfqnl_msg_config_cmds cmd);
  ssize_t recv_packet();
  void _clear();

  // Per-message handler run by mnl_cb_run; `data` is the queue's stream_ctx.
  static int queue_cb(const nlmsghdr* nlh, void* data);
  // The handler's work short of sending: parses one packet message, decides,
  // and builds its verdict in `out`, returning the message in `verdict`.
  // Returns MNL_CB_OK, or MNL_CB_ERROR when the message has no usable header.
  static int build_verdict(const nlmsghdr* nlh, stream_ctx& ctx, verdict_buffer& out,
                           nlmsghdr*& verdict);

  // Registers the new-connection and termination handlers on the follower.
  void install_stream_handlers();
  void on_new_stream(Tins::TCPIP::Stream& stream);
  void on_stream_terminated(Tins::TCPIP::Stream& stream,
                            Tins::TCPIP::StreamFollower::TerminationReason reason);
  void on_client_data(Tins::TCPIP::Stream& stream);
  void on_server_data(Tins::TCPIP::Stream& stream);
  void clean_stream_by_id(std::string id);

 private:
  [[noreturn]] void fail_construction(const std::runtime_error& error);
  void on_stream_ended(Tins::TCPIP::Stream& stream);
  void on_data(Tins::TCPIP::Stream& stream, bool is_input);
  static void decide(const nlattr* payload_attr, std::uint32_t full_length, stream_ctx& ctx,
                     nlmsghdr* verdict, std::uint32_t packet_id);
  static void put_fin_ack(Tins::PDU& packet, Tins::TCP& tcp, nlmsghdr* verdict,
                          std::uint32_t packet_id);
};

// ---------------------------------------------------------------------------
// Endpoint

template <matcher_fn F>
NetfilterQueue<F>::NetfilterQueue(std::uint16_t queue)
    : BUF_SIZE(0xffff + MNL_SOCKET_BUFFER_SIZE / 2), buf(nullptr), queue_num(queue) {
  sctx.nl = mnl_socket_open(NETLINK_NETFILTER);
  if (sctx.nl == nullptr) throw std::runtime_error("mnl_socket_open");
  if (mnl_socket_bind(sctx.nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    fail_construction(std::runtime_error("mnl_socket_bind"));
  }
  portid = mnl_socket_get_portid(sctx.nl);
  // Without it, an overrun of the socket's queue in the kernel would make a
  // later receive fail with ENOBUFS and end the worker. Set before the bind:
  // packets arrive from then on, before the worker runs, and a pending
  // ENOBUFS would surface once the worker has drained the backlog.
  int one = 1;
  mnl_socket_setsockopt(sctx.nl, NETLINK_NO_ENOBUFS, &one, sizeof(one));
  buf = static_cast<char*>(std::malloc(BUF_SIZE));
  if (buf == nullptr) fail_construction(std::runtime_error("allocate receive buffer"));

  // Configuration commands ask for no acknowledgement, so the kernel answers
  // only what it refuses: a BIND that succeeded is silent, and the NONE that
  // follows is always refused, with a code that tells whether we own the queue.
  if (send_config_cmd(NFQNL_CFG_CMD_BIND) < 0) {
    fail_construction(std::runtime_error("mnl_socket_send"));
  }
  if (send_config_cmd(NFQNL_CFG_CMD_NONE) < 0) {
    fail_construction(std::runtime_error("mnl_socket_send"));
  }
  const ssize_t received = recv_packet();
  if (received == -1) fail_construction(std::runtime_error("mnl_socket_recvfrom"));
  const auto* answer = reinterpret_cast<const nlmsghdr*>(buf);
  if (received < static_cast<ssize_t>(sizeof(nlmsghdr)) || answer->nlmsg_type != NLMSG_ERROR) {
    fail_construction(
        std::runtime_error("unexpected packet from kernel (expected NLMSG_ERROR packet)"));
  }
  const auto* refusal = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(answer));
  const bool owned =
      received >= static_cast<ssize_t>(sizeof(nlmsghdr) + sizeof(nlmsgerr)) &&
      (refusal->error == QUEUE_OWNED_ENOTSUPP || refusal->error == QUEUE_OWNED_EOPNOTSUPP);
  if (!owned) {
    _clear();
    throw std::invalid_argument("queueid is already busy");
  }

  nlmsghdr* params = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue_num);
  nfq_nlmsg_cfg_put_params(params, NFQNL_COPY_PACKET, 0xffff);
  // GSO aggregates (TSO, GRO) are segmented by the kernel before they are
  // queued: a verdict that replaces an aggregate's bytes is lost on the
  // forward and output paths, so a cut made from one would never arrive.
  mnl_attr_put_u32(params, NFQA_CFG_FLAGS, htonl(0));
  mnl_attr_put_u32(params, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO));
  // Silent when accepted; a refusal reaches the worker loop later.
  if (mnl_socket_sendto(sctx.nl, params, params->nlmsg_len) < 0) {
    fail_construction(std::runtime_error("mnl_socket_send"));
  }
}

template <matcher_fn F>
void NetfilterQueue<F>::fail_construction(const std::runtime_error& error) {
  _clear();
  throw error;
}

template <matcher_fn F>
NetfilterQueue<F>::~NetfilterQueue() {
  send_config_cmd(NFQNL_CFG_CMD_UNBIND);
  _clear();
}

template <matcher_fn F>
ssize_t NetfilterQueue<F>::send_config_cmd(nfqnl_msg_config_cmds cmd) {
  if (buf == nullptr || sctx.nl == nullptr) return -1;
  nlmsghdr* msg = nfq_nlmsg_put(buf, NFQNL_MSG_CONFIG, queue_num);
  nfq_nlmsg_cfg_put_cmd(msg, AF_INET, static_cast<std::uint8_t>(cmd));
  return mnl_socket_sendto(sctx.nl, msg, msg->nlmsg_len);
}

template <matcher_fn F>
ssize_t NetfilterQueue<F>::recv_packet() {
  return mnl_socket_recvfrom(sctx.nl, buf, BUF_SIZE);
}

template <matcher_fn F>
void NetfilterQueue<F>::_clear() {
  if (buf != nullptr) {
    std::free(buf);
    buf = nullptr;
  }
  if (sctx.nl != nullptr) {
    mnl_socket_close(sctx.nl);
    sctx.nl = nullptr;
  }
  sctx.clean_scratches();
  sctx.close_all_streams();
}

template <matcher_fn F>
void NetfilterQueue<F>::run() {
  install_stream_handlers();
  for (;;) {
    const int received = static_cast<int>(recv_packet());
    if (received == -1) throw std::runtime_error("mnl_socket_recvfrom");
    if (mnl_cb_run(buf, static_cast<std::size_t>(received), 0, portid, queue_cb, &sctx) < 0) {
      throw std::runtime_error("mnl_cb_run");
    }
  }
}

// ---------------------------------------------------------------------------
// Packet handler

template <matcher_fn F>
int NetfilterQueue<F>::queue_cb(const nlmsghdr* nlh, void* data) {
  auto& ctx = *static_cast<stream_ctx*>(data);
  verdict_buffer out;
  nlmsghdr* verdict = nullptr;
  const int rc = build_verdict(nlh, ctx, out, verdict);
  if (rc != MNL_CB_OK) return rc;
  if (mnl_socket_sendto(ctx.nl, verdict, verdict->nlmsg_len) < 0) {
    throw std::runtime_error("mnl_socket_send");
  }
  return MNL_CB_OK;
}

template <matcher_fn F>
int NetfilterQueue<F>::build_verdict(const nlmsghdr* nlh, stream_ctx& ctx, verdict_buffer& out,
                                     nlmsghdr*& verdict) {
  nlattr* attrs[NFQA_MAX + 1] = {};
  if (nfq_nlmsg_parse(nlh, attrs) < 0) {
    std::perror("problems parsing");
    return MNL_CB_ERROR;
  }
  if (attrs[NFQA_PACKET_HDR] == nullptr) {
    write_stderr("metaheader not set\n");
    return MNL_CB_ERROR;
  }
  const auto* header =
      static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attrs[NFQA_PACKET_HDR]));
  const std::uint32_t packet_id = ntohl(header->packet_id);
  const auto* gen = static_cast<const nfgenmsg*>(mnl_nlmsg_get_payload(nlh));
  const std::uint16_t queue = ntohs(gen->res_id);

  // The packet's real length when the kernel copied less of it.
  const std::uint32_t full_length =
      attrs[NFQA_CAP_LEN] != nullptr ? ntohl(mnl_attr_get_u32(attrs[NFQA_CAP_LEN])) : 0;

  verdict = verdict_start(out, queue);
  decide(attrs[NFQA_PAYLOAD], full_length, ctx, verdict, packet_id);
  verdict_put_conntrack_mark(verdict);
  return MNL_CB_OK;
}

template <matcher_fn F>
void NetfilterQueue<F>::decide(const nlattr* payload_attr, std::uint32_t full_length,
                               stream_ctx& ctx, nlmsghdr* verdict, std::uint32_t packet_id) {
  constexpr std::string_view where = "NetfilterQueue.queue_cb";
  // Nothing to inspect without the packet's bytes.
  if (payload_attr == nullptr) {
    verdict_put_verdict(verdict, packet_id, NF_ACCEPT);
    return;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(mnl_attr_get_payload(payload_attr));
  const std::uint16_t length = mnl_attr_get_payload_len(payload_attr);

  // Segments handed back changed: trimmed to the bytes we saw, or a SYN's
  // MSS lowered so that the peer's segments fit the copy range.
  bool rewritten = false;
  const auto writable = [&]() -> std::uint8_t* {
    if (!rewritten) {
      ctx.rewrite_buf.assign(bytes, bytes + length);
      rewritten = true;
    }
    return ctx.rewrite_buf.data();
  };
  // The kernel copies at most its copy range of a packet; the bytes we got
  // are then not the whole packet and must never be taken for it. A TCP
  // segment is made a whole one of what we got: the receiver acknowledges
  // only that and the sender sends the rest again. Anything else cannot be
  // inspected whole and is dropped.
  std::optional<segment_rewrite::segment_layout> at;
  if (full_length > length) {
    at = segment_rewrite::locate_tcp(bytes, length);
    if (at == std::nullopt) {
      ++ctx.stats.truncated_packets_dropped;
      log_warning_limited(where, "packet longer than the kernel's copy (" +
                                     std::to_string(full_length) + " bytes), dropped");
      verdict_put_verdict(verdict, packet_id, NF_DROP);
      return;
    }
    segment_rewrite::trim_segment(writable(), *at, length);
    ++ctx.stats.truncated_segments_trimmed;
    bytes = ctx.rewrite_buf.data();
  }

  std::unique_ptr<Tins::PDU> parsed;
  try {
    if (length == 0) throw Tins::malformed_packet();
    if ((bytes[0] & 0xf0) == 0x40) {
      parsed = std::make_unique<Tins::IP>(bytes, length);
    } else {
      parsed = std::make_unique<Tins::IPv6>(bytes, length);
    }
  } catch (const Tins::exception_base& error) {
    // A packet we cannot read passes as any packet without payload would; the
    // network must not be able to stop the worker.
    log_warning_limited(where, std::string("malformed packet accepted unchanged: ") + error.what());
    verdict_put_verdict(verdict, packet_id, NF_ACCEPT);
    return;
  }

  Tins::PDU* transport = find_transport_layer(parsed.get());
  if (transport == nullptr) {
    verdict_put_verdict(verdict, packet_id, NF_ACCEPT);
    return;
  }
  const bool is_tcp = transport->pdu_type() == Tins::PDU::TCP;
  Tins::PDU* inner = transport->inner_pdu();
  if (!is_tcp && inner == nullptr) {
    verdict_put_verdict(verdict, packet_id, NF_ACCEPT);
    return;
  }
  const auto* chars = reinterpret_cast<const char*>(bytes);
  // A TCP record's payload is filled by the data handlers with the bytes the
  // follower delivers, so only a datagram's payload is copied here.
  std::uint32_t payload_size = inner != nullptr && !is_tcp ? inner->size() : 0;
  if (payload_size > length) payload_size = length;
  packet_info record{std::string(chars, length),
                     std::string(chars + length - payload_size, payload_size),
                     std::string(),
                     true,
                     is_tcp,
                     &ctx};

  if (!is_tcp) {
    const bool accept = F(record);
    if (!accept) {
      log_block(record.blocked_rule, "udp",
                datagram_endpoints(*parsed, static_cast<const Tins::UDP&>(*transport)));
    }
    verdict_put_verdict(verdict, packet_id, accept ? NF_ACCEPT : NF_DROP);
    return;
  }

  auto& tcp = static_cast<Tins::TCP&>(*transport);
  const std::uint16_t flags = tcp.flags();
  if (!at) at = segment_rewrite::locate_tcp(bytes, length);
  if (at && ctx.clamp_mss && segment_rewrite::mss_exceeds(bytes, *at, segment_rewrite::max_mss_for(*at))) {
    segment_rewrite::clamp_mss(writable(), *at, length, segment_rewrite::max_mss_for(*at));
    ++ctx.stats.mss_clamped;
  }

  if (at) {
    const keyed_segment seg = key_of(bytes, *at);
    const cut_table::entry* cut = ctx.cuts.find(seg.key, monotonic_seconds());
    const bool has_data = length > at->tcp_offset + at->tcp_header;
    if (cut != nullptr && has_data) {
      // A cut connection carries no more data. The cut segment sent again
      // means the receiver may not have seen the end: it gets it again.
      if (seg.sender_is_low == cut->sender_is_low && tcp.seq() == cut->seq) {
        ++ctx.stats.cuts_repeated;
        put_fin_ack(*parsed, tcp, verdict, packet_id);
      } else {
        ++ctx.stats.cut_segments_dropped;
        verdict_put_verdict(verdict, packet_id, NF_DROP);
      }
      return;
    }
  }

  // Every segment goes to the follower, with or without payload: it starts
  // following at the SYN and learns of the end only from FIN and RST.
  // The follower starts only on a segment whose flags are exactly SYN; an
  // opening SYN that also carries other flags (ECE and CWR for ECN) is shown
  // to it as a plain SYN, in this parsed copy only.
  const bool opening_syn =
      (flags & (Tins::TCP::SYN | Tins::TCP::ACK | Tins::TCP::RST)) == Tins::TCP::SYN;
  if (opening_syn) tcp.flags(Tins::TCP::SYN);
  tcp_stream_tmp& slot = ctx.tcp_match_util;
  slot.matching_has_been_called = false;
  slot.pkt_info = &record;
  try {
    ctx.follower.process_packet(*parsed);
  } catch (const Tins::exception_base& error) {
    // Options the follower cannot read (a SACK or MSS option of the wrong
    // length, say) must not stop the worker: the segment is decided on what
    // the follower did with it before it gave up.
    log_warning_limited(where, std::string("TCP segment the follower cannot read: ") + error.what());
  }
  slot.pkt_info = nullptr;
  if (opening_syn) tcp.flags(flags);

  if (!slot.matching_has_been_called || slot.result) {
    if (rewritten) {
      verdict_put_packet(verdict, ctx.rewrite_buf.data(),
                         static_cast<std::uint32_t>(ctx.rewrite_buf.size()));
    }
    verdict_put_verdict(verdict, packet_id, NF_ACCEPT);
    return;
  }

  if (at) {
    const keyed_segment seg = key_of(bytes, *at);
    ctx.cuts.insert(seg.key, seg.sender_is_low, tcp.seq(), monotonic_seconds());
  }
  put_fin_ack(*parsed, tcp, verdict, packet_id);
}

template <matcher_fn F>
void NetfilterQueue<F>::put_fin_ack(Tins::PDU& packet, Tins::TCP& tcp, nlmsghdr* verdict,
                                    std::uint32_t packet_id) {
  constexpr std::string_view where = "NetfilterQueue.queue_cb";
  Tins::PDU* parsed = &packet;
  // Rejected data: the segment goes on without payload and with FIN|ACK, so
  // that the receiver sees the connection closed.
  delete tcp.release_inner_pdu();
  tcp.set_flag(Tins::TCP::FIN, 1);
  tcp.set_flag(Tins::TCP::ACK, 1);
  tcp.set_flag(Tins::TCP::SYN, 0);
  try {
    const std::uint32_t size = parsed->size();
    if (size > VERDICT_MAX_PACKET) throw Tins::serialization_error();
    const Tins::PDU::serialization_type rewritten = parsed->serialize();
    verdict_put_packet(verdict, rewritten.data(), static_cast<std::uint32_t>(rewritten.size()));
    verdict_put_verdict(verdict, packet_id, NF_ACCEPT);
  } catch (const Tins::exception_base& error) {
    // Its data matched a rule: if it cannot be rewritten it must not pass at all.
    log_warning_limited(where, std::string("cannot rewrite blocked TCP segment, dropped: ") +
                                   error.what());
    verdict_put_verdict(verdict, packet_id, NF_DROP);
  }
}

// ---------------------------------------------------------------------------
// TCP stream tracking

template <matcher_fn F>
void NetfilterQueue<F>::install_stream_handlers() {
  sctx.follower.new_stream_callback([this](Tins::TCPIP::Stream& stream) { on_new_stream(stream); });
  sctx.follower.stream_termination_callback(
      [this](Tins::TCPIP::Stream& stream, Tins::TCPIP::StreamFollower::TerminationReason reason) {
        on_stream_terminated(stream, reason);
      });
}

template <matcher_fn F>
void NetfilterQueue<F>::on_new_stream(Tins::TCPIP::Stream& stream) {
  if (stream.is_partial_stream()) return;
  write_stdout_line("[+] New connection " + stream_identifier(stream));
  stream.auto_cleanup_payloads(true);
  stream.client_data_callback([this](Tins::TCPIP::Stream& s) { on_client_data(s); });
  stream.server_data_callback([this](Tins::TCPIP::Stream& s) { on_server_data(s); });
  // The follower forgets a stream closed by FIN or RST without calling its
  // termination handler; this runs the same end handling for those.
  stream.stream_closed_callback([this](Tins::TCPIP::Stream& s) { on_stream_ended(s); });
}

template <matcher_fn F>
void NetfilterQueue<F>::on_stream_terminated(
    Tins::TCPIP::Stream& stream, Tins::TCPIP::StreamFollower::TerminationReason /*reason*/) {
  // A segment that both ends the connection and goes over the follower's
  // buffer limits reaches both handlers; the closed callback has then already
  // run the end handling for it.
  if (stream.is_finished()) return;
  on_stream_ended(stream);
}

template <matcher_fn F>
void NetfilterQueue<F>::on_stream_ended(Tins::TCPIP::Stream& stream) {
  const std::string id = stream_identifier(stream);
  write_stdout_line("[+] Connection closed: " + id);
  clean_stream_by_id(id);
}

template <matcher_fn F>
void NetfilterQueue<F>::on_client_data(Tins::TCPIP::Stream& stream) {
  on_data(stream, true);
}

template <matcher_fn F>
void NetfilterQueue<F>::on_server_data(Tins::TCPIP::Stream& stream) {
  on_data(stream, false);
}

template <matcher_fn F>
void NetfilterQueue<F>::on_data(Tins::TCPIP::Stream& stream, bool is_input) {
  tcp_stream_tmp& slot = sctx.tcp_match_util;
  if (slot.pkt_info == nullptr) return;  // only reachable from the packet handler
  packet_info& record = *slot.pkt_info;
  std::string id = stream_identifier(stream);
  record.is_input = is_input;
  record.stream_id = id;
  // The matcher sees exactly the new in-order bytes the follower delivers, so
  // reordered or overlapping segments are matched as the receiver assembles them.
  const Tins::TCPIP::Stream::payload_type& data =
      is_input ? stream.client_payload() : stream.server_payload();
  // A retransmission that ends exactly where the delivered data ends is
  // handed over as an empty delivery: nothing new, so nothing to match.
  if (data.empty()) return;
  record.payload.assign(data.begin(), data.end());
  slot.matching_has_been_called = true;
  const bool accept = F(record);
  if (!accept) {
    log_block(record.blocked_rule, "tcp", id);
    clean_stream_by_id(std::move(id));
    stream.ignore_client_data();
    stream.ignore_server_data();
  }
  slot.result = accept;
}

template <matcher_fn F>
void NetfilterQueue<F>::clean_stream_by_id(std::string id) {
  const auto close_in = [&](stream_ctx::matcher_map& streams, hs_scratch_t* scratch) {
    const auto found = streams.find(id);
    if (found == streams.end()) return;
    if (hs_close_stream(found->second, scratch, nullptr, nullptr) != HS_SUCCESS) {
      log_line("error", "NetfilterQueue.clean_stream_by_id", "Error closing the stream matcher (hs)");
      throw std::invalid_argument("Cannot close stream match on hyperscan");
    }
    streams.erase(found);
  };
  close_in(sctx.in_hs_streams, sctx.in_scratch);
  close_in(sctx.out_hs_streams, sctx.out_scratch);
}
