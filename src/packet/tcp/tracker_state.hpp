// SPDX-License-Identifier: GPL-2.0-or-later
// The tracker's state of one connection, shared by the files that make up
// the tracker (tcp_tracker.cpp, tracker_entries.cpp, stream_follow.cpp) and
// its table (connection_table.cpp), and by nothing else: an entry of the
// table, half-open or followed, and the name the matcher and the output
// lines give it.
#pragma once

#include <tins/ip.h>
#include <tins/ipv6.h>
#include <tins/tcp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "matching/stream_slot.hpp"
#include "packet/ground/packet_layers.hpp"
#include "packet/tcp/connection_table.hpp"
#include "packet/tcp/handshake.hpp"
#include "packet/tcp/ingress.hpp"
#include "packet/tcp/old_receivers.hpp"
#include "packet/tcp/reassembly.hpp"
#include "packet/tcp/sequence_number.hpp"
#include "packet/tcp/tcp_end.hpp"
#include "packet/tcp/tcp_tracker.hpp"

namespace nfq {

// The part of a connection that exists once it is followed.
struct followed_connection {
  // The connection of table entry `at`, whose client's data starts at
  // `client_next` and the server's at `server_next`.
  followed_connection(const connection_table::entry& at, std::uint32_t client_next,
                      std::uint32_t server_next, unacked_budget& budget)
      : client_flow(client_next),
        server_flow(server_next),
        entry_(std::addressof(at)),
        ends{tcp_end(budget, this), tcp_end(budget, this)} {}

  // The matcher's name for it, and the output lines': its entry's key with
  // the entry's roles (which stay while it is followed).
  flow_key key() const;
  std::string id() const { return stream_identifier(key()); }  // for warnings

  // Each end's reassembly (16 bytes, its held chunks apart).
  reassembly client_flow;
  reassembly server_flow;

 private:
  const connection_table::entry* entry_;  // its table entry, whose part it is

 public:
  std::int64_t picked_up_at = 0;  // the second of the pick-up
  // Cut while another connection's segment was decided, its bytes taken
  // back for room: where the cut starts, told with its next segment.
  std::optional<cut_point> reclaimed;
  bool cut = false;
  // Both ends were seen from their SYNs on: what each has sent is known, so
  // an acknowledgement of more can be told apart.
  bool sent_known = false;
  tcp_end ends[2];  // the client's, then the server's
  // The matcher's streams of the connection in the reading of key().
  stream_slot slot;

  // The client's end (`from_client`) or the server's.
  tcp_end& end(bool from_client) { return ends[from_client ? 0 : 1]; }
  reassembly& flow(bool from_client) { return from_client ? client_flow : server_flow; }
};

// One entry of the table: a half-open connection (no `f`) or a followed one.
struct tcp_connection {
  std::unique_ptr<followed_connection> f;
  table_place place;  // its lists and clock, the table's
  handshake hs;
  syn_fields reuse;  // a new SYN on these endpoints, until the server confirms it
  // The receivers of an earlier connection on these endpoints whose end was
  // not seen: data of this one they would take is cut.
  old_receivers old;
  bool client_is_low = false;
  bool reuse_pending = false;
  bool reuse_from_low = false;  // the endpoint that sent the pending new SYN
  bool syn_data_open = false;   // the matcher holds a stream for the SYN's data
  // Both the SYN and a SYN-ACK answering it were seen: the SYN's sender is
  // the client. Otherwise the roles come from ports an attacker may choose,
  // and every segment is matched against both rule sets (see follow_data).
  bool roles_known = false;
  // The interface each endpoint's segments come in on (TCP_BIND_INTERFACES),
  // in what is left of the entry's last word.
  ingress in;
};

inline flow_key followed_connection::key() const {
  return entry_->first.with_client(entry_->second.client_is_low);
}

inline std::string_view as_chars(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// True when `data` at `seq` holds other bytes than `copy` at `copy_at` for
// the sequence numbers both cover.
bool differs_from(std::span<const std::uint8_t> copy, seq32 copy_at, seq32 seq,
                  std::span<const std::uint8_t> data);

}  // namespace nfq
