// SPDX-License-Identifier: GPL-2.0-or-later
// One queue's state as a running filter hands it to the next one (a restart
// or an upgrade without a gap): the TCP connections it follows, with both
// ends, the bytes that passed unacknowledged, what each stream holds out of
// order and the compressed state of their stream matchers, and the cut
// table, and the connections whose handshake is under way. Held IP
// fragments are not carried (the old filter drops them before it hands
// over: their packet ids belong to its queues; their senders send again).
//
// The form is binary, little-endian, versioned and length-checked: the
// whole state opens with a header (magic, format version, its length, build,
// rules, queue count); the queues' parts follow in frames, each with its
// queue's index, whether it is that queue's last, its length and a checksum.
// A queue writes its connections a few thousand at a time, so that the next
// filter takes them in while the old one still writes; its last frame holds
// the rest (cut table, ended connections, counters). Reading checks every
// length and count against the bytes left and against the receiving
// filter's own limits, and throws handover_error with what was wrong; the
// receiver keeps nothing it took unless the whole state was read.
//
//   queue_state s; handler.export_state(s, part);      // the old filter's worker
//   write_frame(out, index, last, encode(s));
//   frame f = read_frame(in, most);                     // the new filter
//   handler.import_state(decode(f.body, receiving_limits));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "matching/flow_key.hpp"
#include "matching/matcher.hpp"
#include "packet/tcp/handshake.hpp"
#include "packet/tcp/ingress.hpp"
#include "packet/tcp/old_receivers.hpp"

namespace nfq {

// A state this build cannot take; the text says why.
class handover_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace handover {

inline constexpr std::uint32_t FORMAT_VERSION = 4;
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
  // Its handshake not yet complete: no ends, flows or streams but the
  // SYN's data's (syn_data_open).
  bool half_open = false, syn_data_open = false;
  bool client_is_low = false, roles_known = false, cut = false, sent_known = false;
  bool reuse_pending = false, reuse_from_low = false, reset_pending = false;
  std::int64_t last_seen = 0, reset_at = 0, picked_up_at = 0;
  handshake hs;
  syn_fields reuse;
  old_receivers old;
  ingress in;            // the interfaces its endpoints' segments come in on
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
  std::vector<matcher::rule_count> rule_counts;  // the rule set is the same on both sides
};

// A queue's connections go in frames of at most this many, or of about
// this many bytes of data and matcher state, whichever comes first.
inline constexpr std::size_t PART_CONNECTIONS = 2048;
inline constexpr std::size_t PART_BYTES = 4U << 20;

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

// A frame's body, and back; decode throws handover_error.
std::string encode(const queue_state& s);
queue_state decode(std::string_view body, const limits& l);

// What the whole state opens with.
struct header {
  std::string build;  // the filter's version and its Hyperscan's
  std::string rules;  // the rule set followed, as rules_identity gives it
  std::uint32_t queues = 0;
};
void write_header(std::string& out, const header& h);
// The header's first bytes (magic, format version, length) say how long it is.
inline constexpr std::size_t HEADER_START = 8 + 4 + 4;
// The whole header's size, from its first HEADER_START bytes (fewer: the
// state was cut short); throws handover_error for another magic or format
// version.
std::size_t header_size(std::string_view start);
// Reads the header off the front of `in`; throws handover_error.
header read_header(std::string_view& in);

// A frame: a queue's part, or its last.
inline constexpr std::size_t FRAME_HEAD = 4 + 1 + 8;  // index, last, length
inline constexpr std::size_t FRAME_TAIL = 8;          // the body's checksum
struct frame {
  std::uint32_t index = 0;
  bool last = false;
  std::string_view body;
};
void write_frame(std::string& out, std::uint32_t index, bool last, std::string_view body);
// A frame's head: its body is `length` bytes, then its checksum; a length
// beyond `most` is refused.
struct frame_head {
  std::uint32_t index = 0;
  bool last = false;
  std::uint64_t length = 0;
};
frame_head read_frame_head(std::string_view head, std::uint64_t most);
// The body of a frame from its body and checksum (FRAME_TAIL bytes), checked.
std::string_view check_frame(std::string_view body_and_checksum, std::uint32_t index);
// Both, off the front of a whole state in memory.
frame read_frame(std::string_view& in, std::uint64_t most);
// The longest frame a filter with these limits takes: a part of
// PART_CONNECTIONS connections, or one connection holding all it may.
std::uint64_t most_frame(const limits& l) noexcept;

// Reads a whole state from `fd` (to its end) within `timeout`: its header,
// which `check` may refuse by throwing, then each frame's part, decoded
// and handed to `take` with its queue's index as it comes, until every
// queue (as many as the header says) has sent its last. Throws
// handover_error for anything else; `take` may then have been given parts.
void read_state(int fd, std::chrono::milliseconds timeout, const limits& l,
                const std::function<void(const header&)>& check,
                const std::function<void(std::uint32_t, const queue_state&)>& take);

// 64 bits over the bytes, four lanes of 8-byte words: a body changed on the
// way is refused, never expanded (the channel is the two filters' own; this
// is against accidents, not an adversary).
std::uint64_t checksum(std::string_view bytes) noexcept;

}  // namespace handover
}  // namespace nfq
