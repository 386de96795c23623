// The payload matcher.
//
// filter_callback scans one packet record's payload with the active rule
// set's database for the record's direction and answers true (accept) or
// false (drop, after one "BLOCKED <rule>" line on standard output). It runs on
// the worker thread that owns the record's queue context, and keeps that
// context's scratch spaces and stream matchers in step with the rule set:
//
//   packet_info rec{packet, payload, "", true, false, &ctx};
//   bool accept = filter_callback(rec);
#pragma once

#include <hs.h>

#include <cstdint>

#include "matching/stream_ctx.hpp"
#include "rules/regex_rules.hpp"

struct matched_data {
  std::uint32_t matched = 0;
  bool has_matched = false;
};

// Allocates a scratch space for `ruleset.hs_db` into an empty slot; a filled
// slot is left untouched. Throws std::invalid_argument("Cannot alloc scratch").
void scratch_setup(regex_ruleset& ruleset, hs_scratch_t*& scratch);

bool filter_callback(packet_info& info);
