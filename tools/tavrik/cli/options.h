// SPDX-License-Identifier: GPL-2.0
//
// The commands' options: each command's arguments parsed (getopt_long),
// the usage text, and the exit status every command ends with.
#ifndef TAVRIK_TOOLS_CLI_OPTIONS_H
#define TAVRIK_TOOLS_CLI_OPTIONS_H

#include <getopt.h>

#include <string>
#include <vector>

#include "tools/tavrik/live/run.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/report/report.h"

namespace tavrik::cli {

// Exit status: 0 the replay's answer is whole; 1 the trace could not be
// replayed; 2 a usage error; 3 the replay ran but its answer is incomplete
// (a truncated or damaged file, tracking never started, a trace far out of
// time order): the reports cover what could be replayed.
constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitIncomplete = 3;

// The help text (`tavrik --help`).
extern const char kUsage[];
// A usage error (`what`, when given, then the help) on standard error;
// the exit status.
int usage_error(const std::string &what);

struct ReplayArgs {
	replay::Options o;
	std::string path, json, html, trace_json;
	report::FrameChoice frames;
	bool quiet = false;
};

// A command's arguments for getopt_long, which names argv[0] in its own
// messages: "tavrik COMMAND".  Not to be moved: args points into prog.
struct CommandArgs {
	CommandArgs(int argc, char **argv, const char *command) : prog(std::string("tavrik ") + command), args(argv, argv + argc)
	{
		args[0] = prog.data();
		args.push_back(nullptr);
		optind = 1;
		opterr = 1;
	}
	CommandArgs(const CommandArgs &) = delete;
	std::string prog;
	std::vector<char *> args;
};

// A value that an option cannot take: "--OPT: 'ARG' is WHAT"; the exit
// status.
int bad_value(const char *opt, const char *arg, const char *what);

// Parse `tavrik replay ...` and `tavrik live ...`; -1 to go on, else the
// exit status.
int parse_replay_args(int argc, char **argv, ReplayArgs &a);
int parse_live_args(int argc, char **argv, live::LiveArgs &a);

} // namespace tavrik::cli

#endif // TAVRIK_TOOLS_CLI_OPTIONS_H
