// SPDX-License-Identifier: GPL-2.0-or-later
#include "control/config_loop.hpp"

#include <exception>
#include <iostream>
#include <sstream>

#include "control/contract.hpp"
#include "control/output.hpp"

namespace nfq {

std::vector<std::string> split_tokens(const std::string& line) {
  std::vector<std::string> tokens;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    if (!word.empty()) tokens.push_back(word);
  }
  return tokens;
}

bool apply_config_line(const std::string& line, const rule_installer& install) {
  using namespace contract;
  log_line("info", where::updater, std::string(text::updating) + line);
  try {
    install(split_tokens(line));
  } catch (const std::exception&) {
    // What was wrong with the line has been logged where it was found.
    log_line("error", where::updater, text::update_failed);
    return false;
  }
  log_line("info", where::updater, text::update_done);
  return true;
}

std::string_view run_config_loop(std::istream& in, const rule_installer& install) {
  using namespace contract;
  std::string line;
  for (;;) {
    std::getline(in, line);
    // End of input is tested first: a last line without a line feed is never applied.
    if (in.eof()) {
      log_line("fatal", where::updater, text::input_ended);
      return text::input_ended;
    }
    if (in.bad() || in.fail()) {
      log_line("fatal", where::updater, text::input_failed);
      return text::input_failed;
    }
    apply_config_line(line, install);
  }
}

void run_config_updater(const rule_installer& install) {
  run_config_loop(std::cin, install);
  end_process(1);
}

}  // namespace nfq
