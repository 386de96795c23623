// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/ip/ip_reassembly.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "control/contract.hpp"
#include "control/output.hpp"
#include "control/settings.hpp"
#include "packet/ip/ip_header.hpp"
#include "packet/ground/wire_bytes.hpp"

namespace nfq {

namespace {

using wire::load16;
using wire::store16;

constexpr std::uint32_t IP_MAX_LENGTH = 0xffff;

// Where the IPv6 fragment header starts, and the byte that names it; false
// when the packet has none before its upper-layer header (or is cut short).
bool find_fragment_header(const std::uint8_t* bytes, std::uint32_t length, std::uint32_t& at,
                          std::uint32_t& named_at) {
  if (length < ip::IPV6_HEADER) return false;
  // Only the headers of the unfragmentable part may come before it.
  const auto h = ip::skip_ipv6_extensions(bytes, length, ip::skipping::unfragmentable);
  if (!h || h->next != ip::FRAGMENT || h->at + 8 > length) return false;
  at = h->at;
  named_at = h->named_at;
  return true;
}

}  // namespace

fragment_table::limits fragment_table::limits_from_env() {
  limits l = DEFAULT_LIMITS;
  l.max_bytes = static_cast<std::size_t>(
      env_positive("FRAG_MAX_BYTES", l.max_bytes, 1ULL << 32, contract::where::fragments));
  l.timeout_seconds = static_cast<std::uint32_t>(
      env_positive("FRAG_TIMEOUT", l.timeout_seconds, 86400, contract::where::fragments));
  return l;
}

std::size_t fragment_table::key_hash::operator()(const key& k) const noexcept {
  // FNV-1a over the key's fields.
  std::uint64_t h = 1469598103934665603ULL;
  const auto mix = [&h](const std::uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  };
  mix(k.src.data(), k.src.size());
  mix(k.dst.data(), k.dst.size());
  const std::uint8_t rest[6] = {static_cast<std::uint8_t>(k.id >> 24),
                                static_cast<std::uint8_t>(k.id >> 16),
                                static_cast<std::uint8_t>(k.id >> 8),
                                static_cast<std::uint8_t>(k.id),
                                k.protocol,
                                static_cast<std::uint8_t>(k.ipv6)};
  mix(rest, sizeof rest);
  return static_cast<std::size_t>(h);
}

fragment_table::fragment_table(limits l, queue_counters& counters)
    : limits_(l), counters_(counters) {}

bool fragment_table::is_fragment(const std::uint8_t* bytes, std::uint32_t length) {
  if (bytes == nullptr || length < ip::IPV4_HEADER) return false;
  if (ip::version(bytes) == 4) return ip::ipv4_is_fragment(bytes);
  std::uint32_t at = 0;
  std::uint32_t named_at = 0;
  return ip::version(bytes) == 6 && find_fragment_header(bytes, length, at, named_at);
}

bool fragment_table::parse(const std::uint8_t* bytes, std::uint32_t length,
                           std::uint32_t full_length, parsed& out) {
  out = parsed{};
  if (ip::version(bytes) == 4) {
    const std::uint32_t ihl = ip::ipv4_header_length(bytes);
    const std::uint32_t total = load16(bytes + 2);
    // A copy shorter than the header's length is not the fragment the
    // receiver gets; bytes past it are link padding.
    if (ihl < 20 || ihl > length || total < ihl || total > full_length) return false;
    const std::uint16_t flags_offset = load16(bytes + 6);
    out.k.ipv6 = false;
    std::memcpy(out.k.src.data(), bytes + 12, 4);
    std::memcpy(out.k.dst.data(), bytes + 16, 4);
    out.k.id = load16(bytes + 4);
    out.k.protocol = bytes[9];
    out.offset = static_cast<std::uint32_t>(flags_offset & 0x1fff) * 8;
    out.more = (flags_offset & 0x2000) != 0;
    out.header_length = ihl;
    out.data_length = total - ihl;
    return true;
  }
  std::uint32_t at = 0;
  if (!find_fragment_header(bytes, length, at, out.next_header_at)) return false;
  const std::uint32_t total = 40u + load16(bytes + 4);
  if (total > full_length || total < at + 8) return false;
  out.k.ipv6 = true;
  std::memcpy(out.k.src.data(), bytes + 8, 16);
  std::memcpy(out.k.dst.data(), bytes + 24, 16);
  out.k.id = (static_cast<std::uint32_t>(load16(bytes + at + 4)) << 16) | load16(bytes + at + 6);
  const std::uint16_t offset_more = load16(bytes + at + 2);
  out.offset = offset_more & 0xfff8u;
  out.more = (offset_more & 1) != 0;
  out.next_header = bytes[at];
  out.header_length = at + 8;
  out.data_length = total - at - 8;
  return true;
}

fragment_table::placed fragment_table::place(datagram_state& d, const parsed& p,
                                             const std::uint8_t* data) {
  const std::uint32_t begin = p.offset;
  const std::uint32_t end = p.offset + p.data_length;
  // Every fragment but the last carries a multiple of 8 bytes (IPv6 refuses
  // others; IPv4 receivers would cut them short) and at least one.
  if (p.more && (p.data_length == 0 || p.data_length % 8 != 0)) return placed::malformed;
  // Lengths that disagree are two readings of the datagram, as overlaps are.
  if (!p.more) {
    if (d.last_seen && end != d.total) return placed::overlap;
    if (!d.pieces.empty() && d.pieces.back().end() > end) return placed::overlap;
  } else if (d.last_seen && end > d.total) {
    return placed::overlap;
  }

  // The first piece that ends after `begin`.
  auto it = std::find_if(d.pieces.begin(), d.pieces.end(),
                         [begin](const piece& q) { return q.end() > begin; });
  if (it != d.pieces.end() && it->offset < end) {
    // It meets held bytes: a harmless duplicate only when it lies within
    // contiguous held bytes and repeats them exactly.
    std::uint32_t at = begin;
    for (auto q = it; q != d.pieces.end() && at < end; ++q) {
      if (q->offset > at) return placed::overlap;
      const std::uint32_t upto = std::min(end, q->end());
      if (std::memcmp(q->data.data() + (at - q->offset), data + (at - begin), upto - at) != 0) {
        return placed::overlap;
      }
      at = upto;
    }
    return at == end ? placed::duplicate : placed::overlap;
  }
  d.pieces.insert(it, piece{begin, std::vector<std::uint8_t>(data, data + p.data_length)});
  if (!p.more) {
    d.last_seen = true;
    d.total = end;
  }
  return placed::stored;
}

bool fragment_table::whole(const datagram_state& d) {
  if (!d.last_seen || d.first == SIZE_MAX) return false;
  std::uint32_t at = 0;
  for (const piece& q : d.pieces) {
    if (q.offset != at) return false;
    at = q.end();
  }
  return at == d.total;
}

void fragment_table::assemble(const datagram_state& d) {
  assembled_.assign(d.head.begin(), d.head.end());
  for (const piece& q : d.pieces) assembled_.insert(assembled_.end(), q.data.begin(), q.data.end());
  std::uint8_t* b = assembled_.data();
  if (!d.k.ipv6) {
    store16(b + 2, static_cast<std::uint16_t>(assembled_.size()));
    store16(b + 6, 0);  // no more fragments, offset 0 (DF is meaningless on a fragment)
    wire::write_ipv4_header_checksum(b);
  } else {
    store16(b + 4, static_cast<std::uint16_t>(assembled_.size() - 40));
    b[d.next_header_at] = d.next_header;
  }
}

void fragment_table::give_up(order::iterator d) {
  dropped_.insert(dropped_.end(), d->fragments.begin(), d->fragments.end());
  if (d->released) {
    released_bytes_ -= d->bytes;
    --released_count_;
  } else {
    bytes_held_ -= d->bytes;
  }
  index_.erase(d->k);
  (d->released ? released_oldest_first_ : oldest_first_).erase(d);
  counters_.fragment_bytes_held.set(static_cast<std::int64_t>(bytes_held_));
}

void fragment_table::make_room(std::size_t length, order::iterator keep) {
  const auto full = [&] { return bytes_held_ + released_bytes_ + length > limits_.max_bytes; };
  // Released datagrams' identities go first: forgetting one early lets a
  // later fragment of it start afresh, forgetting a held one drops it.
  while (full() && !released_oldest_first_.empty()) {
    counters_.fragment_released_forgotten.add();
    log_warning_limited(contract::where::fragments,
                        contract::text::fragment_released_forgotten(limits_.max_bytes));
    give_up(released_oldest_first_.begin());
  }
  auto oldest = oldest_first_.begin();
  while (full() && oldest != oldest_first_.end()) {
    if (oldest == keep) {
      ++oldest;
      continue;
    }
    counters_.fragment_datagrams_evicted.add();
    log_warning_limited(contract::where::fragments,
                        contract::text::fragment_bytes_full(limits_.max_bytes));
    give_up(oldest++);
  }
}

void fragment_table::expire(std::int64_t now) {
  dropped_.clear();
  // Every datagram lives equally long from its first fragment on, so the
  // oldest is always the first to expire.
  while (!oldest_first_.empty() && oldest_first_.front().expires <= now) {
    counters_.fragment_datagrams_timed_out.add();
    log_warning_limited(contract::where::fragments,
                        contract::text::fragment_timeout(limits_.timeout_seconds));
    give_up(oldest_first_.begin());
  }
  // Released in the order they completed, which their first fragments'
  // times follow only roughly: one may stay a little past its time.
  while (!released_oldest_first_.empty() && released_oldest_first_.front().expires <= now) {
    give_up(released_oldest_first_.begin());
  }
}

fragment_table::outcome fragment_table::add(const queued_packet& packet, std::int64_t now) {
  dropped_.clear();
  released_.clear();
  if (!is_fragment(packet.bytes, packet.length)) return outcome::not_fragment;
  const held_fragment self{packet.queue, packet.id};
  parsed p;
  const bool readable = parse(packet.bytes, packet.length, packet.original_length, p);
  auto found = readable ? index_.find(p.k) : index_.end();

  // Fails closed: the fragment is dropped and so is the datagram it names.
  const auto refuse = [&](counter& why, std::string_view text) {
    why.add();
    log_warning_limited(contract::where::fragments, text);
    if (found != index_.end()) give_up(found->second);
    dropped_.push_back(self);
    return outcome::dropped;
  };
  const bool copied_whole = packet.original_length <= packet.length;
  // What comes before the data in the reassembled packet, at the least.
  const std::uint32_t headroom = !readable ? 0 : p.k.ipv6 ? p.header_length - 8 - 40 : 20;
  if (!readable || !copied_whole || p.offset + p.data_length + headroom > IP_MAX_LENGTH ||
      packet.length > limits_.max_bytes) {
    return refuse(counters_.fragment_datagrams_invalid, contract::text::fragment_invalid);
  }

  if (found != index_.end() && found->second->released) {
    // The receiver may hold some of the datagram's fragments still: none of
    // it may pass again.
    counters_.fragment_after_release_dropped.add();
    dropped_.push_back(self);
    return outcome::dropped;
  }
  if (p.k.ipv6 && p.offset == 0 && !p.more) return release_atomic(packet, p);
  datagram_state* held = datagram_with_room(p, packet.length, now);
  if (held == nullptr) {
    dropped_.push_back(self);
    return outcome::dropped;
  }
  found = index_.find(p.k);
  datagram_state& d = *held;
  switch (place(d, p, packet.bytes + p.header_length)) {
    case placed::overlap:
      // No single reading of the datagram is safe to inspect.
      return refuse(counters_.fragment_datagrams_overlapping, contract::text::fragment_overlap);
    case placed::malformed:
      return refuse(counters_.fragment_datagrams_invalid, contract::text::fragment_invalid);
    case placed::stored:
      if (p.offset == 0) {
        d.first = d.fragments.size();
        d.head.assign(packet.bytes,
                      packet.bytes + (p.k.ipv6 ? p.header_length - 8 : p.header_length));
        d.next_header_at = p.next_header_at;
        d.next_header = p.next_header;
      }
      break;
    case placed::duplicate:
      break;
  }
  d.fragments.push_back(self);
  d.bytes += packet.length;
  bytes_held_ += packet.length;
  counters_.fragments_held.add();
  counters_.fragment_bytes_held.set(static_cast<std::int64_t>(bytes_held_));
  return whole(d) ? release(found->second) : outcome::held;
}

fragment_table::outcome fragment_table::release_atomic(const queued_packet& packet,
                                                       const parsed& p) {
  // A datagram of its own, whatever else carries its identification
  // (RFC 6946, as Linux reads it).
  datagram_state d;
  d.k = p.k;
  d.head.assign(packet.bytes, packet.bytes + p.header_length - 8);
  d.next_header_at = p.next_header_at;
  d.next_header = p.next_header;
  d.pieces.push_back(
      piece{0, std::vector<std::uint8_t>(packet.bytes + p.header_length,
                                         packet.bytes + p.header_length + p.data_length)});
  d.total = p.data_length;
  assemble(d);
  released_.push_back(held_fragment{packet.queue, packet.id});
  counters_.fragment_datagrams_reassembled.add();
  return outcome::complete;
}

fragment_table::datagram_state* fragment_table::datagram_with_room(const parsed& p,
                                                                   std::uint32_t length,
                                                                   std::int64_t now) {
  const auto found = index_.find(p.k);
  if (found == index_.end()) {
    make_room(length, oldest_first_.end());
    oldest_first_.push_back(datagram_state{});
    datagram_state& d = oldest_first_.back();
    d.k = p.k;
    d.expires = now + limits_.timeout_seconds;
    try {
      index_.emplace(p.k, std::prev(oldest_first_.end()));
    } catch (...) {
      oldest_first_.pop_back();
      throw;
    }
    return &d;
  }
  make_room(length, found->second);
  if (bytes_held_ + released_bytes_ + length > limits_.max_bytes) {
    // Only this datagram is left and it would still exceed the bound.
    counters_.fragment_datagrams_evicted.add();
    log_warning_limited(contract::where::fragments,
                        contract::text::fragment_bytes_full(limits_.max_bytes));
    give_up(found->second);
    return nullptr;
  }
  return &*found->second;
}

fragment_table::outcome fragment_table::release(order::iterator at) {
  datagram_state& d = *at;
  // IPv4 counts its header in the length, IPv6 only what follows the fixed header.
  if (d.head.size() - (d.k.ipv6 ? 40 : 0) + d.total > IP_MAX_LENGTH) {
    // Its fragments, this one included, are all held by now.
    counters_.fragment_datagrams_invalid.add();
    log_warning_limited(contract::where::fragments, contract::text::fragment_invalid);
    give_up(at);
    return outcome::dropped;
  }
  assemble(d);
  released_.push_back(d.fragments[d.first]);
  for (std::size_t i = 0; i < d.fragments.size(); ++i) {
    if (i != d.first) released_.push_back(d.fragments[i]);
  }
  bytes_held_ -= d.bytes;
  counters_.fragment_datagrams_reassembled.add();
  // Its bytes go; its identity stays until it would have timed out.
  d.released = true;
  d.pieces = {};
  d.head = {};
  d.fragments = {};
  d.bytes = RELEASED_COST;
  released_bytes_ += d.bytes;
  ++released_count_;
  released_oldest_first_.splice(released_oldest_first_.end(), oldest_first_, at);
  counters_.fragment_bytes_held.set(static_cast<std::int64_t>(bytes_held_));
  return outcome::complete;
}

}  // namespace nfq
