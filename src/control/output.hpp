// Whole-line output shared by every thread.
//
// Standard output carries the controller's protocol and standard error the
// log; both are written by the main thread and all workers without a lock.
// Each helper here writes one complete line with a single insertion and a
// flush, so lines from different threads never interleave. The texts
// themselves are in control/contract.hpp.
//
//   write_stdout_line(contract::queues_line(1000, 1003));
//   log_line("info", "main", "Using 4 threads");   // [info] [main] Using 4 threads
#pragma once

#include <string_view>

namespace nfq {

// Writes `line` and a line feed to standard output in one insertion, then flushes.
void write_stdout_line(std::string_view line);

// Writes "[<level>] [<where>] <text>" and a line feed to standard error in one
// insertion, then flushes.
void log_line(std::string_view level, std::string_view where, std::string_view text);

// Like log_line("warning", ...), but at most a few lines a second per thread,
// so that a flood of bad packets cannot flood standard error or stall a worker
// on it. Lines held back are counted and the count is reported with the next
// line that is written.
void log_warning_limited(std::string_view where, std::string_view text);

// The log line that names what a block cut, for controllers that map blocks
// back to rules and connections:
//   [info] [block] <rule token> tcp <client>:<port> - <server>:<port>
//   [info] [block] <rule token> udp <source>:<port> - <destination>:<port>
void log_block(std::string_view token, std::string_view protocol, std::string_view endpoints);

// Flushes both standard streams and ends the process with `status` at once.
// Static destructors are not run: worker threads may still be handling
// packets, and nothing they use may be destroyed under them.
[[noreturn]] void end_process(int status);

// "[fatal] [<where>] <reason>", then end_process(1).
[[noreturn]] void fail_process(std::string_view where, std::string_view reason);

}  // namespace nfq
