// The per-message handler of a queue: reads one queued packet, decides what
// becomes of it, and sends the verdict.
//
// The decision runs per protocol: packets without a readable transport
// payload pass; a datagram's payload goes to the matcher and a rejected one
// is dropped; a TCP segment goes through the TCP tracker, and a segment whose
// new data is rejected leaves rewritten as a payload-less FIN|ACK. Nothing a
// packet holds can end the worker: what cannot be read passes unchanged, with
// a rate-limited warning. Used only by its queue's worker.
//
//   packet_handler handler(endpoint, matcher);
//   endpoint.run(handler);                       // or, without sending:
//   const nlmsghdr* verdict = handler.build_verdict(msg);
#pragma once

#include <tins/pdu.h>

#include "matching/matcher.hpp"
#include "packet/queued_packet.hpp"
#include "packet/tcp_tracker.hpp"
#include "queue/queue_endpoint.hpp"
#include "queue/verdicts.hpp"

namespace nfq {

class packet_handler final : public message_handler {
 public:
  // Verdicts go out through `endpoint`; payloads go to `m`. Both must outlive the handler.
  packet_handler(queue_endpoint& endpoint, matcher& m);
  packet_handler(const packet_handler&) = delete;
  packet_handler& operator=(const packet_handler&) = delete;

  // Builds the verdict for `msg` and sends it. MNL_CB_ERROR for a message
  // without a usable header; a failed send throws netlink_error.
  int handle(const nlmsghdr* msg) override;
  // Everything `handle` does short of sending: the verdict message, in the
  // handler's own buffer until the next call, or null for a message without
  // a usable header.
  const nlmsghdr* build_verdict(const nlmsghdr* msg);

 private:
  packet_verdict decide(const queued_packet& packet);
  packet_verdict decide_datagram(Tins::PDU& network, Tins::PDU& udp, payload_record& record);
  packet_verdict decide_segment(Tins::PDU& network, Tins::TCP& tcp, payload_record& record);
  // The segment without its data and with FIN|ACK, so that the receiver
  // sees the connection closed; dropped when it cannot be rewritten.
  packet_verdict cut_segment(Tins::PDU& network, Tins::TCP& tcp);

  queue_endpoint& endpoint_;
  matcher& matcher_;
  tcp_tracker tracker_;
  verdict_buffer verdict_;
  Tins::PDU::serialization_type rewritten_;  // a cut segment's bytes, until its verdict is built
};

}  // namespace nfq
