// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/tcp/receiver_checks.hpp"

#include <algorithm>
#include <optional>

#include "packet/tcp/sequence_number.hpp"
#include "packet/tcp/tcp_options.hpp"

namespace nfq {

namespace {

// Out-of-order data is always allowed this much, whatever the receiver's
// window says.
constexpr std::uint32_t MIN_BUFFER = 64 * 1024;

}  // namespace

bool timestamp_fresh(tcp_end& sender, const Tins::TCP& tcp, std::uint32_t next,
                     std::uint32_t length) {
  if (sender.ts == timestamps::off) return true;
  const std::optional<std::uint32_t> tsval = timestamp_value(tcp);
  if (!tsval) return true;  // a segment without one is not checked
  if (sender.ts == timestamps::learning) {
    sender.ts = timestamps::on;
    sender.ts_recent = *tsval;
    return true;
  }
  // Linux discards a segment whose timestamp is older than the newest it
  // took by more than one tick (RST aside, which never comes here). Only
  // data and FINs are dropped for it: they change what is read.
  const std::int32_t behind = seq32(sender.ts_recent) - *tsval;
  if (behind > 1 && (length > 0 || (tcp.flags() & Tins::TCP::FIN) != 0)) return false;
  // The receiver takes a new timestamp from a segment that passes and
  // starts at or before the next byte it expects (its last acknowledged
  // one, which this is never behind), pure ACKs included.
  const bool not_after_next = !after(tcp.seq(), next);
  if (behind <= 0 && not_after_next) sender.ts_recent = *tsval;
  return true;
}

ack_check check_acknowledgement(tcp_end& sender, tcp_end& receiver, bool sent_known,
                                const Tins::TCP& tcp, std::uint32_t length) {
  const std::uint32_t ack = tcp.ack_seq();  // every segment here has ACK set
  const bool fin = (tcp.flags() & Tins::TCP::FIN) != 0;
  // A Linux receiver discards a segment that acknowledges what it never sent
  // (RFC 9293), or whose acknowledgement lies more than the largest window
  // its peer advertised behind what the peer acknowledged before (RFC 5961
  // 5.2). The peer's last acknowledgement as seen here may be ahead of what
  // the receiver has, never behind: a segment dropped for it is sent again.
  const bool unsent = sent_known && after(ack, receiver.sent_end);
  const bool too_old = after(sender.acked - std::max<std::uint32_t>(sender.window, 1), ack);
  if ((unsent || too_old) && (length > 0 || fin)) return ack_check::refused;
  ack_check out = ack_check::accepted;
  if (!unsent && after(ack, sender.acked)) {
    sender.acked = ack;
    out = ack_check::advanced;
  }
  const std::uint32_t seg_end = tcp.seq() + length + (fin ? 1 : 0);
  if (after(seg_end, sender.sent_end)) sender.sent_end = seg_end;
  return out;
}

bool within_window(tcp_end& sender, const tcp_end& receiver, const Tins::TCP& tcp, bool edge_stale,
                   std::uint32_t length) {
  // Linux drops data that starts at or past the right edge of the window it
  // advertised last (a closed window included), in order or not; it never
  // moves that edge back. Senders only send within edges that came past the
  // filter, so the furthest edge seen here is never short of theirs (unless
  // the kernel passed some uninspected).
  if (length > 0 && !edge_stale && receiver.edge_known &&
      !before(tcp.seq(), receiver.window_edge)) {
    return false;
  }
  if (sender.shift == NO_SCALE) return true;  // the scale, and so the edge, is unknown
  const std::uint32_t edge =
      tcp.ack_seq() + (static_cast<std::uint32_t>(tcp.window()) << sender.shift);
  if (!sender.edge_known || after(edge, sender.window_edge)) {
    sender.window_edge = edge;
    sender.edge_known = true;
  }
  return true;
}

void note_window(tcp_end& sender, const Tins::TCP& tcp) {
  if (sender.shift == NO_SCALE) return;
  sender.window = std::max(sender.window, static_cast<std::uint32_t>(tcp.window()) << sender.shift);
}

std::uint32_t out_of_order_limit(const tcp_end& receiver, std::uint32_t max_buffer) {
  return std::max(MIN_BUFFER,
                  receiver.shift == NO_SCALE ? max_buffer : std::min(receiver.window, max_buffer));
}

}  // namespace nfq
