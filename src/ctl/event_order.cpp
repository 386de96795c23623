// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/event_order.hpp"

namespace nfqctl {

void event_order::blocked() { ++unlogged_; }

std::vector<filter_line> event_order::block(const filter_line& line) {
  --unlogged_;
  std::vector<filter_line> out{line};
  if (unlogged_ <= 0) release(out);
  return out;
}

std::vector<filter_line> event_order::connection(const filter_line& line, clock::time_point now) {
  if (unlogged_ <= 0 && held_.empty()) return {line};
  held_.push_back({line, now});
  return {};
}

std::vector<filter_line> event_order::expire(clock::time_point now) {
  // A log line that never comes (lost to a full pipe) holds nothing for long.
  if (held_.empty() || now - held_.front().since <= max_hold) return {};
  return flush();
}

std::vector<filter_line> event_order::flush() {
  unlogged_ = 0;
  std::vector<filter_line> out;
  release(out);
  return out;
}

void event_order::release(std::vector<filter_line>& out) {
  for (held_event& h : held_) out.push_back(std::move(h.line));
  held_.clear();
}

}  // namespace nfqctl
