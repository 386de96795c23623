// SPDX-License-Identifier: GPL-2.0-or-later
// The bytes of one direction of a TCP connection that passed the filter and
// that their receiver has not acknowledged yet: the first copy of each byte,
// which every later copy must agree with.
//
// A packet the filter passes may still never reach the receiver (its TTL
// runs out behind the filter, a hop or the receiver discards it for an
// option or a header the filter cannot judge). The receiver then takes the
// next copy of those bytes, which the filter would take for a plain
// retransmission. So the filter keeps what passed until the receiver
// acknowledges it, and a later copy carrying other bytes over that range is
// rewritten to the bytes that passed (packet_handler fixes the checksum).
// A copy that agrees costs one comparison.
//
// The bytes live in a ring that grows by doubling, bounded per direction by
// the caller and across a queue's connections by an `unacked_budget`; the
// ring's own bookkeeping and the direction's place in the budget's line sit
// in front of its bytes, so that a direction holding nothing (most of them,
// most of the time) costs 40 bytes. A
// direction whose bytes are all acknowledged gives a small ring back at once;
// a large one (a bulk transfer, whose receiver often catches up for a moment)
// is kept for the caller to give back once it stayed empty a while, so that
// it is not allocated and faulted in again per segment. Used only by its
// queue's worker.
//
// The budget keeps the directions that hold bytes in a line, by when each
// last took its turn: on holding its first byte, and again each time its
// receiver has acknowledged every byte it held at its last turn. A receiver
// that keeps up takes a turn every round trip; one that acknowledges
// nothing, or a byte at a time, keeps its place, so the first in line has
// waited longest for its receiver. The caller takes room back from there.
//
//   unacked_budget budget(256 << 20);
//   passed_bytes passed(budget);
//   passed.start(isn + 1);
//   if (!passed.reserve(n, bound)) drop();        // fail closed: nothing passes unkept
//   passed.append(bytes);                          // what passed, in order
//   if (auto o = passed.differs(seq, data)) passed.copy(seq + o->offset, out, o->length);
//   if (passed.acknowledge(ack)) later(passed);    // the receiver has them
//   passed.release_if_empty();                     // later: an empty ring kept goes
//   for (passed_bytes* p = budget.oldest(); p; p = p->younger()) ...  // the line
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace nfq {

struct followed_connection;  // the tracker's connection: a passed_bytes's owner
class passed_bytes;

// Bytes of rings a queue may hold for all its connections (TCP_UNACKED_BUDGET).
class unacked_budget {
 public:
  explicit unacked_budget(std::size_t limit) noexcept : limit_(limit) {}
  unacked_budget(const unacked_budget&) = delete;
  unacked_budget& operator=(const unacked_budget&) = delete;

  // False, taking nothing, when `n` more bytes would pass the limit.
  bool take(std::size_t n) noexcept {
    if (n > limit_ - used_) return false;
    used_ += n;
    return true;
  }
  void give(std::size_t n) noexcept { used_ -= n; }
  std::size_t used() const noexcept { return used_; }
  std::size_t limit() const noexcept { return limit_; }
  // The first in the line of directions holding bytes (null: none hold any).
  passed_bytes* oldest() const noexcept { return oldest_; }

 private:
  friend class passed_bytes;  // it joins and leaves the line
  std::size_t limit_;
  std::size_t used_ = 0;
  passed_bytes* oldest_ = nullptr;
  passed_bytes* youngest_ = nullptr;
};

class passed_bytes {
 public:
  // Where a segment's data holds other bytes than the ones that passed: the
  // whole part of it that overlaps them, as offset into the data and length.
  struct overlap {
    std::uint32_t offset;
    std::uint32_t length;
  };

  // A direction holding no more than this, with a segment's new bytes, is
  // always given room for them: the caller takes it back from the line.
  static constexpr std::uint32_t FLOOR = 64 * 1024;

  explicit passed_bytes(unacked_budget& budget, followed_connection* owner = nullptr) noexcept
      : budget_(&budget), owner_(owner) {}
  ~passed_bytes() { release(); }
  passed_bytes(const passed_bytes&) = delete;
  passed_bytes& operator=(const passed_bytes&) = delete;

  // Holds nothing; the next byte to pass is at `next`.
  void start(std::uint32_t next) noexcept {
    release();
    end_ = next;
  }
  // The sequence number after the last byte that passed.
  std::uint32_t end() const noexcept { return end_; }
  // The sequence number of the first byte held.
  std::uint32_t begin() const noexcept { return end_ - size_; }
  std::uint32_t size() const noexcept { return size_; }
  std::size_t capacity() const noexcept { return ring_ ? ring_->capacity : 0; }

  // Whether `bound` allows `n` more bytes. With nothing held, `n` may
  // exceed it (never the budget).
  bool allows(std::uint32_t n, std::uint32_t bound) const noexcept;
  // Room for `n` more bytes, holding no more than `bound` in all; false when
  // that is more than `bound` allows or the budget cannot give the room.
  bool reserve(std::uint32_t n, std::uint32_t bound);
  // Appends bytes that passed at end(), in the room reserve() made; false,
  // appending nothing, when there is not enough.
  bool append(std::span<const std::uint8_t> data);
  // The receiver acknowledged up to `ack`: the bytes before it go. An
  // acknowledgement past end() takes everything; a small ring is then given
  // back, and true says a large one was kept empty (for release_if_empty()).
  bool acknowledge(std::uint32_t ack) noexcept;
  // Gives back a ring that holds nothing.
  void release_if_empty() noexcept {
    if (size_ == 0) start(end_);
  }
  // Whether the caller has the kept ring on its list to give back.
  bool listed() const noexcept { return listed_; }
  void listed(bool on) noexcept { listed_ = on; }
  // The connection it belongs to, as its maker named it.
  followed_connection* owner() const noexcept { return owner_; }
  // The next in the budget's line, which took its turn later (null: the last).
  passed_bytes* younger() const noexcept { return ring_ ? ring_->younger : nullptr; }

  // The overlap of `data`, at sequence number `seq`, with the bytes held,
  // when any byte in it differs from them; nullopt when all agree.
  std::optional<overlap> differs(std::uint32_t seq, std::span<const std::uint8_t> data) const;
  // Copies the `n` held bytes from sequence number `seq` on to `out`.
  void copy(std::uint32_t seq, std::uint8_t* out, std::uint32_t n) const;

 private:
  void release() noexcept;
  // Joins the budget's line at its end (again), or leaves it.
  void take_turn() noexcept;
  void leave_line() noexcept;
  // Calls `visit(ring_part, length)` for the held bytes from `from` (an offset
  // past begin()), `n` of them, in at most two runs of the ring.
  template <typename Visit>
  bool runs(std::uint32_t from, std::uint32_t n, Visit visit) const;

  // A ring: this header, then `capacity` bytes, in one allocation.
  struct ring {
    // Its place in the budget's line, while it holds bytes; end() at its last turn.
    passed_bytes* older = nullptr;
    passed_bytes* younger = nullptr;
    std::uint32_t turn_end = 0;
    bool in_line = false;
    std::uint32_t capacity = 0;  // a power of two
    std::uint32_t head = 0;      // ring index of begin()
    std::uint8_t* bytes() noexcept { return reinterpret_cast<std::uint8_t*>(this + 1); }
    const std::uint8_t* bytes() const noexcept {
      return reinterpret_cast<const std::uint8_t*>(this + 1);
    }
  };
  struct free_ring {
    void operator()(ring* r) const noexcept;
  };

  unacked_budget* budget_;
  followed_connection* owner_;
  std::unique_ptr<ring, free_ring> ring_;  // null while it holds none
  std::uint32_t size_ = 0;
  std::uint32_t end_ = 0;
  bool listed_ = false;
};

}  // namespace nfq
