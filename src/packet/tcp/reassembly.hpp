// SPDX-License-Identifier: GPL-2.0-or-later
// One direction's reassembly of a followed TCP connection: the next byte
// its receiver expects, and the chunks held past it until the bytes between
// arrive. A connection keeps two (the client's data and the server's), so
// the reassembly is small: 16 bytes, and the map of held chunks exists only
// while data is held out of order. The bytes that come in order are
// appended to a buffer the caller owns (one per tracker: it is emptied after
// each segment's matching). Owned by the tracker of one queue's worker.
//
//   reassembly r(isn + 1);
//   r.take(seq, data, delivered);       // in order: appended to `delivered`
//   if (r.held_bytes() > limit) cut();  // out of order, held
//   r.advance(ack);                     // the receiver took bytes the filter missed
//
// Chunks are keyed by their first sequence number. A chunk for a number
// already held replaces the one there only when it is longer (the bytes
// both cover must agree: the caller checks that first). Data from before
// the next byte is trimmed away; chunks the next byte overtakes are
// trimmed or dropped as it passes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <vector>

namespace nfq {

class reassembly {
 public:
  using bytes = std::vector<std::uint8_t>;
  using chunk_map = std::map<std::uint32_t, bytes>;  // by first sequence number
  // The last control flag of data taken out of order, as a handover carries
  // it (the numbers of libtins' Flow::State, which earlier filters wrote:
  // 1 and 2 never came up there, and are kept as they come).
  enum class state : std::uint8_t { none = 0, fin = 3, rst = 4 };

  explicit reassembly(std::uint32_t next = 0) noexcept : next_(next) {}

  // The sequence number of the next byte expected.
  std::uint32_t next() const noexcept { return next_; }
  // Takes a segment's `data` at `seq` with its TCP `flags`: the bytes now in
  // order (its own and held ones it joins) are appended to `delivered`, the
  // rest is held. Nothing is taken once ignoring().
  void take(std::uint32_t seq, std::span<const std::uint8_t> data, std::uint16_t flags,
            bytes& delivered);
  // The receiver stands at `seq`, past next(): it is the next byte, and the
  // chunks held from before or at it go.
  void advance(std::uint32_t seq);
  // Starts afresh at `seq`: nothing held, taking data again, no state.
  void restart(std::uint32_t seq) noexcept;

  // The chunks held, or null when none is.
  const chunk_map* held() const noexcept { return held_ ? &held_->chunks : nullptr; }
  std::size_t held_chunks() const noexcept { return held_ ? held_->chunks.size() : 0; }
  std::uint32_t held_bytes() const noexcept { return held_ ? held_->bytes : 0; }
  void drop_held() noexcept { held_.reset(); }

  // From now on no data is taken (the connection is cut).
  void ignore() noexcept { ignoring_ = true; }
  bool ignoring() const noexcept { return ignoring_; }
  reassembly::state last_state() const noexcept { return state_; }
  void last_state(reassembly::state s) noexcept { state_ = s; }

 private:
  struct held_chunks_ {
    chunk_map chunks;
    std::uint32_t bytes = 0;  // of all chunks
  };
  // Holds `data` at `seq`, unless a chunk as long is held there.
  void hold(std::uint32_t seq, bytes&& data);
  chunk_map::iterator erase(chunk_map::iterator at);

  std::unique_ptr<held_chunks_> held_;
  std::uint32_t next_;
  state state_ = state::none;
  bool ignoring_ = false;
};

}  // namespace nfq
