// SPDX-License-Identifier: GPL-2.0-or-later
#include "protocol/contract_lines.hpp"

namespace nfq::protocol {

namespace {
// Nothing goes between the two parts, so a prefix constant must end in its own space: "BLOCKED "
// and "1C61" give "BLOCKED 1C61".
std::string joined(std::string_view prefix, std::string_view rest) {
  std::string line;
  line.reserve(prefix.size() + rest.size());
  line.append(prefix).append(rest);
  return line;
}
}  // namespace

std::string queues_line(std::uint16_t first, std::uint16_t last) {
  return joined(QUEUES_PREFIX, std::to_string(first) + " " + std::to_string(last));
}

std::string segment_queues_line(std::uint16_t first, std::uint16_t last) {
  return joined(SEGMENT_QUEUES_PREFIX, std::to_string(first) + " " + std::to_string(last));
}

std::string blocked_line(std::string_view token) { return joined(BLOCKED_PREFIX, token); }

std::string alert_line(std::string_view token) { return joined(ALERT_PREFIX, token); }

std::string new_connection_line(std::string_view connection) {
  return joined(NEW_CONNECTION_PREFIX, connection);
}

std::string connection_closed_line(std::string_view connection) {
  return joined(CONNECTION_CLOSED_PREFIX, connection);
}

std::string log_text(std::string_view level, std::string_view where, std::string_view text) {
  std::string out;
  // The 6 counts the fixed characters: one for "[", three for "] [" and two for "] ".
  out.reserve(level.size() + where.size() + text.size() + 6);
  out.append("[").append(level).append("] [").append(where).append("] ").append(text);
  return out;
}

void append_escaped(std::string& out, char c) {
  // Where char is signed, a byte from 0x80 up would be negative and count as a control byte; as
  // unsigned it passes unchanged, so UTF-8 text stays readable.
  const auto byte = static_cast<unsigned char>(c);
  if ((byte >= 0x20 || byte == '\t') && byte != 0x7f) {
    out.push_back(c);
    return;
  }
  static constexpr char digits[] = "0123456789abcdef";
  // ESC, 0x1b, splits into 1 and 11 and is written \x1b. A backslash in the input is not escaped
  // itself, so the output is for reading and cannot be decoded back with certainty.
  out.append("\\x").push_back(digits[byte >> 4]);
  out.push_back(digits[byte & 0xf]);
}

std::string escaped(std::string_view text) {
  std::string out;
  // A lower bound only: an escaped byte takes four characters instead of one, and the string then
  // grows as needed.
  out.reserve(text.size());
  for (const char c : text) append_escaped(out, c);
  return out;
}

std::string text::block(std::string_view token, std::string_view protocol,
                        std::string_view endpoints) {
  std::string out;
  // The 2 is for the two spaces between the three parts.
  out.reserve(token.size() + protocol.size() + endpoints.size() + 2);
  out.append(token).append(" ").append(protocol).append(" ").append(endpoints);
  return out;
}

// The fixed lines are the log lines they stand for.
static_assert(UPDATE_DONE_LINE.ends_with(text::update_done));
static_assert(UPDATE_FAILED_LINE.ends_with(text::update_failed));
// "[info] [" is 8 characters long, so the name between the second pair of brackets starts at index
// 8; renaming it in one place only stops the build.
static_assert(BLOCK_LINE_PREFIX.substr(8, where::block.size()) == where::block);
static_assert(ALERT_LINE_PREFIX.substr(8, where::alert.size()) == where::alert);

}  // namespace nfq::protocol
