// SPDX-License-Identifier: GPL-2.0-or-later
// Whole-line output shared by every thread.
//
// Standard output carries the controller's protocol and standard error the
// log; both are written by the main thread and all workers. Lines are whole
// and never interleave, and the lines of one thread keep their order.
//
// Until start_output_writers runs (tests, tools), each line is written at
// once by the calling thread. Once it has run, the filter's threads never
// wait for a stream: each hands its lines to the stream's writer thread
// through a queue of its own holding at most OUTPUT_BUFFER bytes. A reader
// that falls behind loses "[+]" lines first (standard error: warnings),
// which may take only a sixteenth of the bound; other lines are kept up to
// the whole bound. Lost lines are counted, and once the writer has caught up
// one line on standard error says how many. The texts themselves are in
// control/contract.hpp.
//
//   start_output_writers(output_buffer_from_env());    // main, before the workers
//   write_stdout_line(contract::queues_line(1000, 1003));
//   log_line("info", "main", "Using 4 threads");   // [info] [main] Using 4 threads
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nfq {

// Bytes of lines one thread may have waiting per stream (OUTPUT_BUFFER).
inline constexpr std::size_t DEFAULT_OUTPUT_BUFFER = 4 << 20;
inline constexpr std::size_t MAX_OUTPUT_BUFFER = std::size_t{1} << 30;

// OUTPUT_BUFFER, or the default after a warning line when it is not a
// number from 4096 to MAX_OUTPUT_BUFFER.
std::size_t output_buffer_from_env();

// Starts one writer thread per standard stream, each thread's queue holding
// at most `bound` bytes. Once per process; later calls do nothing.
void start_output_writers(std::size_t bound);

// Lines the writer of standard output (or error) has lost so far: those that
// go first ("[+]" lines, warnings) and the others.
struct output_drops {
  std::uint64_t droppable = 0;
  std::uint64_t other = 0;
};
output_drops output_lines_dropped(bool standard_output);

// Returns once every line queued so far is written.
void flush_output();

// Writes `line` and a line feed to standard output in one insertion, then flushes.
void write_stdout_line(std::string_view line);

// Takes the lines of both streams in place of the streams themselves: a
// program that runs the packet path in its own process (nfqctl replay) reads
// the filter's lines as a controller reads its pipes. Each line comes whole,
// without its line feed, on the thread that writes it.
class line_capture {
 public:
  virtual void stdout_line(std::string_view line) = 0;
  virtual void stderr_line(std::string_view line) = 0;

 protected:
  ~line_capture() = default;
};

// Every later line goes to `to` (null: to the streams again), ahead of the
// writer threads. `to` must outlive its use; set it before the threads that
// write lines start.
void capture_output(line_capture* to);

// Writes "[<level>] [<where>] <text>" and a line feed to standard error in one
// insertion, then flushes. `text` may hold bytes from outside (a line read, a
// token): control characters but tab are shown as \xHH, so that no text can
// end the line or forge another, and a text longer than LOG_TEXT_LIMIT is
// shortened, its length noted ("... (<n> bytes, shortened)").
void log_line(std::string_view level, std::string_view where, std::string_view text);

// Bytes of a log line's text shown before it is shortened: well within the
// smallest OUTPUT_BUFFER, so that a long line is never lost whole.
inline constexpr std::size_t LOG_TEXT_LIMIT = 2048;

// Appends `text` to `out` as log_line shows it.
void append_log_text(std::string& out, std::string_view text);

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
// The same for a match of an alert-only rule, whose data passed:
//   [info] [alert] <rule token> tcp <client>:<port> - <server>:<port>
void log_alert(std::string_view token, std::string_view protocol, std::string_view endpoints);

// Writes every line queued so far, flushes both standard streams and ends
// the process with `status` at once.
// Static destructors are not run: worker threads may still be handling
// packets, and nothing they use may be destroyed under them.
[[noreturn]] void end_process(int status);

// "[fatal] [<where>] <reason>", then end_process(1).
[[noreturn]] void fail_process(std::string_view where, std::string_view reason);

}  // namespace nfq
