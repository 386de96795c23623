// SPDX-License-Identifier: GPL-2.0-or-later
// nfqctl: runs nfqfilter for people. `run` filters ports on this host with a
// rule file, `check` compiles a rule file, `encode` prints the filter's input,
// `replay` runs capture files through the filter's packet path.
// Each verb lives in a file of its own (verbs.hpp).
#include <CLI/CLI.hpp>

#include <cstdio>
#include <string_view>

#include "ctl/verbs.hpp"
#include "protocol/contract_lines.hpp"

using namespace nfqctl;

int main(int argc, char** argv) {
  CLI::App app{"nfqctl: run nfqfilter on this host with a rule file"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "nfqctl " NFQ_VERSION);
  verb_action action;
  add_run_verb(app, action);
  add_check_verb(app, action);
  add_encode_verb(app, action);
  add_replay_verb(app, action);
  // The verb is the first word that is no option; CLI11 would only say one is needed.
  const auto is_verb = [&app](const char* word) {
    return !app.get_subcommands([word](const CLI::App* verb) { return verb->get_name() == word; })
                .empty();
  };
  if (argc > 1 && argv[1][0] != '-' && !is_verb(argv[1])) {
    std::fprintf(stderr,
                 "nfqctl: unknown verb '%s' (run, check, encode or replay; nfqctl --help)\n",
                 nfq::protocol::escaped(argv[1]).c_str());
    return usage_error;
  }
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end parsing with status 0; every other parse
    // failure is a usage error, whatever CLI11's own code for it.
    const int status = app.exit(e);
    return status == 0 ? 0 : usage_error;
  }
  return action ? action() : usage_error;
}
