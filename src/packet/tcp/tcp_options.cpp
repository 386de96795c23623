// SPDX-License-Identifier: GPL-2.0-or-later
#include "packet/tcp/tcp_options.hpp"

#include <algorithm>

#include "packet/tcp/tcp_end.hpp"
#include "packet/ground/wire_bytes.hpp"

namespace nfq {

std::uint8_t window_scale(const Tins::TCP& tcp) {
  for (const Tins::TCP::option& o : tcp.options()) {
    if (o.option() == Tins::TCP::WSCALE && o.data_size() == 1) {
      // An offered shift of 200 is read as 14, so no value from the wire can be mistaken for
      // NO_SCALE (0xff).
      return std::min<std::uint8_t>(o.data_ptr()[0], 14);  // RFC 7323: at most 14
    }
  }
  return NO_SCALE;
}

std::optional<std::uint32_t> timestamp_value(const Tins::TCP& tcp) {
  for (const Tins::TCP::option& o : tcp.options()) {
    if (o.option() == Tins::TCP::TSOPT && o.data_size() == 8) {
      // The eight bytes are TSval, then the echoed TSecr; only the first four are read.
      return wire::load32(o.data_ptr());
    }
  }
  return std::nullopt;
}

}  // namespace nfq
