// SPDX-License-Identifier: GPL-2.0-or-later
#include "ctl/rule_check.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "ctl/rule_compile.hpp"
#include "ctl/rule_token.hpp"
#include "protocol/contract_lines.hpp"

namespace nfqctl {

namespace {

// Messages quote the file (a direction, text after a rule): they are escaped
// here, once, for every verb that prints them.
std::string located(const std::string& path, int line, const std::string& message) {
  return nfq::protocol::escaped(path + ":" + (line > 0 ? std::to_string(line) + ":" : "") + " " +
                                message);
}

}  // namespace

rule_check check_rule_file(const std::string& path) {
  rule_check out;
  rule_file file;
  try {
    file = load_rule_file(path);
  } catch (const std::system_error& e) {
    out.errors.push_back(located(path, 0, e.code().message()));
    out.readable = false;
    return out;
  }
  std::vector<std::pair<int, std::string>> errors;
  for (const rule_error& e : file.errors) errors.emplace_back(e.line, e.message);
  // Rules that parsed are compiled even when other lines did not parse, so one
  // pass reports every bad line, in file order.
  for (const compile_error& e : compile_rules(file.rules)) errors.emplace_back(e.line, e.message);
  std::stable_sort(errors.begin(), errors.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [line, message] : errors) out.errors.push_back(located(path, line, message));
  for (const rule_error& w : file.warnings)
    out.warnings.push_back(located(path, w.line, "warning: " + w.message));
  if (out.errors.empty()) out.line = encode_rule_set(file.rules);
  out.rules = std::move(file.rules);
  return out;
}

void alert_only(rule_check& checked) {
  for (file_rule& r : checked.rules) r.alert_only = true;
  if (checked.ok()) checked.line = encode_rule_set(checked.rules);
}

std::size_t count_rules(const std::vector<file_rule>& rules, protocol::direction d) {
  return static_cast<std::size_t>(std::count_if(
      rules.begin(), rules.end(), [d](const file_rule& r) { return r.direction == d; }));
}

std::string counts_text(const std::vector<file_rule>& rules) {
  return std::to_string(count_rules(rules, protocol::direction::client)) + " client, " +
         std::to_string(count_rules(rules, protocol::direction::server)) + " server";
}

}  // namespace nfqctl
