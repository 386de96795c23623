// The per-queue matching context and the packet record.
//
// One stream_ctx lives inside each queue endpoint and is used only by that
// queue's worker thread: the packet handler, the TCP stream follower's
// handlers and the matcher all reach their state through it. The Hyperscan
// handles it holds (scratch spaces, stream matchers) and the socket are
// released by named clean-ups, never by its destructor:
//
//   ctx.clean_scratches();      // frees both scratch spaces
//   ctx.close_all_streams();    // closes every stream matcher of both maps
#pragma once

#include <hs.h>
#include <libmnl/libmnl.h>
#include <tins/tcp_ip/stream_follower.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "packet/cut_table.hpp"

struct stream_ctx;

struct packet_info {
  std::string packet;     // the whole packet, from the network header on
  std::string payload;    // the transport payload: what the matcher scans
  std::string stream_id;  // matcher key; empty for UDP
  bool is_input;          // true: client data and C rules; false: server data and S rules
  bool is_tcp;
  stream_ctx* sctx;       // the receiving queue's context, not owned
  std::string blocked_rule = {};  // set by the matcher on a block: the rule token that matched
};

// Carries one TCP segment's outcome from the follower's data handlers back to
// the packet handler that fed the segment to the follower.
struct tcp_stream_tmp {
  bool matching_has_been_called;
  bool result;
  packet_info* pkt_info;

  tcp_stream_tmp() : matching_has_been_called(false) {}
};

// MSS_CLAMP from the environment: anything but "0" means on.
bool mss_clamp_from_env();

struct stream_ctx {
  using matcher_map = std::unordered_map<std::string, hs_stream_t*>;

  matcher_map in_hs_streams;
  matcher_map out_hs_streams;
  hs_scratch_t* in_scratch = nullptr;
  hs_scratch_t* out_scratch = nullptr;
  std::uint16_t latest_config_ver = 0;
  Tins::TCPIP::StreamFollower follower;
  mnl_socket* nl;  // set by the queue endpoint that owns this context
  tcp_stream_tmp tcp_match_util;
  // Serial of the rule set the scratch spaces and stream matchers belong to;
  // unlike the 16-bit version it never comes back.
  std::uint64_t latest_config_serial = 0;
  // Connections this queue has cut; their later data is dropped.
  cut_table cuts{cut_table::limits_from_env()};
  // Lower the MSS of SYNs to the kernel's copy range (MSS_CLAMP=0: never;
  // oversized segments are then trimmed one by one).
  bool clamp_mss = mss_clamp_from_env();
  // Bytes of a segment handed back with its verdict (trimmed, or its MSS lowered).
  std::vector<std::uint8_t> rewrite_buf;
  struct counters {
    std::uint64_t truncated_packets_dropped = 0;
    std::uint64_t truncated_segments_trimmed = 0;
    std::uint64_t mss_clamped = 0;
    std::uint64_t cut_segments_dropped = 0;
    std::uint64_t cuts_repeated = 0;
  } stats;

  stream_ctx() = default;
  stream_ctx(const stream_ctx&) = delete;
  stream_ctx& operator=(const stream_ctx&) = delete;

  // Frees the output scratch space, then the input one; idempotent.
  void clean_scratches();
  // Closes every stream matcher of both maps without reporting matches and
  // empties the maps. No scratch space is needed and no database is read, so
  // it is safe for matchers whose rule set is already gone.
  void close_all_streams();
};
