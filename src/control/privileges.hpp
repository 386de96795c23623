// SPDX-License-Identifier: GPL-2.0-or-later
// The filter's capabilities: what it holds, and giving up what it never uses.
//
// A filter started as root outside systemd would otherwise keep every
// capability for its life. Capabilities belong to each thread and a new
// thread takes its creator's, so the drop runs on the main thread before any
// other thread exists; what the process keeps is what its queues and cuts
// need for as long as they run (CAP_NET_ADMIN for every netlink message,
// CAP_NET_RAW for the raw sockets).
//
//   keep_only_capabilities(filter_capabilities(metrics_port));  // first thing in main
//   if (!has_capability(CAP_NET_ADMIN)) ...
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace nfq {

// Whether the calling thread holds `capability` (CAP_*) in its effective set.
bool has_capability(int capability);

// The capabilities the filter keeps: CAP_NET_ADMIN and CAP_NET_RAW, and
// CAP_NET_BIND_SERVICE while a metrics port below 1024 is still to be bound
// (`metrics_port` 0: none).
std::vector<int> filter_capabilities(std::uint32_t metrics_port);

// Limits the calling thread's permitted and effective sets to `keep`
// (what it holds of them), empties its inheritable and ambient sets, and
// drops the rest from its bounding set where it may (CAP_SETPCAP). Returns
// an empty string, or what failed, for a warning.
std::string keep_only_capabilities(const std::vector<int>& keep);

}  // namespace nfq
