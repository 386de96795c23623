// SPDX-License-Identifier: GPL-2.0-or-later
// What the filter knows of one end of a followed TCP connection, as the
// sender of its data: the window it advertised, its timestamps, what it sent
// and acknowledged, its FIN, and the bytes of its that passed. A connection
// keeps two, the client's and the server's (the kernel's `seen[2]`), and the
// receiver's checks (receiver_checks.hpp) work on the sender's and the
// receiver's records. Owned by the tracker of one queue's worker.
//
//   tcp_end& sender = f.ends[from_client ? 0 : 1];  // indexed once per segment
//   if (!timestamp_fresh(sender, tcp, next, length)) drop();
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "packet/tcp/passed_bytes.hpp"

namespace nfq {

constexpr std::uint8_t NO_SCALE = 0xff;  // no window scale option offered

// Whether the receiver checks this end's timestamps (PAWS): `off` when the
// handshake did not agree on them, `on` when it did; `learning` for a
// connection picked up midstream, until its first timestamp is seen.
enum class timestamps : std::uint8_t { off, learning, on };

struct tcp_end {
  explicit tcp_end(unacked_budget& budget, followed_connection* owner = nullptr)
      : passed(budget, owner) {}

  // The data the pick-up passed unconfirmed, at `copy_at`: kept until its
  // receiver acknowledges past it, so that no other bytes for it pass.
  std::span<const std::uint8_t> copy() const noexcept { return {copy_bytes_.get(), copy_size_}; }
  void keep_copy(std::span<const std::uint8_t> data) {
    copy_bytes_.reset(data.empty() ? nullptr : new std::uint8_t[data.size()]);
    if (!data.empty()) std::memcpy(copy_bytes_.get(), data.data(), data.size());
    copy_size_ = static_cast<std::uint32_t>(data.size());
  }
  void drop_copy() noexcept {
    copy_bytes_.reset();
    copy_size_ = 0;
  }

  // (Four-byte fields first, then the eight-byte ones, the one-byte ones in
  // the padding at the end of `passed`: 80 bytes in all.)
  std::uint32_t window = 0;  // the largest window it advertised, scaled
  std::uint32_t fin_at = 0;  // sequence number of its FIN
  // Its receiver's PAWS state: the newest timestamp the receiver took from it.
  std::uint32_t ts_recent = 0;
  // What it has sent (the end of its furthest segment seen) and acknowledged
  // (the furthest acknowledgement seen), for the receivers' checks.
  std::uint32_t sent_end = 0;
  std::uint32_t acked = 0;
  // The right edge of its receive window, as it last advertised it (its
  // acknowledgement plus its scaled window), once known.
  std::uint32_t window_edge = 0;
  std::uint32_t copy_at = 0;

 private:
  std::uint32_t copy_size_ = 0;
  std::unique_ptr<std::uint8_t[]> copy_bytes_;  // only while there is a copy

 public:
  // What passed of its data and its receiver has not acknowledged.
  [[no_unique_address]] passed_bytes passed;

  std::uint8_t shift = NO_SCALE;  // NO_SCALE: unknown, `window` is the cap
  bool fin_seen = false;
  bool fin_done = false;  // the data before its FIN is complete
  timestamps ts = timestamps::learning;
  bool edge_known = false;
  // Picked up midstream: its stream starts where its first data seen
  // starts, which its receiver has not confirmed; until the receiver's
  // acknowledgement does, no more of its data passes.
  bool unconfirmed = false;
};

}  // namespace nfq
