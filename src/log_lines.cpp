/*
 * Writes the process's output lines and ends the process. Each line is assembled in one string,
 * then written and flushed at once, so a reader on a pipe need not wait for a buffer to fill.
 * Block reports and rate-limited warnings both go through log_line to standard error.
 */
#include "log_lines.hpp"

#include <iostream>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

void write_stdout_line(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  std::cout.flush();
}

void log_line(std::string_view level, std::string_view where, std::string_view text) {
  std::string out;
  // The 7 counts the fixed characters: "[", "] [", "] " and the newline.
  out.reserve(level.size() + where.size() + text.size() + 7);
  out.append("[").append(level).append("] [").append(where).append("] ").append(text);
  out.push_back('\n');
  std::cerr.write(out.data(), static_cast<std::streamsize>(out.size()));
  std::cerr.flush();
}

void log_block(std::string_view rule, std::string_view protocol, std::string_view endpoints) {
  std::string text;
  text.reserve(rule.size() + protocol.size() + endpoints.size() + 2);
  text.append(rule).append(" ").append(protocol).append(" ").append(endpoints);
  log_line("info", "block", text);
}

namespace {
constexpr unsigned LIMITED_LINES_PER_SECOND = 5;

struct warning_window {
  std::int64_t second = -1;
  unsigned written = 0;
  std::uint64_t held_back = 0;
};
// One window per thread needs no lock, but the limit is per thread too: four threads may write 20
// lines a second.
thread_local warning_window warnings;
}  // namespace

void log_warning_limited(std::string_view where, std::string_view text) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  if (now.tv_sec != warnings.second) {
    warnings.second = now.tv_sec;
    warnings.written = 0;
  }
  // The held-back count survives the change of second: of 8 warnings in one second 5 are written,
  // and the next second's first line reports 3.
  if (warnings.written >= LIMITED_LINES_PER_SECOND) {
    ++warnings.held_back;
    return;
  }
  ++warnings.written;
  if (warnings.held_back == 0) {
    log_line("warning", where, text);
    return;
  }
  std::string line(text);
  line += " (" + std::to_string(warnings.held_back) + " similar lines held back)";
  warnings.held_back = 0;
  log_line("warning", where, line);
}

void write_stderr(std::string_view text) {
  std::cerr.write(text.data(), static_cast<std::streamsize>(text.size()));
  std::cerr.flush();
}

void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // Skips static destructors and atexit handlers, hence the explicit flushes above.
  std::_Exit(status);
}
