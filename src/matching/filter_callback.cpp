#include "matching/filter_callback.hpp"

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "log_lines.hpp"

namespace {

int on_match(unsigned int id, unsigned long long /*from*/, unsigned long long /*to*/,
             unsigned int /*flags*/, void* context) {
  auto* match = static_cast<matched_data*>(context);
  match->has_matched = true;
  match->matched = id;
  return 1;  // the first match decides: stop the scan
}

[[noreturn]] void scan_failed() {
  log_line("error", "filter_callback", "Error while matching the stream (hs)");
  throw std::invalid_argument("Error while matching the stream with hyperscan");
}

void check_scan(hs_error_t rc) {
  if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED) scan_failed();
}

// The matcher of `id` in `streams`, opened on `db` and inserted on first use.
hs_stream_t* stream_for(stream_ctx::matcher_map& streams, const std::string& id,
                        const hs_database_t* db) {
  const auto found = streams.find(id);
  if (found != streams.end()) return found->second;
  hs_stream_t* stream = nullptr;
  if (hs_open_stream(db, 0, &stream) != HS_SUCCESS) {
    log_line("error", "filter_callback", "Error opening the stream matcher (hs)");
    throw std::invalid_argument("Cannot open stream match on hyperscan");
  }
  try {
    streams.emplace(id, stream);
  } catch (...) {
    hs_close_stream(stream, nullptr, nullptr, nullptr);
    throw;
  }
  return stream;
}

// Brings the context's scratch spaces and stream matchers in step with `rules`.
void follow_ruleset(stream_ctx& ctx, RegexRules& rules) {
  const bool renewed = rules.ver() != ctx.latest_config_ver ||
                       rules.serial != ctx.latest_config_serial;
  if (renewed) {
    ctx.clean_scratches();
    // Matchers of an earlier rule set belong to a database that may already be
    // freed; they are closed unscanned and the next data opens fresh ones.
    ctx.close_all_streams();
  }
  if (rules.input_ruleset.hs_db != nullptr) scratch_setup(rules.input_ruleset, ctx.in_scratch);
  if (rules.output_ruleset.hs_db != nullptr) scratch_setup(rules.output_ruleset, ctx.out_scratch);
  ctx.latest_config_ver = rules.ver();
  ctx.latest_config_serial = rules.serial;
}

// A datagram is a whole message by itself: in stream mode it runs through the
// queue's one UDP matcher, which is reset after each datagram so that no state
// carries over and end-anchored patterns see the datagram's end.
void scan_datagram_stream(stream_ctx& ctx, const hs_database_t* db, const packet_info& info,
                          hs_scratch_t* scratch, matched_data& match) {
  hs_stream_t* stream = stream_for(ctx.in_hs_streams, info.stream_id, db);
  check_scan(hs_scan_stream(stream, info.payload.data(),
                            static_cast<unsigned int>(info.payload.size()), 0, scratch, on_match,
                            &match));
  check_scan(hs_reset_stream(stream, 0, scratch, on_match, &match));
}

}  // namespace

void scratch_setup(regex_ruleset& ruleset, hs_scratch_t*& scratch) {
  if (scratch != nullptr) return;
  if (hs_alloc_scratch(ruleset.hs_db, &scratch) != HS_SUCCESS) {
    throw std::invalid_argument("Cannot alloc scratch");
  }
}

bool filter_callback(packet_info& info) {
  const std::shared_ptr<RegexRules> rules = regex_config.load();
  stream_ctx& ctx = *info.sctx;
  follow_ruleset(ctx, *rules);

  regex_ruleset& ruleset = info.is_input ? rules->input_ruleset : rules->output_ruleset;
  if (ruleset.hs_db == nullptr) return true;

  matched_data match;
  hs_scratch_t* scratch = info.is_input ? ctx.in_scratch : ctx.out_scratch;
  const auto length = static_cast<unsigned int>(info.payload.size());

  if (!rules->stream_mode()) {
    check_scan(hs_scan(ruleset.hs_db, info.payload.data(), length, 0, scratch, on_match, &match));
  } else if (!info.is_tcp) {
    scan_datagram_stream(ctx, ruleset.hs_db, info, scratch, match);
  } else {
    stream_ctx::matcher_map& streams = info.is_input ? ctx.in_hs_streams : ctx.out_hs_streams;
    hs_stream_t* stream = stream_for(streams, info.stream_id, ruleset.hs_db);
    check_scan(hs_scan_stream(stream, info.payload.data(), length, 0, scratch, on_match, &match));
  }

  if (!match.has_matched) return true;
  std::string line = "BLOCKED ";
  line += ruleset.regexes[match.matched];
  write_stdout_line(line);
  info.blocked_rule = ruleset.regexes[match.matched];
  return false;
}
