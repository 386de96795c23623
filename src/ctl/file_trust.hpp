// SPDX-License-Identifier: GPL-2.0-or-later
// Whether a rule file can be changed by someone other than its owner and
// root. `nfqctl run` takes its rules from nowhere else, at start and at each
// reload, as sshd takes keys: a rule file others can write, or replace through
// a directory they can write, would let them empty or weaken the filter.
//
//   if (auto why = untrusted_because("/etc/nfqfilter/rules.conf")) refuse(*why);
#pragma once

#include <optional>
#include <string>

namespace nfqctl {

// nullopt when only the file's owner and root can change it: the file (a
// symlink's target) is neither group- nor world-writable, and every directory
// above it and above the name given (up to /) belongs to root or to the
// file's owner and is neither group- nor world-writable, unless sticky (as
// /tmp: there others cannot rename or remove what is not theirs). Otherwise
// why not: "writable by everyone (mode 0666)" (the file itself), "its
// directory /srv is writable by its group (mode 0775)". A file that does
// not exist is left to the reader to report (nullopt).
std::optional<std::string> untrusted_because(const std::string& path);

}  // namespace nfqctl
