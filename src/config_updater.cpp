#include "config_updater.hpp"

#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>

#include "log_lines.hpp"
#include "rules/regex_rules.hpp"

std::vector<std::string> split_tokens(const std::string& line) {
  std::vector<std::string> tokens;
  std::istringstream words(line);
  std::string word;
  while (words >> word) {
    if (!word.empty()) tokens.push_back(word);
  }
  return tokens;
}

bool apply_config_line(const std::string& line) {
  constexpr std::string_view where = "updater";
  log_line("info", where, "Updating configuration with line " + line);
  try {
    // The main thread is the only writer, so reading the mode needs no copy
    // of the handle beyond this load.
    const std::shared_ptr<RegexRules> active = regex_config.load();
    const bool stream = active == nullptr || active->stream_mode();
    auto rules = std::make_shared<RegexRules>(split_tokens(line), stream);
    regex_config.store(std::move(rules));
  } catch (...) {
    // The rule-set constructor throws std::exception_ptr objects as well as
    // std::runtime_error, so every type is caught here.
    log_line("error", where, "Failed to build new configuration!");
    return false;
  }
  log_line("info", where, "Config update done");
  return true;
}

const char* run_config_loop(std::istream& in) {
  std::string line;
  for (;;) {
    std::getline(in, line);
    // End of input is tested first: a last line without a line feed is never applied.
    if (in.eof()) {
      log_line("fatal", "updater", "cin.eof()");
      return "cin.eof()";
    }
    if (in.bad() || in.fail()) {
      log_line("fatal", "updater", "cin.bad()");
      return "cin.bad()";
    }
    apply_config_line(line);
  }
}

void config_updater() {
  run_config_loop(std::cin);
  end_process(1);
}
