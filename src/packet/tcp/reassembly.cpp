// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/tcp/reassembly.hpp"

#include <tins/tcp.h>

#include "packet/tcp/sequence_number.hpp"

namespace nfq {

void reassembly::take(std::uint32_t seq, std::span<const std::uint8_t> data, std::uint16_t flags,
                      bytes& delivered) {
  if ((flags & Tins::TCP::FIN) != 0) {
    state_ = state::fin;
  } else if ((flags & Tins::TCP::RST) != 0) {
    state_ = state::rst;
  }
  if (ignoring_) return;
  const auto length = static_cast<std::uint32_t>(data.size());
  if (before(seq32(seq) + length, next_)) return;  // all of it came before
  if (before(seq, next_)) {
    data = data.subspan(next_ - seq);
    seq = next_;
  }
  if (seq != next_) {
    hold(seq, bytes(data.begin(), data.end()));
    return;
  }
  // No chunk is ever held at next(): it would have been taken when next()
  // reached it.
  const std::uint32_t from = next_;
  delivered.insert(delivered.end(), data.begin(), data.end());
  next_ += static_cast<std::uint32_t>(data.size());
  if (!held_) return;
  // The chunks from the old next byte on, in the order of their numbers
  // (wrapping at 2^32), as far as the next byte now reaches.
  chunk_map& chunks = held_->chunks;
  auto at = chunks.lower_bound(from);
  if (at == chunks.end()) at = chunks.begin();
  while (at != chunks.end() && !after(at->first, next_)) {
    if (at->first == next_) {
      delivered.insert(delivered.end(), at->second.begin(), at->second.end());
      next_ += static_cast<std::uint32_t>(at->second.size());
    } else if (after(seq32(at->first) + static_cast<std::uint32_t>(at->second.size()), next_)) {
      // Partly passed: its rest is held from the next byte on.
      bytes rest(at->second.begin() + (next_ - at->first), at->second.end());
      hold(next_, std::move(rest));
    }
    at = erase(at);
  }
  if (chunks.empty()) held_.reset();
}

void reassembly::advance(std::uint32_t seq) {
  if (!after(seq, next_)) return;
  next_ = seq;
  if (!held_) return;
  chunk_map& chunks = held_->chunks;
  for (auto at = chunks.begin(); at != chunks.end();) {
    if (after(at->first, seq)) {
      ++at;
    } else {
      held_->bytes -= static_cast<std::uint32_t>(at->second.size());
      at = chunks.erase(at);
    }
  }
  if (chunks.empty()) held_.reset();
}

void reassembly::restart(std::uint32_t seq) noexcept {
  held_.reset();
  next_ = seq;
  state_ = state::none;
  ignoring_ = false;
}

void reassembly::hold(std::uint32_t seq, bytes&& data) {
  if (!held_) held_ = std::make_unique<held_chunks_>();
  const auto [at, added] = held_->chunks.try_emplace(seq);
  if (!added && at->second.size() >= data.size()) return;
  held_->bytes += static_cast<std::uint32_t>(data.size() - at->second.size());
  at->second = std::move(data);
}

reassembly::chunk_map::iterator reassembly::erase(chunk_map::iterator at) {
  held_->bytes -= static_cast<std::uint32_t>(at->second.size());
  at = held_->chunks.erase(at);
  return at == held_->chunks.end() ? held_->chunks.begin() : at;
}

}  // namespace nfq
