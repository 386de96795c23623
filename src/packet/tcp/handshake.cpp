// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/tcp/handshake.hpp"

#include "packet/tcp/tcp_options.hpp"

namespace nfq {

syn_fields read_syn(const Tins::TCP& tcp) {
  syn_fields out;
  out.isn = tcp.seq();
  out.window = tcp.window();
  out.shift = window_scale(tcp);
  out.tsval = timestamp_value(tcp);
  return out;
}

void handshake::agree(tcp_end& client_end, tcp_end& server_end) const {
  const bool scaled = client.shift != NO_SCALE && server.shift != NO_SCALE;
  // Zero rather than NO_SCALE, which within_window and note_window take as an unknown scale,
  // tracking no window: offers of 7 and none leave both ends at 0.
  client_end.shift = scaled ? client.shift : 0;
  server_end.shift = scaled ? server.shift : 0;
  client_end.window = client.window;
  server_end.window = server.window;
  const timestamps agreed = client.tsval && server.tsval ? timestamps::on : timestamps::off;
  client_end.ts = server_end.ts = agreed;
  // The 0 for a missing offer is not compared: timestamps are then off, and timestamp_fresh
  // returns before reading ts_recent.
  client_end.ts_recent = client.tsval.value_or(0);
  server_end.ts_recent = server.tsval.value_or(0);
}

}  // namespace nfq
