// SPDX-License-Identifier: GPL-2.0
//
// The commands and their options, one table: each option once, with the
// commands that take it, its help and how its value is taken.  The table
// makes each command's parser (getopt_long), its `--help` (what the man
// page check compares with the page) and its usage errors; `tavrik --help`
// lists the commands.
#ifndef TAVRIK_TOOLS_CLI_OPTIONS_H
#define TAVRIK_TOOLS_CLI_OPTIONS_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/tavrik/report/report.h"

namespace tavrik::cli {

// The exit status of every command.
enum class Exit : int {
	Ok = 0,         // the answer is whole
	Failed = 1,     // no answer: the trace could not be replayed (or converted), the run not set up, a report not written
	Usage = 2,      // the command line is wrong
	Incomplete = 3, // the answer is incomplete (a truncated or damaged file, tracking never started, a
			// trace far out of time order): the reports cover what could be replayed
};
inline int status(Exit e) { return static_cast<int>(e); }

// The commands, as bits: an option says which commands take it.
enum Command : unsigned { kReplay = 1u << 0, kLive = 1u << 1, kConvert = 1u << 2, kCompare = 1u << 3 };

// What a command line says.  Each command reads its own part.
struct Args {
	std::vector<std::string> operands; // the arguments that are not options
	// replay and live
	pid_t render_tid = 0;
	std::string render_comm, frame_event;
	uint64_t frame_period_ns = 0;
	uint64_t target_mhz = 0; // --target-fps, in mHz
	std::string json, html, trace_json;
	std::string perfetto; // replay
	bool quiet = false;
	// replay (and compare, which replays its traces alike)
	uint64_t max_frames = 0;
	report::FrameChoice frames;
	// live
	pid_t pid = 0;
	std::string comm, record;
	uint64_t duration_ns = 0;
	size_t buffer_kb = 0; // 0: live's default
	// convert
	std::string to;
	bool compact = false;
};

// Whether a report goes to standard output ('-'), in place of the text
// report.
bool report_on_stdout(const Args &a);

// Parses a command's arguments (argv[0] is the command's name): nothing
// when the command is to run, else its exit status (its help was printed,
// or a usage error said).
std::optional<Exit> parse_args(Command command, int argc, char **argv, Args &a);

// A command's help (`tavrik replay --help`); 0: `tavrik --help`, which
// lists the commands.
std::string help_text(unsigned command);

// The name of a command ("replay"), nullptr for none; the command of a
// name, 0 for none.
const char *command_name(unsigned command);
unsigned command_named(const std::string &name);

// A usage error, one line on standard error: what is wrong, and where the
// help is ("tavrik replay: WHAT; try 'tavrik replay --help'"); 0: tavrik
// itself.  Exit::Usage.
Exit usage_error(unsigned command, const std::string &what);

} // namespace tavrik::cli

#endif // TAVRIK_TOOLS_CLI_OPTIONS_H
