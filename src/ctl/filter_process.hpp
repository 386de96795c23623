// SPDX-License-Identifier: GPL-2.0-or-later
// The filter as nfqctl runs it: a child process with the environment a run's
// options give it, whose standard output and error are read line by line
// from nfqctl's poll loop, and whose exit is seen through its pidfd. Used on
// nfqctl's main thread.
//
//   filter_process f;
//   f.spawn(find_filter(""), filter_environment(options, shape));
//   std::vector<pollfd> fds; f.add_poll_fds(fds); poll(...);
//   if (std::optional<int> status = f.read_polled(fds, on_line)) ...  // it exited
#pragma once

#include <poll.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ctl/controller.hpp"
#include "ctl/events.hpp"
#include "ctl/subprocess.hpp"

namespace nfqctl {

// The filter program: the one given, else the one beside nfqctl, else on PATH.
std::string find_filter(const std::string& given);

// How a run lays out its queues, which the filter's environment says.
struct queue_shape {
  unsigned segment_queues = 0;    // UDP's own queues, bound segmenting (SEGMENT_QUEUES)
  bool whole_aggregates = false;  // QUEUE_GSO=1
  bool routes_traffic = false;    // the forward hook is filtered
};

// nfqctl's environment, less what the run decides, plus what it decides.
std::vector<std::string> filter_environment(const run_options& options, const queue_shape& shape);

class filter_process {
 public:
  using line_handler = std::function<void(const std::string&, output_stream)>;

  // Starts `path` with `env` and a control socket of its own
  // (HANDOVER_CONTROL_FD); with `state_from` (a handover, ctl/handover_channel.hpp)
  // it takes over from a running filter, its state read from there
  // (HANDOVER_FROM_FD). Throws std::system_error when it cannot.
  void spawn(const std::string& path, const std::vector<std::string>& env, int state_from = -1);
  // Passes `state_to` to the filter over its control socket: it writes its
  // state there and ends. False when the filter is gone.
  bool hand_over(int state_to);
  // Appends what to poll for it: its two output pipes and its exit.
  void add_poll_fds(std::vector<pollfd>& fds);
  // After the poll: each whole line read goes to `on_line`. Once the filter
  // has exited (its last lines read first), its wait status.
  std::optional<int> read_polled(const std::vector<pollfd>& fds, const line_handler& on_line);

  bool write_stdin(const std::string& data) { return child_.write_stdin(data); }
  void close_stdin() { child_.close_stdin(); }
  int wait_or_kill(int timeout_ms) { return child_.wait_or_kill(timeout_ms); }
  bool running() const { return child_.running(); }

 private:
  // Splits a pipe's bytes into lines.
  class line_buffer {
   public:
    bool read_from(int fd,
                   const std::function<void(const std::string&)>& on_line);  // false at end of file
    void clear() { partial_.clear(); }

   private:
    std::string partial_;
  };
  void drain(int fd, line_buffer& buf, output_stream s, const line_handler& on_line);

  child_process child_;
  unique_fd control_;  // our end of its control socket
  line_buffer out_, err_;
  int out_at_ = -1, err_at_ = -1, pid_at_ = -1;  // in the last poll's descriptors
};

}  // namespace nfqctl
