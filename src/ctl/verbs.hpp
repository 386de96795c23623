// SPDX-License-Identifier: GPL-2.0-or-later
// The verbs of nfqctl, one file each (verb_check.cpp, verb_encode.cpp,
// verb_replay.cpp, verb_run.cpp). A verb adds its subcommand, with its options and help, to the
// command line; when it is the one chosen, parsing sets `action` to what main
// then runs, whose result is the exit status.
//
//   CLI::App app; verb_action action;
//   add_check_verb(app, action);
//   app.parse(argc, argv);
//   return action();
#pragma once

#include <functional>

namespace CLI {
class App;
}

namespace nfqctl {

using verb_action = std::function<int()>;

void add_run_verb(CLI::App& app, verb_action& action);
void add_check_verb(CLI::App& app, verb_action& action);
void add_encode_verb(CLI::App& app, verb_action& action);
void add_replay_verb(CLI::App& app, verb_action& action);

// Exit status of a command line that cannot be used (an unknown option, a
// missing argument, no verb), as for most Unix tools; failures of the work
// itself exit 1.
inline constexpr int usage_error = 2;

}  // namespace nfqctl
