// SPDX-License-Identifier: GPL-2.0-or-later
// One queue's state as a running filter hands it to the next one (a restart
// or an upgrade without a gap): the TCP connections it follows, with both
// ends, the bytes that passed unacknowledged, what each stream holds out of
// order and the compressed state of their stream matchers, and the cut
// table. Half-open connections are not carried (their client retries the
// handshake), nor held IP fragments (the old filter drops them before it
// hands over: their packet ids belong to its queues).
//
// The form is binary, little-endian, versioned and length-checked: the
// whole state opens with a header (magic, format version, build, rules,
// queue count); each queue's body follows, framed with its index, length and
// a checksum. Reading checks every length and count against the bytes left
// and against the receiving filter's own limits, and throws handover_error
// with what was wrong; nothing read is used before a whole queue has been read.
//
//   queue_state s; tracker.export_state(s); cuts.export_state(s.cuts);   // the old filter's worker
//   std::string body = encode(s);
//   queue_state back = decode(body, receiving_limits);                   // the new filter
//   tracker.import_state(back);
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "matching/flow_key.hpp"
#include "packet/tcp/handshake.hpp"
#include "packet/tcp/old_receivers.hpp"

namespace nfq {

// A state this build cannot take; the text says why.
class handover_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace handover {

inline constexpr std::uint32_t FORMAT_VERSION = 3;
inline constexpr std::string_view MAGIC = "NFQSTATE";
// A compressed stream matcher is a few hundred bytes with a thousand rules;
// anything far beyond is no state of ours.
inline constexpr std::uint32_t MAX_STREAM_STATE = 1U << 20;
inline constexpr std::uint32_t MAX_TEXT = 64U << 20;  // the rules line, the build

// One end of a connection, as tcp_end keeps it, with its passed bytes.
struct end_record {
  std::uint32_t window = 0;
  std::uint8_t shift = 0;
  bool fin_seen = false, fin_done = false;
  std::uint32_t fin_at = 0;
  std::uint8_t ts = 0;  // tcp_end's `timestamps`
  std::uint32_t ts_recent = 0, sent_end = 0, acked = 0, window_edge = 0;
  bool edge_known = false, unconfirmed = false;
  std::string copy;
  std::uint32_t copy_at = 0;
  std::uint32_t passed_begin =
      0;  // the first byte held; passed_begin + size of `passed` is its end
  std::string passed;
};

// One direction's reassembly: the next byte expected and what is held past it.
struct flow_record {
  std::uint32_t next = 0;
  std::uint8_t state = 0;  // reassembly::state (libtins' Flow::State before)
  std::vector<std::pair<std::uint32_t, std::string>> chunks;
};

// A stream matcher of the connection: for its key (0) or the key with the
// roles swapped (1), in one direction, compressed.
struct stream_record {
  std::uint8_t which = 0;
  std::uint8_t direction = 0;
  std::string state;
};

struct connection_record {
  flow_key endpoints;  // the table's key (client_is_low false)
  bool client_is_low = false, roles_known = false, cut = false, sent_known = false;
  bool reuse_pending = false, reuse_from_low = false, reset_pending = false;
  std::int64_t last_seen = 0, reset_at = 0, picked_up_at = 0;
  handshake hs;
  syn_fields reuse;
  old_receivers old;
  end_record ends[2];    // the client's, then the server's
  flow_record flows[2];  // the client's data, then the server's
  std::vector<stream_record> streams;
};

struct cut_record {
  flow_key key;
  bool sender_is_low = false;
  std::uint32_t seq = 0;      // the cut segment's
  std::uint32_t fin_seq = 0;  // the FIN's sent in its place
  std::int64_t expires = 0;
};

// Where the receivers of a connection the filter let go of unseen may still
// stand (old_receivers.hpp), for the endpoints' next handshake.
struct ended_record {
  flow_key key;
  old_receivers old;
};

// One of the queue's counters, by the name it travels under.
struct counter_record {
  std::string name;
  std::uint64_t value = 0;
};

struct queue_state {
  std::vector<connection_record> connections;
  std::vector<cut_record> cuts;
  std::vector<ended_record> ended;  // oldest first
  std::vector<counter_record> counters;
};

// What a receiving filter takes at most: its own limits.
struct limits {
  std::size_t max_connections;  // TCP_MAX_CONNECTIONS
  std::uint32_t max_buffer;     // TCP_MAX_BUFFER
  std::size_t max_cuts;         // CUT_TABLE_SIZE
  std::size_t max_ended;        // TCP_ENDED_MEMORY
};

// Throws handover_error unless a state written by `theirs` ("nfqfilter
// <version> hyperscan <version>") can be read by `ours`: the filter's own
// version may differ (an upgrade hands over; the format version says what
// the state means), Hyperscan's may not (its streams hold only for
// databases it compiled).
void check_build(const std::string& theirs, const std::string& ours);

// One queue's body, and back; decode throws handover_error.
std::string encode(const queue_state& s);
queue_state decode(std::string_view body, const limits& l);

// What the whole state opens with.
struct header {
  std::string build;  // the filter's version and its Hyperscan's
  std::string rules;  // the rule set followed, as rules_identity gives it
  std::uint32_t queues = 0;
};
void write_header(std::string& out, const header& h);
// Throws handover_error for another magic or format version.
header read_header(std::string_view& in);
// A queue's body framed: its index, length and checksum.
void write_queue(std::string& out, std::uint32_t index, std::string_view body);
// The body of queue `index`, checked; throws handover_error.
std::string_view read_queue(std::string_view& in, std::uint32_t index);

// FNV-1a, 64 bits: a body changed on the way is refused, never expanded.
std::uint64_t checksum(std::string_view bytes) noexcept;

}  // namespace handover
}  // namespace nfq
