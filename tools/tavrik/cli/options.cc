// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/cli/options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>
#include <iterator>

#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/io/parse.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/trace/event.h"

namespace tavrik::cli {

namespace {

// An option.  The same name may have a row per command where its help
// differs (--frame-event is an event name in a trace, a function in a
// live game); a command's rows have different names.
struct Option {
	const char *name;  // the long name, without "--"
	char letter;       // the short name, 0 when none
	const char *value; // what its value is called in the help ("TID"); nullptr: it takes none
	// A mask of Command bits, tested with & by help_text() and parse_args(), so one row can serve
	// several commands.
	unsigned commands; // the commands that take it
	const char *help;  // wrapped to the terminal's 80 columns by the help
	// Takes the value (nullptr for an option without one): nullptr when
	// it is good, else what it is not ("not a thread id (1 to 4194303)").
	const char *(*take)(Args &a, const char *value);
};

// A task's id, 1 to kMaxPid; a task's name as the kernel keeps it, 1 to
// 15 bytes.
bool take_id(pid_t &to, const char *v) { return trace::parse_pid(v, to) && to; }
bool take_name(std::string &to, const char *v)
{
	// The length is in bytes, not characters. A longer name is refused rather than cut, and `to`
	// is left as it was.
	if (!*v || std::strlen(v) > trace::Comm::kMax)
		return false;
	to = v;
	return true;
}

// Refusing 0 matters beyond the range: the commands' checks read a zero render_tid as "not given".
const char *take_render_tid(Args &a, const char *v)
{
	return take_id(a.render_tid, v) ? nullptr : "not a thread id (1 to 4194303)";
}

// An empty name is refused because an empty render_comm means "not given" to the commands' checks.
const char *take_render_comm(Args &a, const char *v)
{
	return take_name(a.render_comm, v) ? nullptr : "not a thread name (1 to 15 bytes)";
}

// Malformed text and a period beyond kMaxStampNs share the first message; a well-formed one that
// is too short gets the second. "500us" is stored as 500000. The lower bound also keeps out 0,
// which the checks read as "no period".
const char *take_frame_period(Args &a, const char *v)
{
	if (!io::parse_duration(v, trace::kMaxStampNs, a.frame_period_ns))
		return "not a duration (examples: 16666666, 500us, 16.6ms, 1s)";
	return a.frame_period_ns < replay::kMinFramePeriodNs ? "below the shortest period, 100us" : nullptr;
}

// A frame rate: a number of frames per second, with up to three decimals
// (59.94), 1 to 1000.
const char *take_target_fps(Args &a, const char *v)
{
	std::string_view s = v;
	const size_t dot = s.find('.');
	uint64_t whole = 0, milli = 0;
	// Without a dot, frac is empty and substr(0, npos) below takes the whole text. "60." has an
	// empty frac as well, so the test below looks at dot too in order to refuse it.
	const std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
	if (!io::parse_uint(s.substr(0, dot), whole, 1000) || (dot != std::string_view::npos && (frac.empty() || frac.size() > 3)) ||
	    (!frac.empty() && !io::parse_uint(frac, milli)))
		return "not a frame rate (frames per second, 1 to 1000: 60, 59.94)";
	// Scales the decimals to thousandths by how many digits were written, not by their value:
	// "59.94" gives milli 94 with two digits, so one pass makes it 940 and the rate 59940.
	// "59.094" has three digits and stays at 94.
	for (size_t i = frac.size(); i < 3; i++)
		milli *= 10;
	a.target_mhz = whole * 1000 + milli;
	// The limit on `whole` alone is not enough: "1000.5" passes it but comes to 1000500 and is
	// refused here, as is "0.5" at 500.
	return a.target_mhz >= 1000 && a.target_mhz <= 1000000 ? nullptr : "not a frame rate (frames per second, 1 to 1000: 60, 59.94)";
}

// Serves both --frame-event rows. The text is kept as given; whether it has the form LIB:SYMBOL is
// not looked at here.
const char *take_frame_event(Args &a, const char *v)
{
	if (!*v)
		return "not an event name";
	a.frame_event = v;
	return nullptr;
}

// A file's path: any but the empty one.
template <std::string Args::*path> const char *take_path(Args &a, const char *v)
{
	// The member pointer is a template argument so that each path option gets a plain function
	// that fits Option::take. An empty path is stored too, but the refusal ends the parse.
	a.*path = v;
	return *v ? nullptr : "not a file name";
}

// An option without a value that sets a flag.
template <bool Args::*flag> const char *take_flag(Args &a, const char *)
{
	a.*flag = true;
	return nullptr;
}

// Replay and live only; a row that also suits compare adds kCompare itself.
constexpr unsigned kBoth = kReplay | kLive;
// The options of a replay, which compare replays its traces with.
constexpr unsigned kReplays = kReplay | kCompare;

// Both the help and the parser are driven by this table. Row order is the order of the help, and
// rows may move freely because getopt's codes are computed from their position. The exception is
// "help", which must stay last for kHelp. Two rows with one name must not share a command bit, or
// getopt_long would be given that name twice.
const Option kOptions[] = {
	{"comm", 0, "NAME", kLive, "the game's process name (waited for when not running)",
	 [](Args &a, const char *v) -> const char * {
		 return take_name(a.comm, v) ? nullptr : "not a process name (1 to 15 bytes)";
	 }},
	{"pid", 0, "PID", kLive, "the game's process id",
	 [](Args &a, const char *v) -> const char * {
		 return take_id(a.pid, v) ? nullptr : "not a process id (1 to 4194303)";
	 }},
	{"render-tid", 0, "TID", kReplays, "the render thread (default: the thread with the most markers)", take_render_tid},
	{"render-comm", 0, "NAME", kReplays, "the thread with the most markers while it bears NAME", take_render_comm},
	{"frame-event", 0, "NAME", kReplays,
	 "frame markers: events named NAME, or atrace slices starting with NAME (default: an event \"swap\" or an "
	 "eglSwapBuffers slice)",
	 take_frame_event},
	{"frame-event", 0, "LIB:SYMBOL", kLive,
	 "frame markers: a uprobe on SYMBOL in LIB (a path, or a library the game maps; default "
	 "libGLX.so.0:glXSwapBuffers)",
	 take_frame_event},
	{"frame-period", 0, "T", kReplays,
	 "a marker every T instead (ns, or with a unit: 500us, 16.6ms, 1s; at least 100us; needs --render-tid or "
	 "--render-comm)",
	 take_frame_period},
	{"frame-period", 0, "T", kLive,
	 "a marker every T instead (ns, or with a unit: 500us, 16.6ms, 1s; at least 100us); the render thread is "
	 "--render-tid, --render-comm or the game's main thread",
	 take_frame_period},
	{"render-tid", 0, "TID", kLive, "the render thread (default: the first to mark a frame)", take_render_tid},
	{"render-comm", 0, "NAME", kLive, "the first thread named NAME to mark a frame", take_render_comm},
	{"target-fps", 0, "N", kBoth | kCompare,
	 "the frame rate the game aims at, for the frame budget (default: the trace's vsync, else the common "
	 "refresh rate nearest the median frame time)",
	 take_target_fps},
	{"max-frames", 0, "N", kReplays, "end the replay after N frames",
	 [](Args &a, const char *v) -> const char * {
		 return io::parse_uint(v, a.max_frames) && a.max_frames ? nullptr : "not a number of frames (1 or more)";
	 }},
	{"frames", 0, "WHICH", kReplay,
	 "the frames the text report prints after its summary: all, none, slow (every frame over budget), N or N-M "
	 "(default: the slowest five over budget)",
	 [](Args &a, const char *v) -> const char * {
		 return a.frames.parse(v) ? nullptr : "not all, none, slow, a frame number or a range N-M";
	 }},
	{"duration", 0, "T", kLive, "stop after T (10s, 500ms; default: when the game exits, at q or at Ctrl-C)",
	 [](Args &a, const char *v) -> const char * {
		 // A zero duration is refused with the same message as malformed text.
		 return io::parse_duration(v, trace::kMaxStampNs, a.duration_ns) && a.duration_ns
				? nullptr
				: "not a duration (examples: 10s, 500ms)";
	 }},
	{"json", 0, "FILE", kBoth, "JSON Lines to FILE ('-': standard output, instead of the text report)",
	 take_path<&Args::json>},
	{"json", 0, "FILE", kCompare, "the comparison as one JSON object to FILE ('-': standard output, instead of the text)",
	 take_path<&Args::json>},
	{"html", 0, "FILE", kBoth | kCompare, "a self-contained HTML report",
	 take_path<&Args::html>},
	{"trace-json", 0, "FILE", kBoth,
	 "the replay in the Chrome trace-event format, for the Perfetto UI or chrome://tracing ('-': standard "
	 "output, instead of the text report)",
	 take_path<&Args::trace_json>},
	{"perfetto", 0, "FILE", kReplay,
	 "one Perfetto protobuf trace of the trace's own scheduler events and the replay's frames, flows and "
	 "counters, on the trace's clock, for the Perfetto UI ('-': standard output, instead of the text report)",
	 take_path<&Args::perfetto>},
	{"record", 0, "FILE", kLive,
	 "the events consumed, as a trace the replay reads (.gz: gzip); replaying it gives the same JSON Lines",
	 take_path<&Args::record>},
	{"buffer-size", 0, "KB", kLive, "the ring buffer per CPU, in KiB (default 8192)",
	 [](Args &a, const char *v) -> const char * {
		 uint64_t kb;
		 // Parsed into a local so that a bad size never reaches a.buffer_kb, where 0 leaves the
		 // live run's default in force. The upper limit, 1 << 20 KiB, is 1 GiB.
		 if (!io::parse_uint(v, kb, uint64_t(1) << 20) || kb < 64)
			 return "not a size in KiB (64 to 1048576)";
		 a.buffer_kb = static_cast<size_t>(kb);
		 return nullptr;
	 }},
	{"to", 0, "FORMAT", kConvert, "the output format: perfetto (the only one)",
	 [](Args &a, const char *v) -> const char * {
		 // The format is judged here, so kConvert's check only has to see that one was given.
		 a.to = v;
		 return a.to == "perfetto" ? nullptr : "not a format (perfetto)";
	 }},
	{"compact", 0, nullptr, kConvert,
	 "sched_switch and sched_waking in the compact form phones record, wherever it says the same",
	 take_flag<&Args::compact>},
	{"quiet", 'q', nullptr, kBoth | kCompare, "no text report", take_flag<&Args::quiet>},
	{"help", 'h', nullptr, kReplay | kLive | kConvert | kCompare, "this text", nullptr},
};
// --help, the last row, is the parser's own.
constexpr int kHelp = static_cast<int>(std::size(kOptions)) - 1;

// A command: its synopsis and what its help says besides the options.
struct CommandDef {
	// A single bit, matched by equality in command_def(), unlike the mask in Option::commands.
	unsigned bit;
	const char *name;
	const char *synopsis; // after "tavrik NAME "
	const char *summary;  // its line in `tavrik --help`
	// Held as one unbroken paragraph; wrap() puts in the line breaks when it is printed.
	const char *about;    // its help's first paragraph
	const char *exits;    // its help's last paragraph
	// What is wrong with the command line as a whole; empty when nothing.
	std::string (*check)(const Args &a);
};

// Outputs to standard output, by their options.
std::vector<std::string> to_stdout(const Args &a)
{
	std::vector<std::string> v;
	// The first element names its type because the list's type is deduced from it; the braced ones
	// after it are converted. Another option whose '-' means standard output needs an entry here
	// to be seen by check_outputs() and report_on_stdout().
	for (auto [option, path] : {std::pair{"--json", &a.json}, {"--trace-json", &a.trace_json}, {"--perfetto", &a.perfetto}})
		if (*path == "-")
			v.push_back(option);
	return v;
}

} // namespace

// Outside the unnamed namespace because the live command calls it from another source file, to
// tell the run that standard output is taken.
bool report_on_stdout(const Args &a) { return !to_stdout(a).empty(); }

namespace {

// Reports would be mixed in one stream, so at most one may go there. Only the first two are named,
// in the order of to_stdout(), even when three ask for it.
std::string check_outputs(const Args &a)
{
	const std::vector<std::string> out = to_stdout(a);
	if (out.size() > 1)
		return out[0] + " and " + out[1] + " cannot both go to standard output";
	return {};
}

// Listed in the order of the top-level help. Each check runs once parsing is over, so it sees the
// options and operands together whatever their order on the command line, and the first problem it
// finds is the one reported.
const CommandDef kCommands[] = {
	{kReplay, "replay", "TRACE [options]", "replay a scheduler trace through the module, frame by frame",
	 "Replays a scheduler trace through the module in the host kernel, with a daemon that issues "
	 "INIT_RENDER_PID at the render thread's frame markers until it works, then GET_RENDER_RT, GET_FRAME_INFO "
	 "and GET_RENDER_HT at every later one.  TRACE is tracefs text (with or without the TGID column), Android "
	 "systrace HTML or text, or a Perfetto protobuf trace; gzip is read directly; '-' reads standard "
	 "input.  The text report goes to standard output.",
	 "exit status: 0 a whole answer; 1 the trace could not be replayed (or a report not written); 2 a usage "
	 "error; 3 the answer is incomplete (a truncated or damaged file, tracking never started, a trace far out of "
	 "time order): the reports cover what was replayed.",
	 [](const Args &a) -> std::string {
		 if (a.operands.empty())
			 return "no trace file given";
		 if (a.operands.size() > 1)
			 return "one trace file only ('" + io::for_terminal(a.operands[1]) + "' is a second)";
		 // A timer marks frames without naming a thread, so the render thread has to come from the
		 // user. The live check has no such test, as that command can fall back on the game's main
		 // thread.
		 if (a.frame_period_ns && !a.render_tid && a.render_comm.empty())
			 return "--frame-period needs --render-tid or --render-comm";
		 return check_outputs(a);
	 }},
	{kLive, "live", "(--comm NAME | --pid PID) [options]", "follow a game running on this machine, frame by frame",
	 "Follows a game running on this machine (as root, with tracefs at /sys/kernel/tracing): the scheduler "
	 "events stream from a private tracefs instance through the same replay, frame by frame.  A view refreshes "
	 "once a second (a line a second when standard output is not a terminal); q or Ctrl-C ends the run, and "
	 "the reports are written at the end.",
	 "exit status: 0 a whole answer; 1 the run could not be set up or replayed (or a report not written); 2 a "
	 "usage error; 3 the answer is incomplete (tracking never started, the replay could not go on with the run): "
	 "the reports cover what was replayed.",
	 [](const Args &a) -> std::string {
		 if (!a.operands.empty())
			 return "unexpected argument '" + io::for_terminal(a.operands[0]) + "'";
		 // Both sides are equal when neither was given (true, true) and when both were (false,
		 // false), so this lets through exactly one of the two.
		 if (!a.pid == a.comm.empty())
			 return "give the game with one of --comm and --pid";
		 if (a.frame_period_ns && !a.frame_event.empty())
			 return "--frame-event and --frame-period exclude each other";
		 if (a.render_tid && !a.render_comm.empty())
			 return "--render-tid and --render-comm exclude each other";
		 return check_outputs(a);
	 }},
	{kCompare, "compare", "A B [options]", "set two runs side by side: did it get better?",
	 "Compares two runs of a game, A (the baseline) and B: each a trace, replayed as 'tavrik replay' does "
	 "with the options given, or the JSON Lines an earlier replay wrote (--json; known by content).  Frame "
	 "times side by side, each difference with a 95% interval from a seeded bootstrap and whether it is beyond "
	 "noise; the related and heavy threads matched by name, with what moved; the CPU loads; the render "
	 "thread's states and the frames' causes.  The text goes to standard output.",
	 "exit status: 0 compared, whatever the verdict; 1 a run could not be read or replayed (or an output not "
	 "written); 2 a usage error; 3 a run's answer is incomplete (as for 'tavrik replay'): the comparison covers "
	 "what was replayed.",
	 [](const Args &a) -> std::string {
		 // Must come first: the standard input test below indexes both operands.
		 if (a.operands.size() != 2)
			 return "two runs are needed, A and B (traces or JSON Lines)";
		 if (a.frame_period_ns && !a.render_tid && a.render_comm.empty())
			 return "--frame-period needs --render-tid or --render-comm";
		 // Standard input can be read only once, so it can supply one of the runs but not both.
		 if (a.operands[0] == "-" && a.operands[1] == "-")
			 return "A and B cannot both be standard input";
		 return {};
	 }},
	{kConvert, "convert", "--to perfetto [--compact] IN OUT", "write a text trace as a Perfetto protobuf trace",
	 "Writes a text trace (IN, '-' for standard input) as a Perfetto protobuf trace (OUT, '-' for standard "
	 "output) to view in the Perfetto UI; it replays to the same answers.",
	 "exit status: 0 converted; 1 the trace could not be converted; 2 a usage error; 3 the input is truncated: "
	 "what came before it is converted.",
	 [](const Args &a) -> std::string {
		 if (a.to.empty())
			 return "--to perfetto is needed";
		 if (a.operands.size() != 2)
			 return "an input and an output file are needed";
		 return {};
	 }},
};

// Null for 0 or for a combination of bits. help_text() uses that to fall back on the general help,
// while parse_args() uses the result directly and so needs a command that has a row.
const CommandDef *command_def(unsigned command)
{
	for (const CommandDef &c : kCommands)
		if (c.bit == command)
			return &c;
	return nullptr;
}

constexpr size_t kWidth = 79;  // the help's lines
constexpr size_t kIndent = 24; // where an option's help begins

// `text` wrapped at kWidth, its lines after the first indented by `indent`;
// the first begins at column `col`.
void wrap(std::string &out, std::string_view text, size_t col, size_t indent)
{
	bool first = true;
	while (!text.empty()) {
		// The room left on this line: 55 bytes when col is 24. It is at least 1, so a first column
		// beyond kWidth still makes progress.
		size_t room = kWidth > col ? kWidth - col : 1, cut = text.size();
		if (cut > room) {
			// The search includes index `room` itself, so a word ending exactly at the edge stays
			// on the line. A word too long for the line is not split: the cut moves to the next
			// space, or to the end of the text, and the line runs over.
			cut = text.rfind(' ', room);
			if (cut == std::string_view::npos || cut == 0)
				cut = text.find(' ');
			if (cut == std::string_view::npos)
				cut = text.size();
		}
		if (!first)
			out.append(indent, ' ');
		out.append(text.substr(0, cut));
		out += '\n';
		text.remove_prefix(cut);
		// Drops the spaces at the break so that the next line starts with a word right at the
		// indent.
		while (!text.empty() && text.front() == ' ')
			text.remove_prefix(1);
		first = false;
		// Only the first line may start elsewhere, after text the caller has already written.
		// Empty text writes nothing at all, not even the newline.
		col = indent;
	}
}

// The left column of an option's help, such as "  -q, --quiet" or "  --render-tid TID".
std::string option_left(const Option &o)
{
	std::string s = "  ";
	if (o.letter)
		s += std::string("-") + o.letter + ", ";
	s += std::string("--") + o.name;
	if (o.value)
		s += std::string(" ") + o.value;
	return s;
}

std::string top_help()
{
	std::string s = "usage: tavrik COMMAND [options]\n\n";
	wrap(s,
	     "Replays a game's scheduler trace through the tavrik module, frame by frame, or follows a game while "
	     "it runs.",
	     0, 0);
	s += "\ncommands:\n";
	for (const CommandDef &c : kCommands) {
		std::string left = std::string("  ") + c.name;
		// resize() pads but would also cut: a command name of more than 10 bytes needs a wider
		// column here.
		left.resize(12, ' ');
		s += left;
		wrap(s, c.summary, left.size(), left.size());
	}
	s += "\noptions:\n  -h, --help     this text\n  -V, --version  the version\n\n";
	wrap(s, "'tavrik COMMAND --help' lists the options of COMMAND.", 0, 0);
	return s;
}

// Messages use the long name even when the user typed the letter.
std::string option_id(const Option &o) { return std::string("--") + o.name; }

} // namespace

const char *command_name(unsigned command)
{
	const CommandDef *c = command_def(command);
	return c ? c->name : nullptr;
}

// 0 stands for "no such command"; main() relies on it to go on to --help and --version.
unsigned command_named(const std::string &name)
{
	for (const CommandDef &c : kCommands)
		if (name == c.name)
			return c.bit;
	return 0;
}

std::string help_text(unsigned command)
{
	const CommandDef *c = command_def(command);
	if (!c)
		return top_help();
	std::string s = std::string("usage: tavrik ") + c->name + " " + c->synopsis + "\n\n";
	wrap(s, c->about, 0, 0);
	s += "\noptions:\n";
	for (const Option &o : kOptions) {
		if (!(o.commands & command))
			continue;
		std::string left = option_left(o);
		// Keeps at least two blanks before the help text. "  --frame-event LIB:SYMBOL" is 26
		// bytes, and 28 exceeds 24, so it gets a line of its own and the help starts below it
		// after 24 blanks. "  --render-tid TID" is 18 bytes and shares its line.
		if (left.size() + 2 > kIndent) {
			s += left + '\n';
			left.clear();
		}
		left.resize(kIndent, ' ');
		s += left;
		wrap(s, o.help, kIndent, kIndent);
	}
	s += '\n';
	wrap(s, c->exits, 0, 0);
	return s;
}

// Returns the status so that callers can report and leave in one statement. `what` is printed as
// it is, so text from the user has to be escaped before it is put in.
Exit usage_error(unsigned command, const std::string &what)
{
	const char *name = command_name(command);
	std::string cmd = name ? std::string("tavrik ") + name : std::string("tavrik");
	std::fprintf(stderr, "%s: %s; try '%s --help'\n", cmd.c_str(), what.c_str(), cmd.c_str());
	return Exit::Usage;
}

// No value means the command should go on with `a`. A value ends it: Exit::Ok after printing the
// help, Exit::Usage after a message, with `a` possibly half filled.
std::optional<Exit> parse_args(Command command, int argc, char **argv, Args &a)
{
	// getopt_long's view of the command's rows: a long option's val is
	// 256 + its row; a short one's its letter.
	std::vector<option> longs;
	std::string shorts = ":"; // ':' for a missing value; getopt says nothing itself
	std::vector<const Option *> rows;
	for (const Option &o : kOptions) {
		if (!(o.commands & command))
			continue;
		// Starting at 256 keeps row codes apart from the character codes that getopt returns for
		// letters, ':' and '?'. The index is into the whole table, not into `rows`.
		int val = 256 + static_cast<int>(&o - kOptions);
		longs.push_back({o.name, o.value ? required_argument : no_argument, nullptr, val});
		if (o.letter) {
			shorts += o.letter;
			if (o.value)
				shorts += ':';
		}
		rows.push_back(&o);
	}
	// getopt_long finds the end of the array by this zeroed entry.
	longs.push_back({nullptr, 0, nullptr, 0});
	// Turns a getopt code back into its row. Letters are looked up among this command's rows only,
	// so an unknown one gives null.
	auto row_of = [&](int c) -> const Option * {
		if (c >= 256)
			return &kOptions[c - 256];
		for (const Option *o : rows)
			if (o->letter == c)
				return o;
		return nullptr;
	};
	// getopt_long names argv[0] nowhere (opterr is 0), and may permute
	// the arguments: a copy of them.
	std::vector<char *> args(argv, argv + argc);
	// Keeps the argv convention of a null pointer after the last argument.
	args.push_back(nullptr);
	optind = 0; // 0: getopt starts over (a test may parse more than once)
	opterr = 0;
	for (;;) {
		int c = getopt_long(argc, args.data(), shorts.c_str(), longs.data(), nullptr);
		if (c == -1)
			break;
		if (c == ':' || c == '?') {
			// optopt holds the code of the option at fault and is 0 for a long name that is
			// unknown or ambiguous. "--compact=1" therefore finds its row and is told it takes no
			// value, while "-x" has a letter but no row.
			const Option *o = optopt ? row_of(optopt) : nullptr;
			if (c == ':' && o)
				return usage_error(command, option_id(*o) + " needs a value (" + o->value + ")");
			if (o) // a value given to an option that takes none
				return usage_error(command, option_id(*o) + " takes no value");
			if (optopt)
				return usage_error(command, "unknown option '-" + io::for_terminal(std::string(1, static_cast<char>(optopt))) + "'");
			// getopt_long has already stepped past the bad argument, so it lies just before
			// optind. Anything from '=' on is dropped, which leaves "--fram" of "--fram=3".
			std::string arg = optind > 0 && optind <= argc ? args[static_cast<size_t>(optind - 1)] : "";
			std::string given = arg.substr(0, arg.find('='));
			std::string matches;
			// getopt_long does not say whether a long name was unknown or ambiguous, so the
			// prefixes are matched again. For replay, "--frame" finds --frame-event,
			// --frame-period and --frames. Option names hold no comma, so a comma in `matches`
			// means at least two.
			for (const Option *r : rows)
				if (given.size() > 2 && std::string_view("--" + std::string(r->name)).starts_with(given))
					matches += (matches.empty() ? "" : ", ") + std::string("--") + r->name;
			if (matches.find(',') != std::string::npos)
				return usage_error(command, "'" + io::for_terminal(given) + "' could be any of " + matches);
			return usage_error(command, "unknown option '" + io::for_terminal(given) + "'");
		}
		const Option *o = row_of(c);
		// Has to come before the call to take, which is null in this row. Help is printed as soon
		// as it is reached, so later arguments are not examined, but an error before it wins.
		if (o == &kOptions[kHelp]) {
			std::fputs(help_text(command).c_str(), stdout);
			return Exit::Ok;
		}
		// optarg is null for an option without a value, hence the empty string in the message. A
		// refusal reads like "--render-tid: '0' is not a thread id (1 to 4194303)".
		if (const char *bad = o->take(a, optarg))
			return usage_error(command, option_id(*o) + ": '" + io::for_terminal(optarg ? optarg : "") + "' is " + bad);
	}
	// getopt_long has moved the operands behind the options in `args`, keeping their order, so
	// options may also follow the file names.
	for (int i = optind; i < argc; i++)
		a.operands.push_back(args[static_cast<size_t>(i)]);
	std::string wrong = command_def(command)->check(a);
	if (!wrong.empty())
		return usage_error(command, wrong);
	return std::nullopt;
}

} // namespace tavrik::cli
