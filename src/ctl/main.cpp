// SPDX-License-Identifier: GPL-2.0-or-later
// nfqctl: runs nfqfilter for people. `run` filters ports on this host with a
// rule file, `check` compiles a rule file, `encode` prints the filter's input,
// `replay` runs capture files through the filter's packet path.
// Each verb lives in a file of its own (verbs.hpp).
#include <CLI/CLI.hpp>

#include "ctl/verbs.hpp"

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
