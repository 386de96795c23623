// SPDX-License-Identifier: GPL-2.0-or-later
// The lines of the filter that controllers read, written once for the filter
// that writes them and for the controllers that parse them.
//
// Standard output carries the controller's protocol ("QUEUES", "SEGMENT QUEUES", "BLOCKED",
// "ALERT", "[+]" lines); standard error carries "[<level>] [<where>] <text>" log
// lines, of which controllers read the updater's outcome and the block lines.
// Change none of these without changing their readers.
//
//   queues_line(1000, 1003)                            // "QUEUES 1000 1003"
//   segment_queues_line(1003, 1003)                    // "SEGMENT QUEUES 1003 1003"
//   line.starts_with(BLOCKED_PREFIX)                   // a controller reading one
//   log_text("info", where::updater, text::update_done)
//                                                      // "[info] [updater] Config update done"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace nfq::protocol {

// ---------------------------------------------------------------------------
// Standard output.

inline constexpr std::string_view QUEUES_PREFIX = "QUEUES ";
inline constexpr std::string_view SEGMENT_QUEUES_PREFIX = "SEGMENT QUEUES ";
inline constexpr std::string_view BLOCKED_PREFIX = "BLOCKED ";
// Written only for a rule whose token says it alerts (a:...), which a
// controller that does not know the form never sends.
inline constexpr std::string_view ALERT_PREFIX = "ALERT ";
inline constexpr std::string_view NEW_CONNECTION_PREFIX = "[+] New connection ";
inline constexpr std::string_view CONNECTION_CLOSED_PREFIX = "[+] Connection closed: ";
// A filter started to take over from a running one (HANDOVER_FROM_FD), once,
// before its workers start: "HANDOVER TAKEN <connections> <left behind> <ms>"
// (the ms from its rules taken to the state read), or "HANDOVER FAILED <reason>"
// (it runs without the state).
inline constexpr std::string_view HANDOVER_TAKEN_PREFIX = "HANDOVER TAKEN ";
inline constexpr std::string_view HANDOVER_FAILED_PREFIX = "HANDOVER FAILED ";
// Lines a controller may lose first when it falls behind.
inline constexpr std::string_view CONNECTION_LINE_PREFIX = "[+] ";

// "QUEUES <first> <last>": the block of queues, once, after start-up.
std::string queues_line(std::uint16_t first, std::uint16_t last);
// "SEGMENT QUEUES <first> <last>": with QUEUE_GSO=1 and SEGMENT_QUEUES > 0,
// the queues at the end of the block that the kernel hands aggregates to
// segmented (the place for UDP), once, right after the QUEUES line.
std::string segment_queues_line(std::uint16_t first, std::uint16_t last);
// "BLOCKED <token>": a rule matched; the token as the controller sent it.
std::string blocked_line(std::string_view token);
// "ALERT <token>": an alert-only rule matched, the data passed.
std::string alert_line(std::string_view token);
// "[+] New connection <client>:<port> - <server>:<port>"
std::string new_connection_line(std::string_view connection);
// "[+] Connection closed: <client>:<port> - <server>:<port>"
std::string connection_closed_line(std::string_view connection);
// Between the two endpoints of a connection line or a block line.
inline constexpr std::string_view ENDPOINT_SEPARATOR = " - ";

// ---------------------------------------------------------------------------
// Standard error: "[<level>] [<where>] <text>".

std::string log_text(std::string_view level, std::string_view where, std::string_view text);

// A text quoted from outside (a rule file, a line read, a token) stays on its
// line: a control byte (tab excepted) or DEL is written \xHH, everything
// else as it is. The filter's log lines and nfqctl's messages show text so.
void append_escaped(std::string& out, char c);
// "a\x1b[2Jb" for "a<ESC>[2Jb"; a text without control bytes is unchanged.
std::string escaped(std::string_view text);

namespace where {
inline constexpr std::string_view updater = "updater";
inline constexpr std::string_view block = "block";
inline constexpr std::string_view alert = "alert";
}  // namespace where

namespace text {
inline constexpr std::string_view updating = "Updating configuration with line ";
inline constexpr std::string_view update_done = "Config update done";
inline constexpr std::string_view update_failed = "Failed to build new configuration!";
// The text of a block line: "<token> <tcp|udp> <endpoints>".
std::string block(std::string_view token, std::string_view protocol, std::string_view endpoints);
}  // namespace text

// "[info] [updater] Config update done" and "[error] [updater] Failed to
// build new configuration!": how a controller learns a line's outcome.
inline constexpr std::string_view UPDATE_DONE_LINE = "[info] [updater] Config update done";
inline constexpr std::string_view UPDATE_FAILED_LINE =
    "[error] [updater] Failed to build new configuration!";
// "[info] [block] <token> <tcp|udp> <a>:<port> - <b>:<port>"
inline constexpr std::string_view BLOCK_LINE_PREFIX = "[info] [block] ";
// "[info] [alert] <token> <tcp|udp> <a>:<port> - <b>:<port>": the same text as a block's
inline constexpr std::string_view ALERT_LINE_PREFIX = "[info] [alert] ";

}  // namespace nfq::protocol
