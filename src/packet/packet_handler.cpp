#include "packet/packet_handler.hpp"

#include <tins/exceptions.h>
#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/tcp.h>
#include <tins/udp.h>

#include <memory>
#include <string>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "packet/packet_layers.hpp"

namespace nfq {

namespace {
constexpr packet_verdict ACCEPT{NF_ACCEPT};
constexpr packet_verdict DROP{NF_DROP};
}  // namespace

packet_handler::packet_handler(queue_endpoint& endpoint, matcher& m)
    : endpoint_(endpoint), matcher_(m), tracker_(m) {}

int packet_handler::handle(const nlmsghdr* msg) {
  const nlmsghdr* verdict = build_verdict(msg);
  if (verdict == nullptr) return MNL_CB_ERROR;
  endpoint_.send(verdict);
  return MNL_CB_OK;
}

const nlmsghdr* packet_handler::build_verdict(const nlmsghdr* msg) {
  const std::optional<queued_packet> packet = read_queued_packet(msg);
  if (!packet) return nullptr;
  const packet_verdict verdict = decide(*packet);
  return build_verdict_message(verdict_, packet->queue, packet->id, verdict);
}

packet_verdict packet_handler::decide(const queued_packet& packet) {
  // Nothing to inspect without the packet's bytes.
  if (packet.bytes == nullptr) return ACCEPT;

  std::unique_ptr<Tins::PDU> parsed;
  try {
    if (packet.length == 0) throw Tins::malformed_packet();
    if ((packet.bytes[0] & 0xf0) == 0x40) {
      parsed = std::make_unique<Tins::IP>(packet.bytes, packet.length);
    } else {
      parsed = std::make_unique<Tins::IPv6>(packet.bytes, packet.length);
    }
  } catch (const Tins::exception_base& error) {
    // A packet we cannot read passes as any packet without payload would; the
    // network must not be able to stop the worker.
    log_warning_limited(contract::where::packet_handler,
                        std::string(contract::text::malformed_packet) + error.what());
    return ACCEPT;
  }

  Tins::PDU* transport = find_transport_layer(parsed.get());
  if (transport == nullptr) return ACCEPT;
  const bool is_tcp = transport->pdu_type() == Tins::PDU::TCP;
  Tins::PDU* inner = transport->inner_pdu();
  if (!is_tcp && inner == nullptr) return ACCEPT;

  const auto* chars = reinterpret_cast<const char*>(packet.bytes);
  // A TCP record's payload is filled by the tracker with the bytes the
  // follower delivers, so only a datagram's payload is copied here.
  std::uint32_t payload_size = inner != nullptr && !is_tcp ? inner->size() : 0;
  if (payload_size > packet.length) payload_size = packet.length;
  payload_record record{std::string(chars, packet.length),
                        std::string(chars + packet.length - payload_size, payload_size),
                        std::string(), direction::client, is_tcp};
  if (is_tcp) return decide_segment(*parsed, static_cast<Tins::TCP&>(*transport), record);
  return decide_datagram(*parsed, *transport, record);
}

packet_verdict packet_handler::decide_datagram(Tins::PDU& network, Tins::PDU& udp,
                                               payload_record& record) {
  if (matcher_.match(record)) return ACCEPT;
  log_block(record.blocked_rule, "udp",
            datagram_endpoints(network, static_cast<const Tins::UDP&>(udp)));
  return DROP;
}

packet_verdict packet_handler::decide_segment(Tins::PDU& network, Tins::TCP& tcp,
                                              payload_record& record) {
  const segment_outcome outcome = tracker_.follow(network, tcp, record);
  if (!outcome.matched || outcome.accepted) return ACCEPT;
  return cut_segment(network, tcp);
}

packet_verdict packet_handler::cut_segment(Tins::PDU& network, Tins::TCP& tcp) {
  delete tcp.release_inner_pdu();
  tcp.set_flag(Tins::TCP::FIN, 1);
  tcp.set_flag(Tins::TCP::ACK, 1);
  tcp.set_flag(Tins::TCP::SYN, 0);
  try {
    if (network.size() > VERDICT_MAX_PACKET) throw Tins::serialization_error();
    rewritten_ = network.serialize();
    return packet_verdict{NF_ACCEPT, rewritten_.data(),
                          static_cast<std::uint32_t>(rewritten_.size())};
  } catch (const Tins::exception_base& error) {
    // Its data matched a rule: if it cannot be rewritten it must not pass at all.
    log_warning_limited(contract::where::packet_handler,
                        std::string(contract::text::rewrite_failed) + error.what());
    return DROP;
  }
}

}  // namespace nfq
