// SPDX-License-Identifier: GPL-2.0-or-later
// Every text the filter shows the outside world, in one place.
//
// Controllers and the tests read these: the lines on standard output, the
// "[level] [where] text" lines on standard error (the `where` part included)
// and the messages of exceptions that end up in a "[fatal]" line. Change none
// of them without changing their readers; new output gets new texts.
//
//   write_stdout_line(contract::blocked_line(token));        // "BLOCKED <token>"
//   log_line("info", contract::where::updater, contract::text::update_done);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/contract_lines.hpp"

namespace nfq::contract {

// ---------------------------------------------------------------------------
// Standard output: the controller's protocol.

// The lines controllers parse are defined with their readers, in
// protocol/contract_lines.hpp.
using protocol::alert_line;              // "ALERT <token>"
using protocol::blocked_line;            // "BLOCKED <token>"
using protocol::connection_closed_line;  // "[+] Connection closed: <client>:<port> -
                                         // <server>:<port>"
using protocol::new_connection_line;     // "[+] New connection <client>:<port> - <server>:<port>"
using protocol::queues_line;             // "QUEUES <first> <last>"
using protocol::segment_queues_line;     // "SEGMENT QUEUES <first> <last>" (QUEUE_GSO=1)

// ---------------------------------------------------------------------------
// Standard error: the `where` of each log line.

namespace where {
inline constexpr std::string_view main = "main";
using protocol::where::updater;
inline constexpr std::string_view rule_token = "decode_regex";
inline constexpr std::string_view rule_compiler = "RegexRules.fill_ruleset";
inline constexpr std::string_view packet_handler = "NetfilterQueue.queue_cb";
inline constexpr std::string_view matcher = "filter_callback";
inline constexpr std::string_view stream_close = "NetfilterQueue.clean_stream_by_id";
using protocol::where::alert;
using protocol::where::block;
inline constexpr std::string_view cut_table = "cut_table";
inline constexpr std::string_view fragments = "ip_reassembly";
inline constexpr std::string_view tcp_tracker = "tcp_tracker";
inline constexpr std::string_view queue = "queue";
inline constexpr std::string_view output = "output";
// A worker that ends: "[fatal] [worker <queue>] <reason>".
std::string worker(std::uint16_t queue);
}  // namespace where

// ---------------------------------------------------------------------------
// Standard error: the texts.

namespace text {
// main
std::string using_threads(int n);  // "Using <n> threads"
// "Matching in <stream|block> mode"
std::string match_mode(bool stream);
// "MATCH_MODE is neither block nor stream, using stream"
inline constexpr std::string_view bad_match_mode =
    "MATCH_MODE is neither block nor stream, using stream";
// "cannot open the queues: <strerror> (errno <n>)"
std::string queues_failed(int error);
std::string queues_assigned(std::uint16_t first, std::uint16_t last, int threads);
// "Queues <first>:<last> take aggregates segmented (SEGMENT_QUEUES), the others whole"
std::string segment_queues_assigned(std::uint16_t first, std::uint16_t last);
// updater
using protocol::text::update_done;    // "Config update done"
using protocol::text::update_failed;  // "Failed to build new configuration!"
using protocol::text::updating;       // "Updating configuration with line "
inline constexpr std::string_view input_ended = "cin.eof()";
inline constexpr std::string_view input_failed = "cin.bad()";
// decode_regex
std::string token_too_short(std::string_view token);
std::string token_bad_case(char c, std::string_view token);
std::string token_bad_direction(char c, std::string_view token);
std::string token_bad_hex(std::string_view hex);
// "invalid rule attributes (<text>) in '<token>', must be [a][id], skipping..."
std::string token_bad_attributes(std::string_view attributes, std::string_view token);
// RegexRules.fill_ruleset
std::string compile_failed(std::string_view compiler_message);
// NetfilterQueue.queue_cb
inline constexpr std::string_view malformed_packet = "malformed packet accepted unchanged: ";
inline constexpr std::string_view verdict_for_gone_packet =
    "the kernel no longer held a packet given a verdict (ENOENT), ignored";
inline constexpr std::string_view malformed_segment = "unreadable TCP segment with data dropped: ";
inline constexpr std::string_view malformed_datagram =
    "unreadable UDP datagram with payload dropped: ";
inline constexpr std::string_view unreached_payload =
    "TCP or UDP payload behind headers the filter does not read as its receiver does, dropped";
inline constexpr std::string_view unreadable_segment = "TCP segment the follower cannot read: ";
inline constexpr std::string_view rewrite_failed = "cannot rewrite blocked TCP segment, dropped: ";
inline constexpr std::string_view aggregate_dropped =
    "GSO aggregate that cannot be inspected or rewritten where it was queued, dropped "
    "(UDP, longer than the kernel's copy, or rewritten off the input path)";
inline constexpr std::string_view urgent_in_fragments =
    "TCP segment with urgent data in IP fragments, which pass as they came (its receiver "
    "would take the urgent byte out of the stream): dropped, and with data its connection cut";
inline constexpr std::string_view handed_over_dropped =
    "packet reached a queue whose state went to the next filter, dropped (its sender sends it "
    "again through the next filter's queues)";
inline constexpr std::string_view cut_send_failed =
    "cannot send the cut segment from the raw socket: the connection's packets stay dropped";
inline constexpr std::string_view unparsable_message = "problems parsing";
inline constexpr std::string_view no_packet_header = "metaheader not set";
// "packet longer than the kernel's copy (<n> bytes), dropped"
std::string truncated_packet(std::uint32_t full_length);
// cut_table
std::string cut_table_full(std::size_t capacity);
// ip_reassembly
inline constexpr std::string_view fragment_overlap =
    "overlapping IP fragments: the whole datagram is dropped";
inline constexpr std::string_view fragment_invalid =
    "IP fragment that cannot be reassembled (longer than 65535 bytes, copied in part or "
    "malformed): the whole datagram is dropped";
std::string fragment_timeout(std::uint32_t seconds);
std::string fragment_bytes_full(std::size_t max_bytes);
std::string fragment_released_forgotten(std::size_t max_bytes);
// tcp_tracker
std::string connection_table_full(std::size_t capacity);
std::string half_open_evicted(std::size_t capacity);
std::string buffer_overflow(std::string_view connection, std::uint32_t limit);
std::string fail_open_held_full(std::string_view connection, std::uint32_t limit);
std::string inconsistent_data(std::string_view connection);
std::string pickup_unconfirmed(std::string_view connection, std::uint32_t seconds);
std::string unacked_full(std::string_view connection, std::uint32_t held, std::size_t budget);
// "TCP_UNACKED_BUDGET=<n> reached: room taken back from the connection holding unacknowledged
// bytes longest (<held> bytes held for the direction), connection cut: <connection>"
std::string unacked_reclaimed(std::string_view connection, std::uint32_t held, std::size_t budget);
std::string taken_up_after_gap(std::string_view connection);
std::string passed_bytes_cut(std::string_view connection);
std::string old_receiver_cut(std::string_view connection);
// "TCP segment in the name of an end that comes in on interface <bound>, come in on <came>
// (0: this host): dropped; TCP_BIND_INTERFACES=0 turns this off: <connection>"
std::string wrong_interface(std::string_view connection, std::uint32_t came, std::uint32_t bound);
std::string ended_forgotten(std::size_t capacity);
inline constexpr std::string_view unfollowed_cut =
    "data of a TCP connection not followed (its start not seen, or it ended): cut; "
    "TCP_PICKUP=1 picks such connections up";
// settings from the environment: "<variable> is neither 0 nor 1, using <0|1>"
std::string not_a_switch(std::string_view variable, bool fallback);
// main, with METRICS_ADDR: "Serving metrics on http://<address>/metrics"
std::string serving_metrics(std::string_view address);
// "<variable> is not between <low> and <high>, using <fallback>"
std::string out_of_range(std::string_view variable, std::uint64_t low, std::uint64_t high,
                         std::uint64_t fallback);
// main: "cannot give up the capabilities the filter does not need (<why>): it keeps them"
std::string capabilities_kept(std::string_view why);
// NTHREADS read as atoi reads it: "<variable>="<value>" is not a plain number, read as <n>"
std::string not_plain_number(std::string_view variable, std::string_view value, std::int64_t n);
// "FAIL_OPEN is neither 0 nor 1, the queues fail closed"
inline constexpr std::string_view bad_fail_open =
    "FAIL_OPEN is neither 0 nor 1, the queues fail closed";
inline constexpr std::string_view bad_queue_gso =
    "QUEUE_GSO is neither 0 nor 1, aggregates are queued segmented";
// queue: "receive buffer of queue <n>: asked for <asked> bytes (RCVBUF_SIZE), got <granted>"
std::string receive_buffer_short(std::uint16_t queue, int asked, int granted);
// output: "<n> lines dropped while standard <stream> was not read (<k> connection lines, <m>
// other)"
std::string lines_dropped(std::string_view stream, std::uint64_t droppable, std::uint64_t other);
// filter_callback, NetfilterQueue.clean_stream_by_id
inline constexpr std::string_view scan_failed = "Error while matching the stream (hs)";
inline constexpr std::string_view stream_open_failed = "Error opening the stream matcher (hs)";
inline constexpr std::string_view stream_close_failed = "Error closing the stream matcher (hs)";
// block: "<token> <tcp|udp> <endpoints>"
using protocol::text::block;
// filter_callback, at RELOAD_KEPT_RULE_SETS: an older rule set still scanning
// the connections open across the reloads since was given up.
// "older rule set given up for <n> connections (RELOAD_KEPT_RULE_SETS=<k>): they are cut at their
// next data" or, with RELOAD_FAIL_OPEN=1, "...: a pattern they began before a later reload is no
// longer caught"
std::string kept_rule_set_given_up(std::size_t connections, std::size_t limit, bool cut);
// What the block line names in place of a rule token for a connection cut so.
inline constexpr std::string_view reload_limit_cut = "RELOAD_KEPT_RULE_SETS";
// filter_callback, at RELOAD_TAIL_BYTES: a connection open across a reload
// kept less of its past than a rule of the new rule set may need.
// "connection open across a reload kept <held> of the <need> bytes a new rule needs
// (RELOAD_TAIL_BYTES=<k>): it is cut" or, with RELOAD_FAIL_OPEN=1, "...: a pattern split across the
// reload may be missed"
std::string reload_tail_short(std::size_t held, std::size_t need, std::size_t limit, bool cut);
// What the block line names in place of a rule token for a connection cut so.
inline constexpr std::string_view reload_tail_cut = "RELOAD_TAIL_BYTES";
inline constexpr std::string_view bad_reload_fail_open =
    "RELOAD_FAIL_OPEN is neither 0 nor 1, connections are cut at RELOAD_KEPT_RULE_SETS";
// A log text cut at LOG_TEXT_LIMIT ends "... (<n> bytes, shortened)".
std::string shortened(std::size_t length);
// metrics: "metrics on <address> can be read beyond this host's loopback: ..."
std::string metrics_beyond_loopback(std::string_view address);
// metrics: "METRICS_MAX_CONNECTIONS=<n> connections open: the oldest is closed for a new one"
std::string metrics_connections_full(std::uint32_t most);
// The count a rate-limited line carries for the lines held back before it.
std::string held_back(std::uint64_t count);  // " (<n> similar lines held back)"
}  // namespace text

// ---------------------------------------------------------------------------
// Exception messages (they reach "[fatal] [main] ..." or "[fatal] [worker ...] ...").

namespace error {
inline constexpr const char* queue_busy = "queueid is already busy";
inline constexpr const char* queue_permission =
    "no permission to bind netfilter queues: nfqfilter needs root or CAP_NET_ADMIN "
    "(and CAP_NET_RAW for the cuts it sends itself)";
inline constexpr const char* empty_block = "seq_len <= 0";
inline constexpr const char* segmenting_whole_block =
    "queue block: the segmenting queues must leave at least one queue";
inline constexpr const char* too_many_queues = "NFQueueSequence: too many queues!";
inline constexpr const char* already_started = "NFQueueSequence: already started!";
inline constexpr const char* unexpected_answer =
    "unexpected packet from kernel (expected NLMSG_ERROR packet)";
inline constexpr const char* socket_open = "mnl_socket_open";
inline constexpr const char* socket_bind = "mnl_socket_bind";
inline constexpr const char* socket_send = "mnl_socket_send";
inline constexpr const char* socket_option = "mnl_socket_setsockopt";
inline constexpr const char* socket_receive = "mnl_socket_recvfrom";
inline constexpr const char* message_walk = "mnl_cb_run";
inline constexpr const char* unknown_start = "unknown failure while starting the queues";
inline constexpr const char* unknown_worker = "unknown failure";
inline constexpr const char* scan = "Error while matching the stream with hyperscan";
inline constexpr const char* stream_open = "Cannot open stream match on hyperscan";
inline constexpr const char* stream_close = "Cannot close stream match on hyperscan";
inline constexpr const char* scratch = "Cannot alloc scratch";
inline constexpr const char* compile = "Failed to compile hyperscan db";
inline constexpr const char* token_length = "Invalid expression len (too small)";
inline constexpr const char* token_case = "Invalid is_case_sensitive";
inline constexpr const char* token_direction = "Invalid filter_direction";
inline constexpr const char* token_hex = "Invalid hex regex encoded value";
inline constexpr const char* token_attributes = "Invalid rule attributes";
// "NTHREADS=<value> is more queues than this process can hold: at most <n> (queue numbers
// from 1000 to 65535: <numbers>; one socket each within the open-file limit of <files>)"
std::string too_many_threads(std::string_view value, std::uint32_t most, std::uint32_t numbers,
                             std::uint64_t open_files);
// METRICS_ADDR: "METRICS_ADDR is not HOST:PORT ...: <value>", "cannot serve metrics on <address>:
// <why>"
std::string bad_metrics_address(std::string_view value);
std::string metrics_bind_failed(std::string_view address, std::string_view why);
}  // namespace error

}  // namespace nfq::contract
