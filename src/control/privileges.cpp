// SPDX-License-Identifier: GPL-2.0-or-later
#include "control/privileges.hpp"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace nfq {

namespace {

// The thread's three sets, 64 bits each (capget's two 32-bit words).
struct capability_sets {
  std::uint64_t effective = 0, permitted = 0, inheritable = 0;
};

bool read_sets(capability_sets& sets) {
  // Pid 0 in the header means the calling thread. Version 3 splits each set over two 32-bit words,
  // which `join` puts together: capability 39 is bit 7 of the second word.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  const auto join = [](std::uint32_t low, std::uint32_t high) {
    return static_cast<std::uint64_t>(high) << 32 | low;
  };
  sets.effective = join(data[0].effective, data[1].effective);
  sets.permitted = join(data[0].permitted, data[1].permitted);
  sets.inheritable = join(data[0].inheritable, data[1].inheritable);
  return true;
}

bool write_sets(const capability_sets& sets) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  for (int word = 0; word < 2; ++word) {
    const int shift = 32 * word;
    data[word].effective = static_cast<std::uint32_t>(sets.effective >> shift);
    data[word].permitted = static_cast<std::uint32_t>(sets.permitted >> shift);
    data[word].inheritable = static_cast<std::uint32_t>(sets.inheritable >> shift);
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// If the file cannot be opened, the extraction leaves `last` at the CAP_LAST_CAP of the build
// headers. The clamp keeps callers' 64-bit shifts defined.
int last_capability() {
  std::ifstream in("/proc/sys/kernel/cap_last_cap");
  int last = CAP_LAST_CAP;
  in >> last;
  return std::clamp(last, 0, 63);
}

}  // namespace

// A failed read counts as not holding it. `capability` must be 0 to 63, the range of the shift.
bool has_capability(int capability) {
  capability_sets sets;
  return read_sets(sets) && ((sets.effective >> capability) & 1U) != 0;
}

std::vector<int> filter_capabilities(std::uint32_t metrics_port) {
  std::vector<int> keep{CAP_NET_ADMIN, CAP_NET_RAW};
  if (metrics_port != 0 && metrics_port < 1024) keep.push_back(CAP_NET_BIND_SERVICE);
  return keep;
}

std::string keep_only_capabilities(const std::vector<int>& keep) {
  std::uint64_t kept = 0;
  // CAP_NET_ADMIN (12) and CAP_NET_RAW (13) give the mask 0x3000.
  for (const int c : keep) kept |= std::uint64_t{1} << c;
  capability_sets sets;
  if (!read_sets(sets)) return std::string("capget: ") + std::strerror(errno);
  // The bounding set first: dropping from it takes CAP_SETPCAP, given up below.
  if (((sets.effective >> CAP_SETPCAP) & 1U) != 0) {
    for (int c = 0; c <= last_capability(); ++c) {
      // EINVAL means the running kernel does not know this number, as when the headers' fallback
      // limit is above its own, so there is nothing to drop.
      if (((kept >> c) & 1U) == 0 && prctl(PR_CAPBSET_DROP, c, 0, 0, 0) != 0 && errno != EINVAL) {
        return std::string("PR_CAPBSET_DROP: ") + std::strerror(errno);
      }
    }
  }
  // Cleared before the early return below, so that it happens even when the other sets need no
  // change.
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0,
        0);  // EINVAL before Linux 4.3: none to clear
  // The effective set needs no test of its own, since the kernel keeps it within the permitted
  // one.
  if ((sets.permitted & ~kept) == 0 && sets.inheritable == 0) return {};
  // Masking can only remove: a capability in `keep` that the thread lacks stays absent and is no
  // error. Both sets take the same mask because capset refuses an effective bit that is not
  // permitted.
  sets.permitted &= kept;
  sets.effective &= kept;
  sets.inheritable = 0;
  if (!write_sets(sets)) return std::string("capset: ") + std::strerror(errno);
  return {};
}

}  // namespace nfq
