/*
 * Releases the Hyperscan handles of a queue's context on request and reads the switch for MSS
 * clamping. Each clean-up leaves null pointers or empty maps behind, so repeating it does nothing.
 */
#include "matching/stream_ctx.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "log_lines.hpp"

void stream_ctx::clean_scratches() {
  if (out_scratch != nullptr) {
    hs_free_scratch(out_scratch);
    out_scratch = nullptr;
  }
  if (in_scratch != nullptr) {
    hs_free_scratch(in_scratch);
    in_scratch = nullptr;
  }
}

namespace {
void close_map(stream_ctx::matcher_map& streams) {
  for (auto it = streams.begin(); it != streams.end();) {
    // Without a scratch space and callback, Hyperscan discards matches pending at the stream's
    // end. On failure the throw leaves this entry and those after it in the map.
    if (hs_close_stream(it->second, nullptr, nullptr, nullptr) != HS_SUCCESS) {
      log_line("error", "NetfilterQueue.clean_stream_by_id",
               "Error closing the stream matcher (hs)");
      throw std::invalid_argument("Cannot close stream match on hyperscan");
    }
    it = streams.erase(it);
  }
}
}  // namespace

void stream_ctx::close_all_streams() {
  close_map(in_hs_streams);
  close_map(out_hs_streams);
}

bool mss_clamp_from_env() {
  const char* value = std::getenv("MSS_CLAMP");
  return value == nullptr || std::strcmp(value, "0") != 0;
}
