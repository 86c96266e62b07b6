// SPDX-License-Identifier: GPL-2.0
//
// What the user should know about how a command's input was read and
// replayed, on standard error, in one form for every command: the figures
// that have something to say (replay/stats.h), each with the first few of
// what it counts, then the replay's warnings.  A live run and the replay
// of its recording say the same.
#ifndef TAVRIK_TOOLS_CLI_DIAGNOSTICS_H
#define TAVRIK_TOOLS_CLI_DIAGNOSTICS_H

#include <string>

#include "tools/tavrik/cli/options.h"
#include "tools/tavrik/replay/stats.h"

namespace tavrik::cli {

// The diagnostics of the input `name`, as they are printed.
std::string diagnostics(const std::string &name, const replay::Figures &f);
// ... printed on standard error.
void print_diagnostics(const std::string &name, const replay::Figures &f);

// How a replay's or a live run's answer ends the command: Exit::Ok, or
// Exit::Incomplete with the reason said (Info::incomplete(), else
// `cut_short`: why the run ended before its input did).
Exit answer_status(const replay::Info &info, const std::string &cut_short = {});

} // namespace tavrik::cli

#endif // TAVRIK_TOOLS_CLI_DIAGNOSTICS_H
