// SPDX-License-Identifier: GPL-2.0-or-later
// TCP connections as the receiver sees them: a per-queue table of
// connections, each followed with a reassembly per end (reassembly.hpp),
// and every decision about them taken here.
//
// Every TCP segment of a queue goes through `follow`, with or without
// payload. A SYN makes a small half-open entry (no stream, no matcher); the
// stream begins when the handshake completes, with the "[+] New connection"
// line. A connection first seen without its handshake is picked up at its
// first data segment, matched from the first byte seen in each direction
// where its receiver confirms it (the acknowledgement it sends; the data
// of an end whose start is unconfirmed waits for it). Its roles are unknown
// (the lower port is only named the server), so each segment meets both
// rule sets; only a SYN and the SYN-ACK answering it tell the client. Data
// that continues its direction at the next byte expected, with nothing held
// out of order, is matched from the caller's view of it; anything else goes
// through the stream's reassembly.
// A RST can end following only where the receiver would act on it, and does
// once nothing continues the connection for `rst_settle` seconds (the
// receiver may have dropped it); a FIN only once the data before it is
// complete. A connection that ends without its end seen (a new handshake on
// its endpoints, a RST settled, a time-out) leaves where its receivers stand
// (old_receivers.hpp): a later connection there is cut where they would
// take its data. First copy wins: the bytes that passed in order are kept until
// acknowledged (passed_bytes.hpp), and a later copy with other bytes over
// them is given back rewritten to them; at TCP_UNACKED_BUDGET a direction
// below its floor gets room from the connections whose receivers left bytes
// unacknowledged longest, which are cut. With FAIL_OPEN an acknowledgement
// past what the filter saw takes the stream up where the receiver stands. Data or a FIN the
// receiver would discard for its timestamp (PAWS), its acknowledgement or its place past the
// receiver's window is dropped before it is followed. More out-of-order data than the receiver's
// window (capped by TCP_MAX_BUFFER) cuts the connection; at TCP_MAX_CONNECTIONS half-open entries
// go first, then new connections are refused. Each end is bound to the interface its first
// segment came in on (ingress.hpp); a segment in its name on another one is dropped before
// anything else looks at it (TCP_BIND_INTERFACES). One tracker per queue, used only by that
// queue's worker.
//
// The tracker decides; it neither counts a segment's outcome nor writes
// lines (but its rate-limited warnings): a segment_outcome says what became
// of each segment (its reason, what happened on the way, the connection it
// started or ended), and the handler counts it and writes the lines
// (tcp_report.hpp). The table's own counters (time-outs, evictions) and
// gauges stay with the tracker.
//
// This file is the facade and the state machine (new, half-open and
// established connections); the rest lives in packet/tcp/: tcp_end.hpp (one
// record per end), handshake (a SYN's and a SYN-ACK's offer), receiver_checks
// (PAWS, acknowledgement, window), connection_table (entries, their lists,
// time-outs, room), tracker_entries.cpp (what an entry's start and end mean
// to the tracker) and stream_follow.cpp (reassembly, first copy wins,
// matching), sharing tracker_state.hpp.
//
//   tcp_tracker tracker(m, counters, tcp_tracker::limits_from_env());
//   tcp_segment seg(ip, tcp, data, key_of(bytes, at), record, monotonic_seconds());
//   segment_outcome o = tracker.follow(seg);
//   report(o, counters);
//   if (o.action == segment_action::cut) cut(tcp);
#pragma once

#include <tins/pdu.h>
#include <tins/tcp.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "control/counters.hpp"
#include "matching/matcher.hpp"
#include "packet/tcp/keyed_segment.hpp"
#include "packet/tcp/passed_bytes.hpp"
#include "packet/tcp/connection_table.hpp"
#include "packet/tcp/old_receivers.hpp"
#include "packet/tcp/reassembly.hpp"

namespace nfq {

struct tcp_end;
struct followed_connection;  // packet/tcp/tracker_state.hpp
namespace handover {
struct queue_state;  // packet/tcp/handover_state.hpp
struct connection_record;
}  // namespace handover

enum class segment_action : std::uint8_t {
  pass,      // to the kernel as it came
  cut,       // its new data was rejected: rewrite it into the connection's end
  drop,      // never reaches the receiver
  overflow,  // the connection cannot be followed any more: drop it and cut the connection
};

// Why a segment was dropped, or its connection cut, where that is counted;
// `none` for every other segment. The reasons, their counters and what they
// mean are one list (segment_reasons.inc); the handler counts them
// (tcp_report.hpp).
enum class segment_reason : std::uint8_t {
  none,
#define REASON(name, field) name,
#define BLOCKED(name) name,
#include "packet/tcp/segment_reasons.inc"
};

// What else happened on the way, counted by the handler too; several may
// come with one segment, each at most once.
struct segment_events {
  bool picked_up : 1 = false;          // a connection older than the filter was picked up
  bool syn_data : 1 = false;           // a SYN's data went to the matcher
  bool rewritten : 1 = false;          // bytes that passed before are given back as they passed
  bool reanchored : 1 = false;         // a picked-up stream starts afresh where its receiver stands
  bool taken_up : 1 = false;           // FAIL_OPEN: a stream taken up past a gap
  bool confirm_timed_out : 1 = false;  // a picked-up start taken unconfirmed (its time-out)
  bool rst_ignored : 1 = false;        // a RST its receiver does not act on
  bool rst_not_taken : 1 = false;      // the connection went on after a RST it was thought to take
  bool rst_ended : 1 = false;          // a RST ended a cut connection
  bool endpoints_reused : 1 = false;   // a new connection on the endpoints ended the old one
};

// Where a connection's cut starts: the sender whose data is cut (the one at
// the low endpoint or the high one) and the sequence number it is cut at.
struct cut_point {
  bool sender_is_low = false;
  std::uint32_t seq = 0;
};

// What became of one segment.
struct segment_outcome {
  segment_action action = segment_action::pass;
  bool matched = false;  // new data of the segment reached the matcher
  bool started = false;  // a connection on these endpoints began with this segment
  bool ended = false;    // the connection on these endpoints ended with this segment
  // Part of the segment's data carries bytes that passed before with other
  // values: `rewrite` (in the tracker, valid until its next call) replaces
  // the data from `rewrite_offset` on. Only with `pass`.
  std::span<const std::uint8_t> rewrite;
  std::uint32_t rewrite_offset = 0;
  // The first `unheld` bytes of the data are bytes the filter no longer
  // holds (their receiver acknowledged them, or they came before following
  // began): they leave the segment, which the receiver then reads as no
  // data. With `keep_seq` the sequence number stays where it was (a segment
  // that is all old data, whose receiver answers it with an acknowledgement);
  // otherwise it moves past them. Only with `pass`; `rewrite_offset` counts
  // from the data as it came.
  std::uint32_t unheld = 0;
  bool keep_seq = false;
  // Where the FIN of a cut (`cut`, or `pass` turned into one) stands: the
  // next byte the receiver expects in the segment's direction, also when
  // the segment starts before it (a copy repeating bytes that passed, whose
  // own number the receiver would take for an old FIN) or past it. nullopt
  // for a connection the tracker does not follow: the segment's own number.
  std::optional<std::uint32_t> cut_seq;
  // With overflow: where the cut starts when not at this segment (its
  // connection was cut while another's segment was decided).
  std::optional<cut_point> cut_at;
  segment_reason reason = segment_reason::none;
  segment_events events;
  // The connection that started, ended or was blocked, client first.
  flow_key connection;
  // With rule_matched or matcher_cut: the rule's token (or the matcher's
  // reason), in the caller's payload_record.
  std::string_view blocked_rule;
  // Followed connections that timed out on the way (before this segment's
  // own lines), in the tracker until its next call.
  std::span<const flow_key> timed_out;
};

// The data a segment carries.
using segment_data = std::span<const std::uint8_t>;

// One TCP segment as it goes down the tracker: the parsed packet and its TCP
// layer, its connection and the endpoint that sent it, the header's fields
// read once, its data, the matcher's record and the second it came. The
// handler makes one per segment for one call of tcp_tracker::follow.
struct tcp_segment {
  tcp_segment(Tins::PDU& whole, Tins::TCP& header, segment_data payload, const keyed_segment& keyed,
              payload_record& matched, std::int64_t second)
      : packet(whole),
        tcp(header),
        key(keyed.key),
        from_low(keyed.sender_is_low),
        seq(header.seq()),
        ack(header.ack_seq()),
        flags(header.flags()),
        data(payload),
        length(static_cast<std::uint32_t>(payload.size())),
        record(matched),
        now(second) {}

  // Whether any of the flags in `mask` is set.
  bool has(std::uint16_t mask) const { return (flags & mask) != 0; }

  // The whole packet and its TCP layer; `data` is either the payload of
  // `tcp`'s RawPDU or, when it has none, a view of the received bytes, which
  // reassembly copies what it holds from. Both must stay valid for the call.
  Tins::PDU& packet;
  Tins::TCP& tcp;
  flow_key key;   // its connection (client_is_low false)
  bool from_low;  // sent by the key's low endpoint
  // Sent by the connection's client: set by the tracker once it finds the
  // connection, whose entry says which endpoint that is.
  bool from_client = false;
  std::uint32_t seq;
  std::uint32_t ack;  // meaningful with ACK
  std::uint16_t flags;
  segment_data data;
  std::uint32_t length;    // of `data`
  payload_record& record;  // carries the packet; filled with the data delivered to the matcher
  std::int64_t now;        // the monotonic second
  // The interface it came in on: the queued packet's input device, 0 for
  // one this host sent (OUTPUT) or one read from a capture.
  std::uint32_t indev = 0;
};

class tcp_tracker {
 public:
  struct limits {
    std::size_t max_connections;      // TCP_MAX_CONNECTIONS, half-open ones included
    std::uint32_t max_buffer;         // TCP_MAX_BUFFER: out-of-order bytes per direction
    std::uint32_t half_open_timeout;  // TCP_HALF_OPEN_TIMEOUT, seconds
    std::uint32_t idle_timeout;       // TCP_IDLE_TIMEOUT, seconds
    // TCP_PICKUP_CONFIRM_TIMEOUT, seconds; 0: a picked-up stream waits for
    // its receiver's confirmation as long as the connection lives.
    std::uint32_t pickup_confirm_timeout;
    std::size_t unacked_budget;  // TCP_UNACKED_BUDGET: bytes kept of passed, unacknowledged data
    std::uint32_t rst_settle;    // seconds after a RST without a sign that it was ignored
    bool fail_open;              // FAIL_OPEN=1: the kernel may pass segments uninspected
    // TCP_PICKUP=1 (or fail_open): a connection not followed (its start
    // unseen, or let go) is picked up at its first data; otherwise that
    // data is cut.
    bool pickup;
    // TCP_ENDED_MEMORY: connections let go of without their end seen (a RST
    // settled, an idle time-out) whose receivers' places are remembered for
    // a new connection on their endpoints.
    std::size_t ended_memory;
    // TCP_BIND_INTERFACES (on): each end of a connection is bound to the
    // interface its first segment came in on; a later segment in its name
    // that comes in on another one is dropped.
    bool bind_interfaces;
  };
  static constexpr limits DEFAULT_LIMITS{131072, 8u << 20, 60,    300,  0,   256u << 20,
                                         2,      false,    false, 8192, true};
  // The defaults, overridden by the environment (positive integers only).
  static limits limits_from_env();

  tcp_tracker(matcher& m, queue_counters& counters, limits l = DEFAULT_LIMITS);
  ~tcp_tracker();
  tcp_tracker(const tcp_tracker&) = delete;
  tcp_tracker& operator=(const tcp_tracker&) = delete;

  // Decides one parsed segment (its `from_client` is set on the way).
  segment_outcome follow(tcp_segment& seg);

  // Looks for time-outs now, also when no segment comes (the idle hook):
  // the followed connections that timed out, valid until the next call.
  std::span<const flow_key> tick(std::int64_t now) {
    timed_out_.clear();
    expired_at_ = now;
    expire(now);
    counters_.half_open.set(static_cast<std::int64_t>(table_.half_open()));
    return timed_out_;
  }
  // Stops following the connection `key` (its segment could not be made to
  // agree with what passed, or leaves in a form the receiver reads other
  // than it was matched): it is cut from here on. The caller warns.
  void cut(const flow_key& key);

  // A handover to the next filter (packet/tcp/tracker_handover.cpp): every
  // followed connection whose matcher streams can be carried is added to
  // `out`, least recently seen first; the rest are counted as left behind
  // (the next filter treats them as connections it never saw).
  struct handover_count {
    std::size_t carried = 0;
    std::size_t left = 0;
  };
  // With `part`, the connections are handed to it a part at a time (at most
  // handover::PART_CONNECTIONS, or about PART_BYTES of data and matcher
  // state), which it may take; the last part stays in `out`.
  using part_sink = std::function<void(std::vector<handover::connection_record>& part)>;
  handover_count export_state(handover::queue_state& out, const part_sink& part = {});
  // Takes connections written by export_state into a tracker that follows
  // none yet, matched on with the same rules, a part at a time or all at
  // once; a connection whose matcher streams cannot be opened, or that
  // finds no room, is left out (counted).
  handover_count import_state(const handover::queue_state& in);

  // Connections ended unseen whose receivers' places were forgotten for
  // room (TCP_ENDED_MEMORY) since the last take, each receiver to be sent a
  // RST at the byte it expects: one that still holds the connection drops
  // it, and no forged connection can continue it. Empty with TCP_PICKUP=1,
  // whose connections let go of may be picked up again.
  using forgotten_receivers = std::vector<std::pair<flow_key, old_receivers>>;
  bool has_receivers_to_reset() const noexcept { return !to_reset_.empty(); }
  forgotten_receivers take_receivers_to_reset() { return std::exchange(to_reset_, {}); }

  std::size_t size() const noexcept { return table_.size(); }
  // Bytes held for passed data not yet acknowledged, all connections.
  std::size_t unacked_bytes() const noexcept { return budget_.used(); }
  std::size_t half_open() const noexcept { return table_.half_open(); }

 private:
  using followed = followed_connection;
  using connection = tcp_connection;
  using entry = connection_table::entry;

  segment_outcome on_new(tcp_segment& seg);
  segment_outcome on_half_open(entry* at, tcp_segment& seg);
  segment_outcome on_established(entry* at, tcp_segment& seg);
  // Feeds an established connection's segment to its stream and matches what
  // it delivers. A segment that continues its direction exactly where the
  // stream stands, with nothing held out of order, is matched straight from
  // `data`; every other one goes through the stream's reassembly. Fills in
  // `out`, which may hold events already.
  void follow_data(connection& c, const tcp_segment& seg, segment_outcome& out);
  // A data segment of a connection older than the filter (TCP_PICKUP=1):
  // followed from here, its own direction's start unconfirmed.
  segment_outcome pick_up(tcp_segment& seg);
  // The new data of a followed, uncut connection's segment: matched in place
  // when it continues the stream exactly, else through reassembly; false
  // (the connection cut) when it holds other bytes than data held for the
  // same numbers.
  bool take_data(connection& c, const tcp_segment& seg, segment_outcome& out);
  // False, with its reason in `out`, for a segment in the name of an end
  // of `c` bound to another interface than the one it came in on. An end
  // not bound yet is bound here when `c` is followed; a half-open entry's
  // are bound by the SYN and the SYN-ACK answering it (on_new_syn,
  // on_half_open_synack).
  bool came_where_its_end_does(connection& c, const tcp_segment& seg, segment_outcome& out);
  // A SYN or SYN-ACK of endpoints without an entry: a SYN begins a half-open
  // one; a SYN-ACK alone begins nothing (its SYN, unseen, may have carried data).
  segment_outcome on_new_syn(const tcp_segment& seg);
  // A RST on an established connection: acted on where the receiver would.
  segment_outcome on_reset(entry* at, const tcp_segment& seg);
  // A SYN on an established connection: a new connection on the same
  // endpoints, pending until the server's SYN-ACK answers it
  // (on_reuse_synack), which ends the old one; where the old receivers stand
  // is kept, and data of the new one they would take is cut.
  segment_outcome on_reuse_syn(connection& c, const tcp_segment& seg);
  segment_outcome on_reuse_synack(entry* at, const tcp_segment& seg);
  // A SYN of a half-open connection: sent again, or another attempt.
  segment_outcome on_half_open_syn(entry* at, const tcp_segment& seg);
  // Any other segment before the client's acknowledgement completes the
  // handshake: its data is dropped (with FAIL_OPEN, picked up).
  segment_outcome on_half_open_other(entry* at, tcp_segment& seg);
  // A SYN-ACK of a half-open connection: the server's answer, when it answers the SYN.
  segment_outcome on_half_open_synack(entry* at, const tcp_segment& seg);
  // Where the receivers of a followed connection stand (those past their
  // sender's FIN left out), for a later connection on its endpoints.
  static old_receivers positions(const connection& c);
  // Remembers the receivers of a connection the table lets go of unseen.
  void remember_ended(const flow_key& key, const old_receivers& old);
  // Does the segment acknowledge the SYN of the other end?
  static bool acks_syn(const connection& c, const tcp_segment& seg);
  // The receiver's checks in order (PAWS, acknowledgement, window): false,
  // with its reason in `out`, for a segment the receiver discards.
  bool receiver_takes(followed& f, const tcp_segment& seg, segment_outcome& out);
  // Matches the bytes the receiver reads now; false when a rule blocks them.
  bool match_delivered(connection& c, std::string_view fresh, bool from_client,
                       payload_record& record);
  // With FAIL_OPEN, whether a segment past the next byte expected would
  // make `flow` hold more than its receiver does (`out` says why).
  bool fail_open_held_full(const followed& f, const tcp_end& receiver, const reassembly& flow,
                           const tcp_segment& seg, segment_outcome& out);
  // True, with the connection cut and its reason in `out`, when the flow
  // holds more out of order than its receiver would.
  bool held_too_much(followed& f, const tcp_end& receiver, const reassembly& flow,
                     segment_outcome& out);
  // False, with its reason in `out`, for data of an end whose picked-up
  // start its receiver has not confirmed (unless TCP_PICKUP_CONFIRM_TIMEOUT
  // has passed).
  bool start_confirmed(followed& f, tcp_end& self, std::int64_t now, segment_outcome& out);
  // The receiver of the client's (`client_stream`) or server's stream
  // acknowledges `acked`: a picked-up stream whose start it had not
  // confirmed starts there from now on (true: it starts afresh).
  bool confirm_anchor(followed& f, bool client_stream, std::uint32_t acked);
  // The connection is cut: its matchers and held data go, and none of its
  // data is followed any more.
  void stop_following(followed& f);
  // False for data or a FIN whose acknowledgement the receiver refuses (of
  // data never sent, or too far behind), which it discards; keeps what each
  // end has sent and acknowledged.
  // With FAIL_OPEN, an acknowledgement past what the filter saw in order
  // shows the kernel passed segments uninspected: that stream is taken up
  // where the receiver stands.
  bool acknowledgement_acceptable(followed& f, const tcp_segment& seg, segment_outcome& out);
  // The stream of `from_client`'s data taken up at `seq`.
  void take_up(followed& f, bool from_client, std::uint32_t seq);
  // First copy wins: where `data` carries bytes that passed with other
  // values, `out` says how to make them agree. False when the segment's new
  // bytes cannot be kept (its direction's bound or the budget): it is dropped.
  bool keep_first_copy(followed& f, const tcp_segment& seg, segment_outcome& out);
  // Room for `need` more bytes of `passed` (a direction of `f`) at the
  // budget, taken back from the first in the budget's line, other than `f`:
  // each is cut (cut_for_room) until the room is there. Only for a direction
  // that holds no more than passed_bytes::FLOOR with them; false otherwise,
  // or when no other connection holds bytes.
  bool take_back_room(followed& f, passed_bytes& passed, std::uint32_t need, std::uint32_t bound);
  // Cuts the connection of `victim` for the room its bytes take: they go at
  // once, and its next segment starts the cut where their receiver stands.
  void cut_for_room(passed_bytes& victim);
  // Large rings kept empty are given back after a second of staying empty,
  // or all at once (`now` < 0) when the budget runs short.
  void give_back_rings(std::int64_t now);
  // Matches the data on a SYN as the first bytes of the client's stream;
  // false, told in `out`, when a rule blocks it.
  bool match_syn_data(connection& c, const tcp_segment& seg, segment_outcome& out);

  // A new half-open entry, the client at the low endpoint or the high one.
  entry& add(const flow_key& key, bool client_is_low, std::int64_t now);
  // Starts following `at`, whose segment `seg` is, with streams beginning at
  // the given sequence numbers.
  void establish(entry& at, const tcp_segment& seg, std::uint32_t client_next,
                 std::uint32_t server_next);
  // Lets go of what an entry holds in the matcher (and of its stream): an
  // established entry is half-open or gone after it.
  void release(entry& at);
  // Forgets an entry.
  void remove(entry& at);
  // The table forgets `at` of its own accord: counted, and the closed line
  // of a followed one is due.
  void gone(entry& at, connection_table::removal why);
  void expire(std::int64_t now);

  matcher& matcher_;
  queue_counters& counters_;
  limits limits_;
  unacked_budget budget_;  // before the table: its entries' rings give back to it
  connection_table table_;
  ended_connections ended_;            // connections let go of unseen, until reused
  std::vector<std::uint8_t> rewrite_;  // the bytes of the last segment's rewrite
  // The bytes a segment brought in order with held ones, until matched;
  // kept for its capacity.
  reassembly::bytes delivered_;
  // Rings of passed bytes kept empty, oldest first: the connection and the
  // end (the client's or the server's), and the second it emptied.
  struct kept_ring {
    flow_key key;
    bool client_end;
    std::int64_t since;
  };
  std::deque<kept_ring> kept_rings_;
  std::int64_t expired_at_ = -1;     // the second of the last look for time-outs
  std::vector<flow_key> timed_out_;  // followed connections ended by time-outs this call
  forgotten_receivers to_reset_;     // see take_receivers_to_reset
};

}  // namespace nfq
