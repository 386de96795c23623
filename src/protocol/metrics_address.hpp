// SPDX-License-Identifier: GPL-2.0-or-later
// METRICS_ADDR's HOST:PORT, read once for the filter that binds it and for
// nfqctl, which refuses a bad --metrics before it starts anything.
//
//   is_metrics_address("127.0.0.1:9464")   // true
//   is_metrics_address("127.0.0.1:99999")  // false: ports are 1 to 65535
#pragma once

#include <string_view>

namespace nfq::protocol {

// An IPv4 address (0.0.0.0 for every address; no names, no IPv6), a colon,
// then a port from 1 to 65535 with nothing after it.
bool is_metrics_address(std::string_view value);

}  // namespace nfq::protocol
