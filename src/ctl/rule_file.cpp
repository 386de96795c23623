// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/rule_file.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <sstream>
#include <system_error>

namespace nfqctl {

std::size_t rule_file::count(protocol::direction d) const {
  return static_cast<std::size_t>(std::count_if(
      rules.begin(), rules.end(), [d](const file_rule& r) { return r.direction == d; }));
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

struct line_parse {
  bool is_rule = false;
  file_rule rule;
  std::string error;
};

// A line being read from `at` on; each step leaves `at` past what it read, or
// says what is wrong.
struct cursor {
  std::string_view text;
  std::size_t at = 0;

  bool done() const { return at == text.size(); }
  char next() const { return text[at]; }
  void skip_blanks() {
    while (!done() && is_blank(next())) ++at;
  }
};

// "client" or "server", then the '/' that opens the pattern.
std::string read_direction(cursor& c, protocol::direction& out) {
  std::size_t word_end = c.at;
  while (word_end < c.text.size() && !is_blank(c.text[word_end]) && c.text[word_end] != '/') {
    ++word_end;
  }
  const std::string_view word = c.text.substr(c.at, word_end - c.at);
  if (word.empty()) return "a rule starts with its direction: client or server";
  if (word == "client") {
    out = protocol::direction::client;
  } else if (word == "server") {
    out = protocol::direction::server;
  } else {
    return "unknown direction '" + std::string(word) + "' (expected client or server)";
  }
  c.at = word_end;
  c.skip_blanks();
  if (c.done() || c.next() != '/') return "expected '/' to open the pattern";
  ++c.at;
  return {};
}

// The pattern up to its closing '/': "\/" is a slash of the pattern, "\xHH"
// needs two hex digits, other escapes are the expression's own.
std::string read_pattern(cursor& c, std::string& pattern) {
  const std::string_view text = c.text;
  const std::size_t n = text.size();
  std::size_t& i = c.at;
  while (i < n) {
    const char ch = text[i];
    if (ch == '/') {
      ++i;
      return {};
    }
    if (ch == '\0') return "raw zero byte in the pattern (write \\x00)";
    if (ch != '\\') {
      pattern.push_back(ch);
      ++i;
      continue;
    }
    if (i + 1 == n) break;  // a lone backslash at the end: the pattern is not closed
    const char e = text[i + 1];
    if (e == '/') {
      pattern.push_back('/');
      i += 2;
    } else if (e == 'x') {
      if (i + 3 >= n || !is_hex(text[i + 2]) || !is_hex(text[i + 3])) {
        return "\\x must be followed by two hex digits";
      }
      pattern.append(text.substr(i, 4));
      i += 4;
    } else {
      pattern.push_back('\\');
      pattern.push_back(e);
      i += 2;
    }
  }
  return "the pattern is not closed with '/'";
}

// What a line that goes on past the rule's end may have meant.
std::string slash_hint(std::string_view rest) {
  return rest.find('/') == std::string_view::npos ? ""
                                                  : "; a '/' inside the pattern is written '\\/'";
}

// The flags after the pattern: i, s, m and e, each once.
std::string read_flags(cursor& c, bool& caseless, bool& dotall, bool& multiline,
                       bool& every_payload) {
  while (!c.done() && is_letter(c.next())) {
    const char f = c.next();
    bool* slot = f == 'i'   ? &caseless
                 : f == 's' ? &dotall
                 : f == 'm' ? &multiline
                 : f == 'e' ? &every_payload
                            : nullptr;
    if (slot == nullptr)
      return std::string("unknown flag '") + f + "' (supported: i, s, m, e)" +
             slash_hint(c.text.substr(c.at));
    if (*slot) return std::string("flag '") + f + "' given twice";
    *slot = true;
    ++c.at;
  }
  return {};
}

bool is_option_end(char c) { return is_blank(c) || c == '#'; }

// A value of msg= or category=: a word, or text in double quotes without
// a double quote or control byte inside.
std::string read_value(cursor& c, std::string_view key, std::string& out) {
  if (!c.done() && c.next() == '"') {
    const std::size_t close = c.text.find('"', c.at + 1);
    if (close == std::string_view::npos) return std::string(key) + "= is not closed with '\"'";
    out = std::string(c.text.substr(c.at + 1, close - c.at - 1));
    c.at = close + 1;
    if (!c.done() && !is_option_end(c.next())) return "expected a blank after the closing '\"'";
  } else {
    while (!c.done() && !is_option_end(c.next())) out.push_back(c.text[c.at++]);
  }
  for (const char ch : out) {
    if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
      return std::string(key) + "= holds a control byte";
    if (ch == '"') return std::string(key) + "= holds a '\"' (quote the whole value)";
  }
  if (out.empty()) return std::string(key) + "= needs a value";
  return {};
}

// "1001": a decimal id from 1 to 4294967295 without a leading zero.
bool read_id(std::string_view text, std::uint32_t& out) {
  if (text.empty() || text.size() > 10 || text[0] == '0') return false;
  std::uint64_t id = 0;
  for (const char ch : text) {
    if (ch < '0' || ch > '9') return false;
    id = id * 10 + static_cast<std::uint64_t>(ch - '0');
  }
  if (id > UINT32_MAX) return false;
  out = static_cast<std::uint32_t>(id);
  return true;
}

// The options after the flags, up to a comment or the end of the line.
std::string read_options(cursor& c, file_rule& rule) {
  bool action = false, id = false, msg = false, category = false;
  for (c.skip_blanks(); !c.done() && c.next() != '#'; c.skip_blanks()) {
    const std::size_t start = c.at;
    std::size_t word_end = start;
    while (word_end < c.text.size() && !is_option_end(c.text[word_end]) && c.text[word_end] != '=')
      ++word_end;
    const std::string_view word = c.text.substr(start, word_end - start);
    c.at = word_end;
    const auto once = [&](bool& seen) -> std::string {
      if (seen) return "option '" + std::string(word) + "' given twice";
      seen = true;
      return {};
    };
    std::string error;
    const bool has_value = !c.done() && c.next() == '=';
    if ((word == "alert" || word == "block") && !has_value) {
      error = action ? "the action (alert or block) given twice" : once(action);
      rule.alert_only = word == "alert";
    } else if (word == "id" && has_value) {
      ++c.at;
      std::size_t end = c.at;
      while (end < c.text.size() && !is_option_end(c.text[end])) ++end;
      const std::string_view value = c.text.substr(c.at, end - c.at);
      c.at = end;
      error = once(id);
      if (error.empty() && !read_id(value, rule.id))
        error = "id must be a number from 1 to 4294967295 without a leading zero, not '" +
                std::string(value) + "'";
    } else if ((word == "msg" || word == "category") && has_value) {
      ++c.at;
      error = once(word == "msg" ? msg : category);
      if (error.empty()) error = read_value(c, word, word == "msg" ? rule.msg : rule.category);
    } else {
      error = "unexpected text after the rule: '" + std::string(c.text.substr(start)) + "'" +
              slash_hint(c.text.substr(start));
    }
    if (!error.empty()) return error;
  }
  return {};
}

// Parses one line (without its line feed).
line_parse parse_line(std::string_view text) {
  line_parse out;
  cursor c{text};
  c.skip_blanks();
  if (c.done() || c.next() == '#') return out;
  out.is_rule = true;
  const std::size_t start = c.at;
  std::string pattern;
  bool dotall = false, multiline = false;
  out.error = read_direction(c, out.rule.direction);
  if (out.error.empty()) out.error = read_pattern(c, pattern);
  if (out.error.empty())
    out.error = read_flags(c, out.rule.caseless, dotall, multiline, out.rule.every_payload);
  if (!out.error.empty()) return out;
  const std::size_t end = c.at;
  if (!c.done() && !is_option_end(c.next())) {
    out.error = "unexpected text after the rule: '" + std::string(text.substr(c.at)) + "'" +
                slash_hint(text.substr(c.at));
    return out;
  }
  out.error = read_options(c, out.rule);
  if (!out.error.empty()) return out;
  if (pattern.empty() && !out.rule.every_payload) {
    out.error = "empty pattern (it would match every payload; the flag e says that is meant)";
    return out;
  }
  // Inline options have the same meaning as HS_FLAG_DOTALL and HS_FLAG_MULTILINE,
  // which the filter's token format cannot carry.
  out.rule.pattern = std::string(dotall ? "(?s)" : "") + (multiline ? "(?m)" : "") + pattern;
  out.rule.source = std::string(text.substr(start, end - start));
  return out;
}

}  // namespace

rule_file parse_rules(std::string_view text) {
  rule_file file;
  int line_no = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line_parse parsed = parse_line(line);
    if (!parsed.is_rule) continue;
    if (!parsed.error.empty()) {
      file.errors.push_back({line_no, std::move(parsed.error)});
      continue;
    }
    parsed.rule.line = line_no;
    file.rules.push_back(std::move(parsed.rule));
  }
  // Events and metrics name a rule by its id: two rules with one id would be
  // told apart by nothing.
  std::map<std::uint32_t, int> id_line;
  for (const file_rule& r : file.rules) {
    if (r.id == 0) continue;
    const auto [it, fresh] = id_line.emplace(r.id, r.line);
    if (!fresh)
      file.errors.push_back({r.line, "id " + std::to_string(r.id) + " already given at line " +
                                         std::to_string(it->second) +
                                         " (ids are unique in a file)"});
  }
  std::stable_sort(file.errors.begin(), file.errors.end(),
                   [](const rule_error& a, const rule_error& b) { return a.line < b.line; });
  // A repeated rule compiles and works, but its blocks are all reported against
  // the first line naming it, so the later line is likely a mistake.
  std::map<std::tuple<protocol::direction, bool, std::string>, int> first_line;
  for (const file_rule& r : file.rules) {
    const auto [it, fresh] =
        first_line.emplace(std::tuple{r.direction, r.caseless, r.pattern}, r.line);
    if (!fresh)
      file.warnings.push_back({r.line, "same rule as line " + std::to_string(it->second) +
                                           " (its blocks are reported against line " +
                                           std::to_string(it->second) + ")"});
  }
  return file;
}

rule_file load_rule_file(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    throw std::system_error(EISDIR, std::generic_category(), "cannot read " + path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw std::system_error(errno, std::generic_category(), "cannot read " + path);
  return parse_rules(text.str());
}

}  // namespace nfqctl
