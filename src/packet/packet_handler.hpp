// The per-message handler of a queue: reads one queued packet, decides what
// becomes of it, and sends the verdict.
//
// The decision runs per protocol: packets without a readable transport
// payload pass; a datagram's payload goes to the matcher and a rejected one
// is dropped; a TCP segment goes through the TCP tracker, and a segment whose
// new data is rejected leaves rewritten as a payload-less FIN|ACK, after
// which the connection stays cut (its later data is dropped). A packet longer
// than the kernel's copy is never taken for the bytes we got: a TCP segment
// is handed back trimmed to them, anything else is dropped. SYNs leave with
// an MSS that keeps the connection's segments within the copy. Nothing a
// packet holds can end the worker: what cannot be read passes unchanged, with
// a rate-limited warning. Used only by its queue's worker.
//
//   packet_handler handler(endpoint, matcher);
//   endpoint.run(handler);                       // or, without sending:
//   const nlmsghdr* verdict = handler.build_verdict(msg);
#pragma once

#include <tins/pdu.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "control/counters.hpp"
#include "matching/matcher.hpp"
#include "packet/cut_table.hpp"
#include "packet/segment_rewrite.hpp"
#include "packet/queued_packet.hpp"
#include "packet/tcp_tracker.hpp"
#include "queue/queue_endpoint.hpp"
#include "queue/verdicts.hpp"

namespace nfq {

// Aligned to cache lines, so that the handlers of different queues never
// share one (each is written on every packet of its queue).
class alignas(64) packet_handler final : public message_handler {
 public:
  struct settings {
    cut_table::limits cuts = cut_table::DEFAULT_LIMITS;
    bool clamp_mss = true;  // MSS_CLAMP=0: leave SYNs alone, only trim
    // The defaults, overridden by CUT_TABLE_SIZE, CUT_TIMEOUT and MSS_CLAMP.
    static settings from_env();
  };
  // Verdicts go out through `endpoint`; payloads go to `m`. Both must outlive the handler.
  // Counts go to `counters`, which must outlive the handler too.
  packet_handler(queue_endpoint& endpoint, matcher& m, queue_counters& counters,
                 settings s = settings::from_env());
  packet_handler(const packet_handler&) = delete;
  packet_handler& operator=(const packet_handler&) = delete;

  // Builds the verdict for `msg` and sends it. MNL_CB_ERROR for a message
  // without a usable header; a failed send throws netlink_error.
  int handle(const nlmsghdr* msg) override;
  // The matcher checks the active rule set once per batch.
  void begin_batch() override { matcher_.begin_batch(); }
  // Everything `handle` does short of sending: the verdict message, in the
  // handler's own buffer until the next call, or null for a message without
  // a usable header.
  const nlmsghdr* build_verdict(const nlmsghdr* msg);

  const queue_counters& counters() const noexcept { return counters_; }
  const cut_table& cuts() const noexcept { return cuts_; }

 private:
  packet_verdict decide(const queued_packet& packet);
  packet_verdict decide_datagram(Tins::PDU& network, Tins::PDU& udp, payload_record& record);
  packet_verdict decide_segment(Tins::PDU& network, Tins::TCP& tcp, payload_record& record,
                                const std::uint8_t* bytes, std::uint32_t length,
                                std::optional<segment_rewrite::segment_layout> at);
  // The segment without its data and with FIN|ACK, so that the receiver
  // sees the connection closed; dropped when it cannot be rewritten.
  packet_verdict cut_segment(Tins::PDU& network, Tins::TCP& tcp);

  queue_endpoint& endpoint_;
  matcher& matcher_;
  // The packet's bytes in a copy of our own that we may change; `bytes`
  // when it is one already.
  std::uint8_t* writable(const std::uint8_t*& bytes, std::uint32_t length);

  settings settings_;
  tcp_tracker tracker_;
  cut_table cuts_;
  queue_counters& counters_;
  verdict_buffer verdict_;
  payload_record record_;  // the packet being decided; its rule-name buffer is reused
  Tins::PDU::serialization_type rewritten_;  // a cut segment's bytes, until its verdict is built
  std::vector<std::uint8_t> edited_;         // a trimmed or MSS-lowered packet, likewise
};

}  // namespace nfq
