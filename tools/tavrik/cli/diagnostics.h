// SPDX-License-Identifier: GPL-2.0
//
// What the user should know about how an input was read and replayed, on
// standard error.
#ifndef TAVRIK_TOOLS_CLI_DIAGNOSTICS_H
#define TAVRIK_TOOLS_CLI_DIAGNOSTICS_H

#include <string>

#include "tools/tavrik/replay/frame.h"
#include "tools/tavrik/trace/stats.h"

namespace tavrik::cli {

// How the file `name` (escaped for a terminal) was read.
void report_reading(const std::string &name, const trace::ReadStats &rd);
// How the replay's input was read, and what the replay skipped.
void report_input(const replay::Info &r);

} // namespace tavrik::cli

#endif // TAVRIK_TOOLS_CLI_DIAGNOSTICS_H
