// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/rule_file.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>
#include <sstream>
#include <system_error>

namespace nfqctl {

std::size_t rule_file::count(protocol::direction d) const {
  return static_cast<std::size_t>(
      std::count_if(rules.begin(), rules.end(), [d](const file_rule& r) { return r.direction == d; }));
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

// Parses one line (without its line feed).
line_parse parse_line(std::string_view text) {
  line_parse out;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n && is_blank(text[i])) ++i;
  if (i == n || text[i] == '#') return out;
  out.is_rule = true;
  const std::size_t start = i;

  std::size_t word_end = i;
  while (word_end < n && !is_blank(text[word_end]) && text[word_end] != '/') ++word_end;
  const std::string_view word = text.substr(i, word_end - i);
  if (word.empty()) {
    out.error = "a rule starts with its direction: client or server";
    return out;
  }
  if (word == "client") {
    out.rule.direction = protocol::direction::client;
  } else if (word == "server") {
    out.rule.direction = protocol::direction::server;
  } else {
    out.error = "unknown direction '" + std::string(word) + "' (expected client or server)";
    return out;
  }
  i = word_end;
  while (i < n && is_blank(text[i])) ++i;
  if (i == n || text[i] != '/') {
    out.error = "expected '/' to open the pattern";
    return out;
  }
  ++i;

  std::string pattern;
  bool closed = false;
  while (i < n) {
    const char c = text[i];
    if (c == '/') {
      closed = true;
      ++i;
      break;
    }
    if (c == '\0') {
      out.error = "raw zero byte in the pattern (write \\x00)";
      return out;
    }
    if (c != '\\') {
      pattern.push_back(c);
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
        out.error = "\\x must be followed by two hex digits";
        return out;
      }
      pattern.append(text.substr(i, 4));
      i += 4;
    } else {
      pattern.push_back('\\');
      pattern.push_back(e);
      i += 2;
    }
  }
  if (!closed) {
    out.error = "the pattern is not closed with '/'";
    return out;
  }
  if (pattern.empty()) {
    out.error = "empty pattern (it would match every payload)";
    return out;
  }

  bool dotall = false, multiline = false;
  while (i < n && is_letter(text[i])) {
    const char f = text[i];
    bool* slot = f == 'i' ? &out.rule.caseless : f == 's' ? &dotall : f == 'm' ? &multiline : nullptr;
    if (slot == nullptr) {
      out.error = std::string("unknown flag '") + f + "' (supported: i, s, m)";
      return out;
    }
    if (*slot) {
      out.error = std::string("flag '") + f + "' given twice";
      return out;
    }
    *slot = true;
    ++i;
  }
  const std::size_t end = i;
  while (i < n && is_blank(text[i])) ++i;
  if (i < n && text[i] != '#') {
    out.error = "unexpected text after the rule: '" + std::string(text.substr(i)) + "'";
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
  // A repeated rule compiles and works, but its blocks are all reported against
  // the first line naming it, so the later line is likely a mistake.
  std::map<std::tuple<protocol::direction, bool, std::string>, int> first_line;
  for (const file_rule& r : file.rules) {
    const auto [it, fresh] = first_line.emplace(std::tuple{r.direction, r.caseless, r.pattern}, r.line);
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
