// SPDX-License-Identifier: GPL-2.0-or-later
// IP fragments held until their datagram is whole, as a receiver reassembles
// them: IPv4 (RFC 791) and IPv6 (RFC 8200 section 4.5).
//
// Every fragment a queue receives is copied here and its verdict held. When
// the datagram is complete the table hands back the reassembled packet and
// the packet ids of all its fragments, for the caller to inspect the packet
// and give every fragment its verdict. The table fails closed: a datagram
// whose fragments overlap (RFC 5722; the same for IPv4, where Linux would
// keep the first copy of a range and so read what we might not), that would
// be longer than 65,535 bytes, that holds a fragment the kernel copied only
// in part, or that is otherwise malformed, is given up whole and its
// fragments are to be dropped; so is one still incomplete after the
// time-out, and, when the fragments held would exceed the byte bound, the
// oldest datagrams first. A fragment that repeats bytes already held
// exactly is a harmless duplicate: it is held and released with the rest.
// Once a datagram is released its identity is remembered until it would
// have timed out, and any later fragment of it is dropped: a receiver that
// lost one of the released fragments after the filter (a hop limit run out,
// a header a router refuses) still holds the others, and must not complete
// them with other bytes. Each such record counts RELEASED_COST bytes, and at
// the byte bound these records are forgotten first, oldest first.
//
// One table per queue, used only by that queue's worker thread.
//
//   fragment_table table(fragment_table::limits_from_env(), counters);
//   switch (table.add(packet, now)) {
//     case fragment_table::outcome::complete: inspect(table.datagram()); release(table.released());
//     break;
//     ...
//   }
//   for (const held_fragment& f : table.dropped()) drop(f);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <span>
#include <unordered_map>
#include <vector>

#include "control/counters.hpp"
#include "packet/ground/queued_packet.hpp"

namespace nfq {

// A fragment whose verdict is held: what its verdict must name.
struct held_fragment {
  std::uint16_t queue;
  std::uint32_t id;
};

class fragment_table {
 public:
  struct limits {
    std::size_t max_bytes;          // FRAG_MAX_BYTES: copied bytes of all held fragments
    std::uint32_t timeout_seconds;  // FRAG_TIMEOUT: from a datagram's first fragment on
  };
  // Linux's own defaults for the same bounds (ipfrag_high_thresh, ipfrag_time).
  static constexpr limits DEFAULT_LIMITS{4u << 20, 30};
  // What a released datagram's record counts against FRAG_MAX_BYTES.
  static constexpr std::size_t RELEASED_COST = 256;
  // The defaults, overridden by the environment (positive integers only).
  static limits limits_from_env();

  enum class outcome {
    not_fragment,  // not an IP fragment: decide on it as it is
    held,          // held until its datagram is complete
    complete,      // datagram() and released() are set
    dropped,       // this fragment is to be dropped (it is in dropped())
  };

  fragment_table(limits l, queue_counters& counters);
  fragment_table(const fragment_table&) = delete;
  fragment_table& operator=(const fragment_table&) = delete;

  // True when the bytes are an IPv4 or IPv6 fragment (an IPv6 packet with a
  // fragment header, atomic fragments included).
  static bool is_fragment(const std::uint8_t* bytes, std::uint32_t length);

  // Takes one queued packet; `now` in seconds on the monotonic clock. Any
  // outcome may also have given up other datagrams (the byte bound): their
  // fragments are in dropped() until the next call.
  outcome add(const queued_packet& packet, std::int64_t now);
  // Gives up the datagrams whose time is up; their fragments are in dropped().
  void expire(std::int64_t now);

  // After `complete`: the reassembled packet, without fragment fields or
  // fragment header, and its fragments, the first (offset 0) first.
  std::span<const std::uint8_t> datagram() const { return assembled_; }
  std::span<const held_fragment> released() const { return released_; }
  // Fragments given up by the last call, to be dropped.
  std::span<const held_fragment> dropped() const { return dropped_; }

  // Datagrams waiting for fragments (released ones not included).
  std::size_t pending() const { return index_.size() - released_count_; }
  std::size_t bytes_held() const { return bytes_held_; }

 private:
  struct key {
    std::array<std::uint8_t, 16> src{};
    std::array<std::uint8_t, 16> dst{};
    std::uint32_t id = 0;
    std::uint8_t protocol = 0;  // IPv4 only: part of the datagram's identity there
    bool ipv6 = false;
    bool operator==(const key&) const = default;
  };
  struct key_hash {
    std::size_t operator()(const key& k) const noexcept;
  };
  // One fragment as read from its bytes.
  struct parsed {
    key k;
    std::uint32_t offset;         // of its data in the fragmentable part
    std::uint32_t header_length;  // bytes before its data
    std::uint32_t data_length;
    bool more;                     // more fragments follow
    std::uint32_t next_header_at;  // IPv6: the byte naming the fragment header
    std::uint8_t next_header;      // IPv6: the fragment header's next header
  };
  struct piece {
    std::uint32_t offset;
    std::vector<std::uint8_t> data;
    std::uint32_t end() const { return offset + static_cast<std::uint32_t>(data.size()); }
  };
  struct datagram_state {
    key k;
    std::int64_t expires;
    std::vector<held_fragment> fragments;  // arrival order
    std::size_t first = SIZE_MAX;          // index in `fragments` of the offset-0 fragment
    std::vector<std::uint8_t> head;        // the offset-0 fragment's headers
    std::uint32_t next_header_at = 0;
    std::uint8_t next_header = 0;
    std::vector<piece> pieces;  // sorted by offset, never overlapping
    std::uint32_t total = 0;    // data length, once the last fragment came
    bool last_seen = false;
    std::size_t bytes = 0;  // copied bytes of the fragments held
    // Reassembled and released: kept, without its bytes, until it would
    // have timed out, so that no later fragment of it passes (see add).
    bool released = false;
  };
  using order = std::list<datagram_state>;

  enum class placed { stored, duplicate, overlap, malformed };
  // Reads the fragment's fields; its data may lie past the `length` bytes
  // copied, up to `full_length`.
  static bool parse(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t full_length,
                    parsed& out);
  static placed place(datagram_state& d, const parsed& p, const std::uint8_t* data);
  static bool whole(const datagram_state& d);
  void assemble(const datagram_state& d);
  // Moves the datagram's fragments to dropped() and forgets it.
  void give_up(order::iterator d);
  // Gives up the oldest datagrams other than `keep` until `length` more bytes fit.
  void make_room(std::size_t length, order::iterator keep);
  // An IPv6 atomic fragment (offset 0, no more to come): released at once.
  outcome release_atomic(const queued_packet& packet, const parsed& p);
  // The datagram `p` belongs to (`found` in the index, or a new one), with
  // room made for `length` more bytes; null when even alone it would not fit
  // (it is given up then).
  datagram_state* datagram_with_room(const parsed& p, std::uint32_t length, std::int64_t now);
  // Releases a datagram whose fragments are all held: its bytes go, its
  // identity stays until it would have timed out.
  outcome release(order::iterator d);

  limits limits_;
  queue_counters& counters_;
  order oldest_first_;           // datagrams held, by their first fragment's time
  order released_oldest_first_;  // released datagrams' identities, as they completed
  std::unordered_map<key, order::iterator, key_hash> index_;
  std::size_t bytes_held_ = 0;
  std::size_t released_bytes_ = 0;  // RELEASED_COST per released datagram kept
  std::size_t released_count_ = 0;
  std::vector<std::uint8_t> assembled_;
  std::vector<held_fragment> released_;
  std::vector<held_fragment> dropped_;
};

}  // namespace nfq
