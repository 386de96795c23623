// SPDX-License-Identifier: GPL-2.0-or-later
// The rule file's side of a run: the rules sent to the filter, reloads, and
// the file's trust.
#include "ctl/controller_state.hpp"

namespace nfqctl {

bool controller::send_rules(const std::vector<file_rule>& rules, const std::string& line,
                            const std::string& origin) {
  report_.know_rules(rules);
  sent_rules_ = rules;
  sent_line_ = line;
  pending_.push_back({rules, origin});
  return filter_.write_stdin(line + "\n");
}

bool controller::trusted(const std::string& why) {
  const std::optional<std::string> untrusted = untrusted_because(opt_.rules);
  if (!untrusted) return true;
  notice("reload_failed",
         opt_.rules + ": refused: " + *untrusted +
             "; only its owner and root may be able to change a rule file",
         true);
  notice("reload_failed",
         "reload (" + why + ") refused: the active rules stay (" + counts_text(sent_rules_) + ")",
         true);
  last_reload_refused_ = true;
  return false;
}

void controller::reload(const std::string& why, bool quiet_if_same) {
  if (watch_) watch_->follow_target();
  if (!trusted(why)) return;
  rule_check checked = check_rule_file(opt_.rules);
  if (opt_.monitor) alert_only(checked);
  if (checked.ok())
    if (auto why_not = blind_spot_of(checked.rules))
      checked.errors.push_back(opt_.rules + ": " + *why_not);
  // A file being rewritten, truncated or gone for a moment is no rule set of
  // its own: an empty one never replaces rules that block something.
  if (checked.ok() && checked.rules.empty() && !sent_rules_.empty())
    checked.errors.push_back(opt_.rules + " has no rules");
  if (!checked.errors.empty()) {
    for (const std::string& e : checked.errors) notice("reload_failed", e, true);
    notice("reload_failed",
           "reload (" + why + ") refused: the active rules stay (" + counts_text(sent_rules_) + ")",
           true);
    last_reload_refused_ = true;
    return;
  }
  for (const std::string& w : checked.warnings) notice("warning", w, true);
  if (quiet_if_same && checked.line == sent_line_) {
    // After a refusal the last word on screen was "refused": say the file is good again.
    if (std::exchange(last_reload_refused_, false))
      notice("reload", opt_.rules + " is valid again; the active rules are unchanged");
    return;
  }
  last_reload_refused_ = false;
  notice("reload", "reloading " + opt_.rules + " (" + why + ")");
  if (!filter_exited_)
    send_rules(checked.rules, checked.line, "reload");
  else {  // sent when the filter is back
    sent_rules_ = checked.rules;
    sent_line_ = checked.line;
  }
}

std::optional<std::string> controller::blind_spot_of(const std::vector<file_rule>& rules) const {
  if (opt_.allow_one_way) return std::nullopt;
  // UDP payloads are matched against the client rules whatever their direction.
  const std::size_t server = opt_.tcp.empty() ? 0 : count_rules(rules, protocol::direction::server);
  return blind_spot(opt_.hooks, count_rules(rules, protocol::direction::client), server);
}

}  // namespace nfqctl
