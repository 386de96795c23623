#include "control/output.hpp"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "control/contract.hpp"

namespace nfq {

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
  out.reserve(level.size() + where.size() + text.size() + 7);
  out.append("[").append(level).append("] [").append(where).append("] ").append(text);
  out.push_back('\n');
  std::cerr.write(out.data(), static_cast<std::streamsize>(out.size()));
  std::cerr.flush();
}

void log_block(std::string_view token, std::string_view protocol, std::string_view endpoints) {
  log_line("info", contract::where::block, contract::text::block(token, protocol, endpoints));
}

namespace {
constexpr unsigned LIMITED_LINES_PER_SECOND = 5;

struct warning_window {
  std::int64_t second = -1;
  unsigned written = 0;
  std::uint64_t held_back = 0;
};
thread_local warning_window warnings;
}  // namespace

void log_warning_limited(std::string_view where, std::string_view text) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  if (now.tv_sec != warnings.second) {
    warnings.second = now.tv_sec;
    warnings.written = 0;
  }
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
  line += contract::text::held_back(warnings.held_back);
  warnings.held_back = 0;
  log_line("warning", where, line);
}

void end_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  // Only the two output streams: flushing every stream would wait for the
  // lock of standard input, which the main thread holds while it waits for
  // the next configuration line, and the process would never end.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void fail_process(std::string_view where, std::string_view reason) {
  log_line("fatal", where, reason);
  end_process(1);
}

}  // namespace nfq
