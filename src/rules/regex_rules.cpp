/*
 * Compiles one configuration line's tokens into a Hyperscan database per direction, with tables
 * that lead from a match id back to the rule's text. The constructor takes a version, sorts the
 * decoded tokens into the input and output lists, then hands each list to fill_ruleset, input
 * first. The tables point into the lists' strings, so a list must be complete before it is
 * compiled and stay unchanged afterwards.
 */
#include "rules/regex_rules.hpp"

#include <memory>
#include <stdexcept>

#include "log_lines.hpp"

std::uint16_t RegexRules::glob_seq = 0;
std::uint64_t RegexRules::glob_serial = 0;

// Deliberately never destroyed: the process may end while workers still copy
// the handle, so its destructor must never run under them.
std::atomic<std::shared_ptr<RegexRules>>& regex_config =
    *new std::atomic<std::shared_ptr<RegexRules>>();

namespace {
struct compile_error_deleter {
  void operator()(hs_compile_error_t* e) const { hs_free_compile_error(e); }
};
}  // namespace

// Both counters are plain statics without a lock, so rule sets must be built on one thread at a
// time. The first rule set gets 1; after 65535 the version goes on with 0.
void RegexRules::take_version() {
  version = ++glob_seq;
  serial = ++glob_serial;
}

RegexRules::RegexRules(bool stream) : is_stream(stream) { take_version(); }

RegexRules::RegexRules(std::vector<std::string> tokens, bool stream) : is_stream(stream) {
  take_version();
  for (const std::string& token : tokens) {
    std::string text = token;
    try {
      decoded_regex rule = decode_regex(token);
      rule_list& list = rule.direction == CLIENT_TO_SERVER ? input_rules : output_rules;
      list.emplace_back(std::move(text), std::move(rule));
    } catch (...) {
      throw std::current_exception();
    }
  }
  fill_ruleset(input_rules, input_ruleset);
  try {
    fill_ruleset(output_rules, output_ruleset);
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the input database
    // compiled just before has to be freed here.
    free_dbs();
    throw std::current_exception();
  }
}

RegexRules::~RegexRules() { free_dbs(); }

// Each pointer is nulled after freeing, so a second call does nothing.
void RegexRules::free_dbs() {
  if (output_ruleset.hs_db != nullptr) {
    hs_free_database(output_ruleset.hs_db);
    output_ruleset.hs_db = nullptr;
  }
  if (input_ruleset.hs_db != nullptr) {
    hs_free_database(input_ruleset.hs_db);
    input_ruleset.hs_db = nullptr;
  }
}

void RegexRules::fill_ruleset(rule_list& rules, regex_ruleset& ruleset) {
  if (rules.empty()) return;
  std::vector<const char*> expressions;
  std::vector<unsigned int> flags;
  std::vector<unsigned int> ids;
  expressions.reserve(rules.size());
  flags.reserve(rules.size());
  ids.reserve(rules.size());
  // The table is built before compiling so that nothing can fail between a
  // successful compile and storing its database.
  ruleset.regexes.clear();
  ruleset.regexes.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const decoded_regex& rule = rules[i].second;
    // Handed over as a C string: the compiler sees the pattern up to its first zero byte.
    expressions.push_back(rule.regex.c_str());
    flags.push_back(HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY |
                    (rule.is_case_sensitive ? 0U : static_cast<unsigned int>(HS_FLAG_CASELESS)));
    // The id is the index within one direction: for "1C61 1S62 0C63", input id 1 is "0C63" and
    // output id 0 is "1S62".
    ids.push_back(static_cast<unsigned int>(i));
    // Short strings keep their characters inside the string object, so growing `rules` after this
    // could leave these pointers dangling.
    ruleset.regexes.push_back(rules[i].first.c_str());
  }
  hs_database_t* db = nullptr;
  hs_compile_error_t* raw_error = nullptr;
  const hs_error_t rc =
      hs_compile_multi(expressions.data(), flags.data(), ids.data(),
                       static_cast<unsigned int>(rules.size()),
                       is_stream ? HS_MODE_STREAM : HS_MODE_BLOCK, nullptr, &db, &raw_error);
  std::unique_ptr<hs_compile_error_t, compile_error_deleter> error(raw_error);
  if (rc != HS_SUCCESS) {
    const char* message = error && error->message ? error->message : "unknown error";
    log_line("warning", "RegexRules.fill_ruleset",
             std::string("hs_db failed to compile: '") + message + "' skipping...");
    if (db != nullptr) hs_free_database(db);
    ruleset.regexes.clear();
    throw std::runtime_error("Failed to compile hyperscan db");
  }
  ruleset.hs_db = db;
}
