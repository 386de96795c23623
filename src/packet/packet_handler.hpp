// SPDX-License-Identifier: GPL-2.0-or-later
// The per-message handler of a queue: reads one queued packet, decides what
// becomes of it, and sends the verdict.
//
// The decision runs per protocol: packets without a readable transport
// payload pass; a datagram's payload goes to the matcher and a rejected one
// is dropped; a TCP segment goes through the TCP tracker, and a segment whose
// new data is rejected leaves rewritten as a payload-less FIN|ACK at the next
// byte its receiver expects, after which the connection stays cut (its later
// data is dropped). Before a
// packet is read it is made what its receiver will read
// (normalise/normalise_segment.hpp): a packet longer than the kernel's copy
// is never taken for the bytes we got (a TCP segment is handed back trimmed
// to them, anything else is dropped), SYNs leave with an MSS that keeps the
// connection's segments within the copy, urgent data is made inline. IPv4
// options are read as Linux reads them (the parse leaves them out, a cut
// segment gets them back). Nothing a packet holds can end the worker: what
// cannot be read passes unchanged, with a rate-limited warning, unless it
// carries a TCP or UDP payload its receiver would read, which is dropped.
// IP fragments are held (ip/ip_reassembly.hpp) and decided on as the
// datagram they make: when it is whole, all its fragments
// are accepted or all dropped; for a cut TCP segment all are dropped and the
// FIN|ACK segment is sent from the filter's own raw socket (raw_sender.hpp);
// a TCP segment with urgent data, which cannot be cleared there, is never
// accepted (with data, its connection is cut). A message may
// therefore make no verdict due, or several: those of the packet itself and
// of held fragments whose datagram completed, timed out or was evicted.
// Time-outs are checked on every message and when the worker is idle. A GSO
// aggregate (queues bound with QUEUE_GSO=1) is decided as one packet, and
// where the kernel cannot take its bytes replaced (off the input path) its
// cut leaves from the raw socket too (decide_aggregate). Used only by its
// queue's worker.
//
// The handler knows nothing of where packets come from or where verdicts
// go: a queue's worker (queue_context.hpp) feeds it the kernel's messages
// and sends what it puts to its sink; a test or a capture reader does the
// same without a queue.
//
//   packet_handler handler(sink, matcher, counters);
//   handler.handle(msg);                 // sink.put(verdict) for each one due
#pragma once

#include <tins/pdu.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "control/counters.hpp"
#include "matching/matcher.hpp"
#include "packet/tcp/cut_table.hpp"
#include "packet/tcp/handover_state.hpp"
#include "packet/ground/packet_clock.hpp"
#include "packet/ip/ip_reassembly.hpp"
#include "packet/normalise/normalise_segment.hpp"
#include "packet/normalise/segment_rewrite.hpp"
#include "packet/ground/queued_packet.hpp"
#include "packet/raw_sender.hpp"
#include "packet/tcp/tcp_tracker.hpp"
#include "queue/verdicts.hpp"

namespace nfq {

// Takes the verdict messages a call makes due, one by one; each message is
// valid only during its `put`.
class verdict_sink {
 public:
  virtual void put(const nlmsghdr* verdict) = 0;

 protected:
  ~verdict_sink() = default;
};

// Aligned to cache lines, so that the handlers of different queues never
// share one (each is written on every packet of its queue).
class alignas(64) packet_handler final {
 public:
  struct settings {
    cut_table::limits cuts = cut_table::DEFAULT_LIMITS;
    fragment_table::limits fragments = fragment_table::DEFAULT_LIMITS;
    tcp_tracker::limits tcp = tcp_tracker::DEFAULT_LIMITS;
    bool clamp_mss = true;  // MSS_CLAMP=0: leave SYNs alone, only trim
    // Where packets of the filter's own (cuts that cannot replace the packet
    // they cut) go; null: the handler's own raw sockets. Must outlive the handler.
    packet_sender* sender = nullptr;
    // Seconds on a monotonic clock, for every time-out: fragments, TCP
    // connections and cuts (a fake one in tests).
    std::int64_t (*clock)() = monotonic_seconds;
    // The defaults, overridden by CUT_TABLE_SIZE, CUT_TIMEOUT, MSS_CLAMP,
    // FRAG_MAX_BYTES, FRAG_TIMEOUT and the TCP_* limits.
    static settings from_env();
  };
  // Verdicts go to `out` (a queue's socket, a capture's report, a test);
  // payloads go to `m`; counts go to `counters`. All three must outlive the
  // handler. A queue that fails open tells the handler in `s.tcp.fail_open`.
  packet_handler(verdict_sink& out, matcher& m, queue_counters& counters,
                 settings s = settings::from_env());
  packet_handler(const packet_handler&) = delete;
  packet_handler& operator=(const packet_handler&) = delete;

  // Builds the verdicts `msg` makes due and puts each one to the sink. False
  // for a message without a usable header (the sink's failures are its own).
  bool handle(const nlmsghdr* msg) { return build_verdicts(msg, out_); }
  // Drops the held fragments whose time is up and puts their verdicts.
  void idle();
  // The matcher checks the active rule set once per batch.
  void begin_batch() {
    matcher_.begin_batch();
    batch_datagram_bytes_ = 0;
  }
  // The bytes of this batch's messages that held a UDP datagram decided
  // alone: behind their verdicts the kernel has little work.
  std::size_t batch_datagram_bytes() const noexcept { return batch_datagram_bytes_; }
  // Everything `handle` does short of sending: hands `sink` each verdict
  // message now due, in order (those of timed-out fragments first, the
  // packet's own, or its datagram's, last). False for a message without a
  // usable header.
  bool build_verdicts(const nlmsghdr* msg, verdict_sink& sink);
  // The same for a message expected to get its verdict at once: the last
  // verdict due, in the handler's own buffer until the next call, or null for
  // a message without a usable header or a fragment held back.
  const nlmsghdr* build_verdict(const nlmsghdr* msg);

  // A handover to the next filter (packet/tcp/handover_state.hpp, in
  // handler_handover.cpp): the held IP fragments are dropped first (their
  // packet ids are this queue's; their verdicts go to the sink), then the
  // followed connections and the cut table are written to `out`.
  // The connections may go a part at a time (tcp_tracker::export_state).
  // Every packet after it is dropped.
  tcp_tracker::handover_count export_state(handover::queue_state& out,
                                           const tcp_tracker::part_sink& part = {});
  // Takes them into a handler that has seen no packet yet, each part as it
  // comes: the counts add up.
  tcp_tracker::handover_count import_state(const handover::queue_state& in);

  const queue_counters& counters() const noexcept { return counters_; }
  const cut_table& cuts() const noexcept { return cuts_; }
  const fragment_table& fragments() const noexcept { return fragments_; }
  const tcp_tracker& tracker() const noexcept { return tracker_; }

 private:
  // The packet being decided: its bytes (the queued ones, or edited_ once
  // edited) and where its TCP header lies (nullopt when they hold no whole one).
  struct wire_packet {
    const std::uint8_t* bytes;
    std::uint32_t length;
    std::optional<segment_rewrite::segment_layout> at;
  };
  // The packet parsed: its network layer, null when it cannot be parsed (or
  // not to the TCP or UDP header its receiver reads), and its outermost TCP
  // or UDP layer, or null. A plain TCP segment or UDP datagram is parsed
  // without its data, which stays the last `in_place` bytes of the packet. An IPv4 packet is
  // parsed without its `ip_options` bytes of options.
  struct parsed_packet {
    std::unique_ptr<Tins::PDU> network;
    Tins::PDU* transport = nullptr;
    std::uint32_t in_place = 0;
    std::uint32_t ip_options = 0;
    bool drop_unread = false;  // not parsed, and a receiver would read data of it
  };

  // Every decision takes `now`, the message's one reading of settings::clock.
  // Read (IP reassembly is done before, in build_verdicts), normalise, parse,
  // then a datagram or a segment.
  packet_verdict decide(const queued_packet& packet, std::int64_t now);
  // The same for a GSO aggregate queued whole (QUEUE_GSO=1): a TCP one is
  // decided as one segment; where its bytes cannot be replaced (off the
  // input path) a cut is sent from the raw socket and the aggregate dropped,
  // and any other rewrite drops it. UDP aggregates are dropped.
  packet_verdict decide_aggregate(const queued_packet& packet, std::int64_t now);
  // The verdicts of a datagram's fragments, from the verdict on the datagram.
  void release_datagram(verdict_sink& sink, std::int64_t now);
  void drop_given_up(verdict_sink& sink);
  // False, counted, for a packet whose IP headers its receiver discards it for.
  bool ip_layer_acceptable(const std::uint8_t* bytes, std::uint32_t length);
  void put(verdict_sink& sink, std::uint16_t queue, std::uint32_t id, const packet_verdict& v);

  // A packet normalise_segment drops, counted.
  packet_verdict drop_counted(const normalise::result& r, const queued_packet& packet);
  // Counts the edits normalise_segment made to the packet just decided
  // (edits_), when `v` hands back the edited copy.
  void count_edits(const packet_verdict& v);
  // Parses the packet: the network and TCP or UDP headers of a plain TCP
  // segment or UDP datagram apart from its data, anything else whole. Counted and logged when it
  // cannot be parsed, or not as its receiver reads it.
  parsed_packet parse(const wire_packet& w);
  // Parses the first `headers` bytes of a plain TCP segment or UDP datagram,
  // its network and transport headers, as a packet of their own, without the `options` bytes of
  // IPv4 options.
  std::unique_ptr<Tins::PDU> parse_headers(const std::uint8_t* bytes, std::uint32_t headers,
                                           std::uint32_t options);
  // Parses an IPv4 packet from a copy without its `options` bytes of options.
  std::unique_ptr<Tins::PDU> without_ipv4_options(const std::uint8_t* bytes, std::uint32_t length,
                                                  std::uint32_t options);
  // The record the matcher and the tracker fill for this packet, made empty.
  void begin_record(bool is_tcp, std::string_view payload);

  packet_verdict decide_datagram(const wire_packet& w, parsed_packet& p);
  // A TCP segment: the cut table, then the tracker, then what its outcome
  // makes of the segment.
  packet_verdict decide_segment(wire_packet& w, parsed_packet& p, std::int64_t now);
  // The verdict on a segment with data of a connection in the cut table;
  // nullopt for any other segment.
  std::optional<packet_verdict> check_cut(const keyed_segment& key, const wire_packet& w,
                                          parsed_packet& p, bool has_data, std::int64_t now);
  // The tracker's outcome applied: the cut table told of connections that
  // began or ended, the segment made to agree with the first copy, a cut or
  // an overflow entered in the cut table.
  packet_verdict apply_outcome(const segment_outcome& outcome, const keyed_segment& key,
                               wire_packet& w, parsed_packet& p, segment_data data,
                               std::int64_t now);
  // Writes the bytes that passed before over the segment's other ones and
  // takes out those the filter no longer holds; false when the segment
  // cannot be made to agree with what passed.
  bool agree_with_first_copy(const segment_outcome& outcome, wire_packet& w, std::size_t data_size);
  // Accepted, carrying its edits if it has any.
  packet_verdict pass(const wire_packet& w) const;
  // Sends a cut segment built for a datagram that came in fragments, counted.
  void send_cut(const packet_verdict& cut);
  // The segment without its data and with FIN|ACK at `fin_seq` (the next
  // byte its receiver expects), so that the receiver sees the connection
  // closed, with the IP header it came with; dropped when it cannot be
  // rewritten. Acknowledgement and window stay the segment's.
  packet_verdict cut_segment(const wire_packet& w, parsed_packet& p, std::uint32_t fin_seq);
  // Sends the tracker's RSTs to the receivers of connections it forgot.
  void reset_forgotten_receivers();

  verdict_sink& out_;
  matcher& matcher_;
  settings settings_;
  queue_counters& counters_;
  tcp_tracker tracker_;
  cut_table cuts_;
  fragment_table fragments_;
  std::unique_ptr<raw_sender> own_sender_;  // when the settings name no sender
  packet_sender* sender_;
  verdict_buffer verdict_;
  payload_record record_;  // the packet being decided; its rule-name buffer is reused
  Tins::PDU::serialization_type rewritten_;  // a cut segment's bytes, until its verdict is built
  std::vector<std::uint8_t> edited_;         // a normalised or rewritten packet, likewise
  std::vector<std::uint8_t> unoptioned_;     // an IPv4 packet without its options, for the parse
  normalise::result edits_;  // what normalise_segment made of the packet being decided
  std::array<std::uint8_t, 60 + 60>
      headers_;                     // the largest IPv4 and TCP headers, for parse_headers
  bool deciding_datagram_ = false;  // decide() runs on a reassembled datagram
  // The last edit only took out data the receiver acknowledged before.
  bool old_data_only_ = false;
  bool datagram_decided_ = false;         // the packet just decided was a UDP datagram
  std::size_t batch_datagram_bytes_ = 0;  // see batch_datagram_bytes
  std::uint32_t scope_ = 0;  // the interface the current packet's cuts leave by (raw_sender)
  // The interface the current packet came in on (the last fragment's, for
  // a datagram), to which the tracker binds the ends of its connections.
  std::uint32_t indev_ = 0;
  bool handed_over_ = false;  // export_state ran: the state is the next filter's
};

}  // namespace nfq
