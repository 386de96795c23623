// SPDX-License-Identifier: GPL-2.0-or-later
#include "control/output.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "control/contract.hpp"
#include "control/settings.hpp"
#include "control/thread_name.hpp"

namespace nfq {

namespace {

// Lines one thread has handed to one stream's writer and that are not yet
// written. Shared by its thread and the writer, under its own mutex, so
// threads never contend with each other.
struct line_queue {
  std::mutex mutex;
  std::deque<std::string> lines;        // guarded by mutex
  std::size_t bytes = 0;                // guarded by mutex
  std::uint64_t dropped_droppable = 0;  // guarded by mutex
  std::uint64_t dropped_other = 0;      // guarded by mutex
};

// One standard stream written by a thread of its own.
class stream_writer {
 public:
  stream_writer(int fd, std::string_view name) : fd_(fd), name_(name) {}

  void start(std::size_t bound) {
    bound_ = bound;
    // Lines that may go first hold at most a sixteenth of the bound, so that
    // a controller that falls behind loses connection lines long before a
    // block line is at risk.
    droppable_bound_ = bound / 16;
    thread_ = std::thread([this] {
      name_this_thread(std::string(name_) + " writer");
      run();
    });
    thread_.detach();
    started_.store(true, std::memory_order_release);
  }
  bool started() const noexcept { return started_.load(std::memory_order_acquire); }

  // Lines lost since the start, as the writer has collected them so far.
  output_drops dropped() const noexcept {
    return {total_droppable_.load(std::memory_order_relaxed),
            total_other_.load(std::memory_order_relaxed)};
  }

  // Queues `line` (with its line feed) from the calling thread; never waits
  // for the stream.
  void push(std::string&& line, bool droppable) {
    line_queue& q = own_queue();
    {
      const std::lock_guard<std::mutex> lock(q.mutex);
      const std::size_t limit = droppable ? droppable_bound_ : bound_;
      if (q.bytes + line.size() > limit) {
        ++(droppable ? q.dropped_droppable : q.dropped_other);
        return;
      }
      q.bytes += line.size();
      q.lines.push_back(std::move(line));
    }
    wake();
  }

  // Returns once every line queued before the call is written.
  void flush() {
    const std::uint64_t target = flush_requests_.fetch_add(1) + 1;
    wake();
    for (std::uint64_t done = flushed_.load(); done < target; done = flushed_.load()) {
      flushed_.wait(done);
    }
  }

 private:
  line_queue& own_queue() {
    // One queue per thread and stream, registered on the thread's first line.
    thread_local std::shared_ptr<line_queue> mine[2];
    std::shared_ptr<line_queue>& slot = mine[fd_ == STDOUT_FILENO ? 0 : 1];
    if (slot == nullptr) {
      slot = std::make_shared<line_queue>();
      const std::lock_guard<std::mutex> lock(queues_mutex_);
      queues_.push_back(slot);
    }
    return *slot;
  }

  void wake() {
    pending_.fetch_add(1, std::memory_order_release);
    pending_.notify_one();
  }

  void run() {
    std::vector<std::string> taken;
    std::string out;
    for (;;) {
      const std::uint32_t seen = pending_.load(std::memory_order_acquire);
      const std::uint64_t requested = flush_requests_.load();
      bool wrote = false;
      for (const std::shared_ptr<line_queue>& q : snapshot()) {
        {
          const std::lock_guard<std::mutex> lock(q->mutex);
          const std::uint64_t droppable = std::exchange(q->dropped_droppable, 0);
          const std::uint64_t other = std::exchange(q->dropped_other, 0);
          dropped_droppable_ += droppable;
          dropped_other_ += other;
          total_droppable_.fetch_add(droppable, std::memory_order_relaxed);
          total_other_.fetch_add(other, std::memory_order_relaxed);
          for (std::string& line : q->lines) taken.push_back(std::move(line));
          q->lines.clear();
          q->bytes = 0;
        }
        if (taken.empty()) continue;
        // One queue's lines in one write, in their order.
        out.clear();
        for (const std::string& line : taken) out += line;
        taken.clear();
        write_all(out);
        wrote = true;
      }
      if (wrote) continue;
      // Caught up: say what was lost meanwhile, then sleep until a line comes.
      if (dropped_droppable_ + dropped_other_ != 0) {
        const std::string text =
            contract::text::lines_dropped(name_, dropped_droppable_, dropped_other_);
        dropped_droppable_ = 0;
        dropped_other_ = 0;
        log_line("warning", contract::where::output, text);
        continue;
      }
      flushed_.store(requested);
      flushed_.notify_all();
      pending_.wait(seen, std::memory_order_acquire);
    }
  }

  // The registered queues; those of threads that ended are let go once empty.
  const std::vector<std::shared_ptr<line_queue>>& snapshot() {
    const std::lock_guard<std::mutex> lock(queues_mutex_);
    std::erase_if(queues_, [](const std::shared_ptr<line_queue>& q) {
      if (q.use_count() != 1) return false;
      const std::lock_guard<std::mutex> inner(q->mutex);
      return q->lines.empty();
    });
    current_ = queues_;
    return current_;
  }

  void write_all(const std::string& out) {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fd_, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // the reader is gone: nothing left to tell it
      done += static_cast<std::size_t>(n);
    }
  }

  const int fd_;
  const std::string_view name_;
  std::size_t bound_ = 0;
  std::size_t droppable_bound_ = 0;
  std::atomic<bool> started_{false};
  std::thread thread_;
  std::mutex queues_mutex_;
  std::vector<std::shared_ptr<line_queue>> queues_;   // guarded by queues_mutex_
  std::vector<std::shared_ptr<line_queue>> current_;  // the writer's copy
  std::atomic<std::uint32_t> pending_{0};
  std::atomic<std::uint64_t> flush_requests_{0};
  std::atomic<std::uint64_t> flushed_{0};
  std::uint64_t dropped_droppable_ = 0;            // writer thread only: not yet reported
  std::uint64_t dropped_other_ = 0;                // writer thread only: not yet reported
  std::atomic<std::uint64_t> total_droppable_{0};  // written by the writer thread, read by anyone
  std::atomic<std::uint64_t> total_other_{0};
};

// Never destroyed: workers may write until the process ends.
stream_writer& out_writer() {
  static auto* w = new stream_writer(STDOUT_FILENO, "output");
  return *w;
}
stream_writer& err_writer() {
  static auto* w = new stream_writer(STDERR_FILENO, "error");
  return *w;
}

// Set by capture_output; read on every line.
std::atomic<line_capture*> captured{nullptr};

}  // namespace

void capture_output(line_capture* to) { captured.store(to, std::memory_order_release); }

std::size_t output_buffer_from_env() {
  return static_cast<std::size_t>(env_integer("OUTPUT_BUFFER", 4096, MAX_OUTPUT_BUFFER,
                                              DEFAULT_OUTPUT_BUFFER, contract::where::output));
}

output_drops output_lines_dropped(bool standard_output) {
  return standard_output ? out_writer().dropped() : err_writer().dropped();
}

void start_output_writers(std::size_t bound) {
  if (out_writer().started()) return;
  std::cout.flush();
  std::cerr.flush();
  err_writer().start(bound);
  out_writer().start(bound);
}

void write_stdout_line(std::string_view line) {
  if (line_capture* to = captured.load(std::memory_order_acquire)) {
    to->stdout_line(line);
    return;
  }
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  if (out_writer().started()) {
    const bool droppable = line.starts_with(protocol::CONNECTION_LINE_PREFIX);
    out_writer().push(std::move(out), droppable);
    return;
  }
  std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  std::cout.flush();
}

void append_log_text(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (out.size() - start >= LOG_TEXT_LIMIT) {
      out += contract::text::shortened(text.size());
      return;
    }
    protocol::append_escaped(out, text[i]);
  }
}

void log_line(std::string_view level, std::string_view where, std::string_view text) {
  std::string out;
  out.reserve(level.size() + where.size() + std::min(text.size(), LOG_TEXT_LIMIT) + 48);
  out.append("[").append(level).append("] [").append(where).append("] ");
  append_log_text(out, text);
  if (line_capture* to = captured.load(std::memory_order_acquire)) {
    to->stderr_line(out);
    return;
  }
  out.push_back('\n');
  if (err_writer().started()) {
    const bool droppable = level == "warning";
    err_writer().push(std::move(out), droppable);
    return;
  }
  std::cerr.write(out.data(), static_cast<std::streamsize>(out.size()));
  std::cerr.flush();
}

void log_block(std::string_view token, std::string_view protocol, std::string_view endpoints) {
  log_line("info", contract::where::block, contract::text::block(token, protocol, endpoints));
}

void log_alert(std::string_view token, std::string_view protocol, std::string_view endpoints) {
  log_line("info", contract::where::alert, contract::text::block(token, protocol, endpoints));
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

void flush_output() {
  if (out_writer().started()) out_writer().flush();
  // The output writer may have logged its count of dropped lines.
  if (err_writer().started()) err_writer().flush();
  std::cout.flush();
  std::cerr.flush();
}

void end_process(int status) {
  flush_output();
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
