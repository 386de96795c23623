// SPDX-License-Identifier: GPL-2.0-or-later
#include "control/contract.hpp"

#include <cstring>

namespace nfq::contract {

// Builds the wording of the filter's log and failure lines from values the caller passes in. The
// functions keep no state and log nothing: main, for one, hands the text:: results to log_line and
// the error:: result to fail_process. Views are copied into the returned string, so an argument
// need only live for the call. Settings such as RELOAD_TAIL_BYTES are spelled out in the literals,
// so renaming a setting means editing its message here too.
std::string where::worker(std::uint16_t queue) { return "worker " + std::to_string(queue); }

namespace text {

std::string using_threads(int n) { return "Using " + std::to_string(n) + " threads"; }

std::string match_mode(bool stream) {
  // The first literal becomes a std::string because two plain literals cannot be added, and the
  // parentheses keep the choice of word apart from the + on either side, which binds tighter than
  // ?:.
  return std::string("Matching in ") + (stream ? "stream" : "block") + " mode";
}

// Takes an errno value; main passes the code of the system_error it caught. On Linux 24 gives
// "cannot open the queues: Too many open files (errno 24)". The strerror text is copied at once,
// since a later call may overwrite its buffer.
std::string queues_failed(int error) {
  return "cannot open the queues: " + std::string(std::strerror(error)) + " (errno " +
         std::to_string(error) + ")";
}

// Both ends are inclusive: 1000, 1003 and 4 give "Queues: 1000:1003 threads assigned: 4".
std::string queues_assigned(std::uint16_t first, std::uint16_t last, int threads) {
  return "Queues: " + std::to_string(first) + ":" + std::to_string(last) +
         " threads assigned: " + std::to_string(threads);
}

// Reads properly only for a non-empty range, so main calls it only when segmenting() is above 0.
std::string segment_queues_assigned(std::uint16_t first, std::uint16_t last) {
  return "Queues " + std::to_string(first) + ":" + std::to_string(last) +
         " take aggregates segmented (SEGMENT_QUEUES), the others whole";
}

std::string token_too_short(std::string_view token) {
  return "invalid arg passed (" + std::string(token) + "), skipping...";
}

std::string token_bad_case(char c, std::string_view token) {
  // Without the std::string around the literal, adding c would move a pointer along the literal by
  // the character's value instead of appending it.
  return std::string("invalid is_case_sensitive (") + c + ") in '" + std::string(token) +
         "', must be '1' or '0', skipping...";
}

std::string token_bad_direction(char c, std::string_view token) {
  return std::string("invalid filter_direction (") + c + ") in '" + std::string(token) +
         "', must be 'C', 'S', skipping...";
}

std::string token_bad_hex(std::string_view hex) {
  return "invalid hex regex value (" + std::string(hex) + "), skipping...";
}

// Quotes the rejected attributes first and then the whole token they came from; both are views, so
// swapping them compiles and misleads the reader.
std::string token_bad_attributes(std::string_view attributes, std::string_view token) {
  return "invalid rule attributes (" + std::string(attributes) + ") in '" + std::string(token) +
         "', must be [a][id], skipping...";
}

std::string compile_failed(std::string_view compiler_message) {
  return "hs_db failed to compile: '" + std::string(compiler_message) + "' skipping...";
}

// Begins with the dots because it is a tail for text already cut: 5000 gives "... (5000 bytes,
// shortened)".
std::string shortened(std::size_t length) {
  return "... (" + std::to_string(length) + " bytes, shortened)";
}

// The flag only selects the consequence that is reported: true says the connections are cut at
// their next data, false that they live on with a pattern possibly uncaught. It has to match what
// the caller does with them.
std::string kept_rule_set_given_up(std::size_t connections, std::size_t limit, bool cut) {
  return "older rule set given up for " + std::to_string(connections) +
         " connections (RELOAD_KEPT_RULE_SETS=" + std::to_string(limit) + "): " +
         (cut ? "they are cut at their next data"
              : "a pattern they began before a later reload is no longer caught");
}

// The three sizes share one type, so their order matters: held 100, need 300 and limit 200 read
// "kept 100 of the 300 bytes a new rule needs (RELOAD_TAIL_BYTES=200)".
std::string reload_tail_short(std::size_t held, std::size_t need, std::size_t limit, bool cut) {
  return "connection open across a reload kept " + std::to_string(held) + " of the " +
         std::to_string(need) +
         " bytes a new rule needs (RELOAD_TAIL_BYTES=" + std::to_string(limit) +
         "): " + (cut ? "it is cut" : "a pattern split across the reload may be missed");
}

// Starts with a space so that it can be appended directly to a finished line.
std::string held_back(std::uint64_t count) {
  return " (" + std::to_string(count) + " similar lines held back)";
}

}  // namespace text
// From here on the definitions carry a qualified name, which must match an earlier declaration: a
// changed parameter list fails to compile. Inside the reopened namespace above, it would quietly
// define another overload.
std::string text::truncated_packet(std::uint32_t full_length) {
  return "packet longer than the kernel's copy (" + std::to_string(full_length) +
         " bytes), dropped";
}

std::string text::cut_table_full(std::size_t capacity) {
  return "table of cut connections full (CUT_TABLE_SIZE=" + std::to_string(capacity) +
         "): the oldest cut is forgotten";
}

std::string text::fragment_timeout(std::uint32_t seconds) {
  return "IP datagram still incomplete after FRAG_TIMEOUT=" + std::to_string(seconds) +
         " s: its fragments are dropped";
}

// Shares its opening with fragment_bytes_full, but here a datagram already released is forgotten,
// while there one is dropped.
std::string text::fragment_released_forgotten(std::size_t max_bytes) {
  return "IP fragments held reach FRAG_MAX_BYTES=" + std::to_string(max_bytes) +
         ": the oldest released datagram is forgotten before FRAG_TIMEOUT";
}

std::string text::fragment_bytes_full(std::size_t max_bytes) {
  return "IP fragments held reach FRAG_MAX_BYTES=" + std::to_string(max_bytes) +
         ": the oldest datagram is dropped";
}

std::string text::connection_table_full(std::size_t capacity) {
  return "connection table full (TCP_MAX_CONNECTIONS=" + std::to_string(capacity) +
         "): new connection refused";
}

// Same limit as connection_table_full with the opposite outcome: an old half-open entry makes way,
// where the other message refuses the new connection.
std::string text::half_open_evicted(std::size_t capacity) {
  return "connection table full (TCP_MAX_CONNECTIONS=" + std::to_string(capacity) +
         "): the oldest half-open connection is forgotten";
}

std::string text::buffer_overflow(std::string_view connection, std::uint32_t limit) {
  return "more out-of-order data than the receiver holds (" + std::to_string(limit) +
         " bytes), connection cut: " + std::string(connection);
}

// Differs from buffer_overflow in what is lost: only the segment is dropped here, whereas that
// message reports the connection cut.
std::string text::fail_open_held_full(std::string_view connection, std::uint32_t limit) {
  return "more out-of-order data than the receiver holds (" + std::to_string(limit) +
         " bytes) past a gap FAIL_OPEN may have passed, segment dropped: " +
         std::string(connection);
}

std::string text::inconsistent_data(std::string_view connection) {
  return "data sent again with other bytes than the data held for it, connection cut: " +
         std::string(connection);
}

std::string text::pickup_unconfirmed(std::string_view connection, std::uint32_t seconds) {
  return "picked-up stream not confirmed by its receiver within TCP_PICKUP_CONFIRM_TIMEOUT=" +
         std::to_string(seconds) + " s, followed from its first data: " + std::string(connection);
}

std::string text::unacked_full(std::string_view connection, std::uint32_t held,
                               std::size_t budget) {
  return "no room to keep passed data until it is acknowledged (" + std::to_string(held) +
         " bytes held for the direction, TCP_UNACKED_BUDGET=" + std::to_string(budget) +
         "), segment dropped: " + std::string(connection);
}

std::string text::taken_up_after_gap(std::string_view connection) {
  return "the receiver acknowledges data the filter never saw (passed uninspected with "
         "FAIL_OPEN), following it from there: " +
         std::string(connection);
}

// The counterpart of unacked_full: this one reports a connection cut to regain room, that one a
// single segment dropped. In both, held counts one direction's bytes and budget is the setting's
// value.
std::string text::unacked_reclaimed(std::string_view connection, std::uint32_t held,
                                    std::size_t budget) {
  return "TCP_UNACKED_BUDGET=" + std::to_string(budget) +
         " reached: room taken back from the connection holding unacknowledged bytes longest (" +
         std::to_string(held) +
         " bytes held for the direction), connection cut: " + std::string(connection);
}

std::string text::passed_bytes_cut(std::string_view connection) {
  return "data sent again with other bytes than passed, and the packet cannot be rewritten, "
         "connection cut: " +
         std::string(connection);
}

// The text prints bound before came, the reverse of the parameters: came 3 and bound 2 give "comes
// in on interface 2, come in on 3". An interface of 0 stands for this host.
std::string text::wrong_interface(std::string_view connection, std::uint32_t came,
                                  std::uint32_t bound) {
  return "TCP segment in the name of an end that comes in on interface " + std::to_string(bound) +
         ", come in on " + std::to_string(came) +
         " (0: this host): dropped; TCP_BIND_INTERFACES=0 turns this off: " +
         std::string(connection);
}

std::string text::old_receiver_cut(std::string_view connection) {
  return "data of a new connection where the receiver of an earlier one on the same endpoints "
         "(its end not seen) would take it, connection cut: " +
         std::string(connection);
}

std::string text::ended_forgotten(std::size_t capacity) {
  return "connections ended unseen remembered to the limit (TCP_ENDED_MEMORY=" +
         std::to_string(capacity) + "): the oldest is forgotten";
}

// The fallback is printed as the digit a user would set, so true reads "using 1".
std::string text::not_a_switch(std::string_view variable, bool fallback) {
  return std::string(variable) + " is neither 0 nor 1, using " + (fallback ? "1" : "0");
}

std::string text::serving_metrics(std::string_view address) {
  return "Serving metrics on http://" + std::string(address) + "/metrics";
}

std::string text::metrics_connections_full(std::uint32_t most) {
  return "METRICS_MAX_CONNECTIONS=" + std::to_string(most) +
         " connections open: the oldest is closed for a new one";
}

std::string text::metrics_beyond_loopback(std::string_view address) {
  return "metrics on " + std::string(address) +
         " can be read beyond this host's loopback: whoever reaches the port sees what is "
         "blocked and how much; bind 127.0.0.1 or allow only the scraper to it";
}

// The range 1000 to 65535 is fixed in the literal while its size comes in as numbers, which main
// takes from QUEUE_NUMBERS; the two must change together. Main builds value from getenv, so
// NTHREADS must be set, as a string_view cannot be made from a null pointer.
std::string error::too_many_threads(std::string_view value, std::uint32_t most,
                                    std::uint32_t numbers, std::uint64_t open_files) {
  return "NTHREADS=" + std::string(value) + " is more queues than this process can hold: at most " +
         std::to_string(most) + " (queue numbers from 1000 to 65535: " + std::to_string(numbers) +
         "; one socket each within the open-file limit of " + std::to_string(open_files) + ")";
}

// The value stands in quotes so that stray blanks in it show.
std::string error::bad_metrics_address(std::string_view value) {
  return "METRICS_ADDR is not HOST:PORT (an IPv4 address and a port from 1 to 65535): \"" +
         std::string(value) + "\"";
}

std::string error::metrics_bind_failed(std::string_view address, std::string_view why) {
  return "cannot serve metrics on " + std::string(address) + ": " + std::string(why);
}

// Low, high and fallback share a type, so a swap compiles unnoticed. The grace setting's 0, 5000
// and 20 would read "HANDOVER_GRACE_MS is not between 0 and 5000, using 20".
std::string text::out_of_range(std::string_view variable, std::uint64_t low, std::uint64_t high,
                               std::uint64_t fallback) {
  return std::string(variable) + " is not between " + std::to_string(low) + " and " +
         std::to_string(high) + ", using " + std::to_string(fallback);
}

std::string text::capabilities_kept(std::string_view why) {
  return "cannot give up the capabilities the filter does not need (" + std::string(why) +
         "): it keeps them";
}

// Shows the raw text beside the number taken from it: " 3x" for NTHREADS ends in "read as 3". The
// number is signed, so a negative reading prints as such.
std::string text::not_plain_number(std::string_view variable, std::string_view value,
                                   std::int64_t n) {
  return std::string(variable) + "=\"" + std::string(value) + "\" is not a plain number, read as " +
         std::to_string(n);
}

std::string text::receive_buffer_short(std::uint16_t queue, int asked, int granted) {
  return "receive buffer of queue " + std::to_string(queue) + ": asked for " +
         std::to_string(asked) + " bytes (RCVBUF_SIZE), got " + std::to_string(granted);
}

// The total is the sum of the two counts: 5 and 2 give "7 lines dropped", then "5 connection
// lines, 2 other". The stream name follows the word "standard", so it is passed as "output" or
// "error" alone.
std::string text::lines_dropped(std::string_view stream, std::uint64_t droppable,
                                std::uint64_t other) {
  return std::to_string(droppable + other) + " lines dropped while standard " +
         std::string(stream) + " was not read (" + std::to_string(droppable) +
         " connection lines, " + std::to_string(other) + " other)";
}

}  // namespace nfq::contract
