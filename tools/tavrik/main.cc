// SPDX-License-Identifier: GPL-2.0
//
// tavrik: the project's command-line tool.
//
//   tavrik replay TRACE [options]   replay a scheduler trace through the module
//
// Exit status: 0 the replay's answer is whole; 1 the trace could not be
// replayed; 2 a usage error; 3 the replay ran but its answer is incomplete
// (a truncated or damaged file, tracking never started, a trace far out of
// time order): the reports cover what could be replayed.
#include <getopt.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tools/tavrik/escape.h"
#include "tools/tavrik/replay.h"
#include "tools/tavrik/report.h"

#ifndef TAVRIK_VERSION
#define TAVRIK_VERSION "0.1"
#endif

namespace {

using tavrik::replay::Info;
using tavrik::replay::Options;

// These must stay non-negative: parse_replay_args() returns -1 for "go on", and cmd_replay() takes
// any value from 0 up as an exit status.
constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitIncomplete = 3;

const char kUsage[] =
	"usage: tavrik replay TRACE [options]\n"
	"       tavrik --help | --version\n"
	"\n"
	"Replays a scheduler trace (tracefs text with or without the TGID column,\n"
	"Android systrace HTML or text; gzip read directly; '-' for standard input)\n"
	"through the module in the host kernel, with a daemon that issues\n"
	"INIT_RENDER_PID at the render thread's frame markers until it works, then\n"
	"GET_RENDER_RT, GET_FRAME_INFO and GET_RENDER_HT at every later one.\n"
	"\n"
	"options:\n"
	"  --render-tid TID      the render thread (default: the thread with the most markers)\n"
	"  --render-comm NAME    the thread with the most markers while it bears NAME\n"
	"  --frame-event NAME    frame markers: events named NAME, or atrace slices starting\n"
	"                        with NAME (default: an event \"swap\" or an eglSwapBuffers slice)\n"
	"  --frame-period T      a marker every T instead (ns, or with a unit: 500us, 16.6ms, 1s;\n"
	"                        at least 100us; needs --render-tid or --render-comm)\n"
	"  --max-frames N        end the replay after N frames\n"
	"  --frames WHICH        the frames the text report prints after its summary: all, none,\n"
	"                        slow (above 1.5x the median), N or N-M (default: the slowest)\n"
	"  --json FILE           JSON Lines to FILE ('-': stdout, instead of the text report)\n"
	"  --html FILE           a self-contained HTML report\n"
	"  --trace-json FILE     the replay in the Chrome trace-event format (Perfetto UI, chrome://tracing)\n"
	"  -q, --quiet           no text report\n"
	"  -h, --help            this text\n"
	"\n"
	"exit status: 0 a whole answer; 1 the trace could not be replayed; 2 a usage\n"
	"error; 3 the answer is incomplete (a truncated or damaged file, tracking never\n"
	"started, a trace far out of time order): the reports cover what was replayed.\n";

// Returns the status so that callers can write `return usage_error(...)`. An empty `what` prints
// only the usage text, for when getopt_long has already printed its own message.
int usage_error(const std::string &what)
{
	if (!what.empty())
		std::fprintf(stderr, "tavrik: %s\n", what.c_str());
	std::fputs(kUsage, stderr);
	return kExitUsage;
}

// A duration: digits, an optional fraction, an optional unit (ns, us, ms,
// s; ns without one).  Nothing else: no sign, exponent, nan or inf.
bool parse_duration(const char *s, uint64_t &ns)
{
	uint64_t whole = 0, frac = 0, frac_scale = 1;
	const char *p = s;
	if (*p < '0' || *p > '9')
		return false;
	for (; *p >= '0' && *p <= '9'; p++) {
		// Checked before the multiplication, so that whole * 10 plus a digit up to 9 can't
		// overflow.
		if (whole > (UINT64_MAX - 9) / 10)
			return false;
		whole = whole * 10 + static_cast<uint64_t>(*p - '0');
	}
	// A point needs a digit after it, so "16.ms" is refused.
	if (*p == '.') {
		p++;
		if (*p < '0' || *p > '9')
			return false;
		for (; *p >= '0' && *p <= '9'; p++) {
			// Digits past the twelfth are dropped, but the loop still steps over them so that p
			// ends at the unit.
			if (frac_scale < 1000000000000ull) { // further digits are below a ns
				frac = frac * 10 + static_cast<uint64_t>(*p - '0');
				frac_scale *= 10;
			}
		}
	}
	std::string unit(p);
	// An unknown unit, or anything left after a known one, gives 0 and is refused below.
	uint64_t mul = unit.empty() || unit == "ns" ? 1 : unit == "us" ? 1000 : unit == "ms" ? 1000000 : unit == "s" ? 1000000000 : 0;
	// Dividing the limit, rather than multiplying whole, makes this check itself free of overflow.
	if (mul == 0 || whole > tavrik::trace::kMaxStampNs / mul)
		return false;
	// For "16.6ms", whole is 16, frac 6, frac_scale 10 and mul 1000000: 16000000 + 600000 =
	// 16600000 ns. The 128-bit product is needed because frac can have twelve digits and mul can
	// be a billion. The result is rounded down, so "0.5" without a unit becomes 0 and is refused.
	ns = whole * mul + static_cast<uint64_t>(static_cast<unsigned __int128>(frac) * mul / frac_scale);
	return ns > 0 && ns < tavrik::trace::kMaxStampNs;
}

// Accepts decimal digits only, with no sign or space, and writes tid only on success.
bool parse_tid(const char *s, pid_t &tid)
{
	if (!*s)
		return false;
	uint64_t v = 0;
	for (const char *p = s; *p; p++) {
		// v is tested before each further digit is added, so a long string of digits is refused
		// before it can overflow. The value after the last digit is tested below the loop.
		if (*p < '0' || *p > '9' || v > static_cast<uint64_t>(tavrik::trace::kMaxPid))
			return false;
		v = v * 10 + static_cast<uint64_t>(*p - '0');
	}
	if (v == 0 || v > static_cast<uint64_t>(tavrik::trace::kMaxPid))
		return false;
	tid = static_cast<pid_t>(v);
	return true;
}

void progress_bar(int pass, uint64_t done, uint64_t total)
{
	// Pass 1 shows only the amount read so far, with no percentage. The carriage return makes each
	// call overwrite the line before it.
	if (pass == 1) {
		std::fprintf(stderr, "\rreading   %8.1f MB", done / 1e6);
	} else {
		// An empty total counts as finished. At 50%, fill is 20: 20 '#' and then 20 spaces, padded
		// by the empty string with a width of 40 - fill. This relies on done not exceeding total.
		int pct = total ? static_cast<int>(done * 100 / total) : 100;
		int fill = pct * 40 / 100;
		std::fprintf(stderr, "\rreplay [%.*s%*s] %3d%%", fill, "########################################", 40 - fill, "",
			     pct);
		// Ends the line once the bar is full, so that later messages start on a line of their own.
		if (done == total)
			std::fputs("\n", stderr);
	}
	std::fflush(stderr);
}

struct ReplayArgs {
	Options o;
	// An empty path means the output was not asked for, and "-" stands for standard input or
	// output.
	std::string path, json, html, trace_json;
	tavrik::replay::FrameChoice frames;
	bool quiet = false;
};

// Parses `tavrik replay ...`; returns -1 to go on, else the exit status.
int parse_replay_args(int argc, char **argv, ReplayArgs &a)
{
	// The codes start above any character value, so they can't clash with 'q', 'h' or the '?' that
	// getopt_long returns for an error.
	enum { kRenderTid = 256, kRenderComm, kFrameEvent, kFramePeriod, kMaxFrames, kJson, kHtml, kFrames, kTraceJson };
	static const option kLong[] = {
		{"render-tid", required_argument, nullptr, kRenderTid},
		{"render-comm", required_argument, nullptr, kRenderComm},
		{"frame-event", required_argument, nullptr, kFrameEvent},
		{"frame-period", required_argument, nullptr, kFramePeriod},
		{"max-frames", required_argument, nullptr, kMaxFrames},
		{"json", required_argument, nullptr, kJson},
		{"html", required_argument, nullptr, kHtml},
		{"frames", required_argument, nullptr, kFrames},
		{"trace-json", required_argument, nullptr, kTraceJson},
		{"quiet", no_argument, nullptr, 'q'},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	// getopt_long names argv[0] in its own messages.
	std::vector<char *> args(argv, argv + argc);
	// args[0] points into this string, so it has to live as long as the option loop.
	std::string prog = "tavrik replay";
	args[0] = prog.data();
	args.push_back(nullptr);
	// getopt_long keeps its position in globals, so the scan is set to start here. Index 0 is the
	// command word, which makes 1 the first argument.
	optind = 1;
	opterr = 1;
	for (;;) {
		// glibc's version may reorder the arguments to gather the non-options at the end, so
		// `replay TRACE -q` works too. The reordering happens in args, which is why the trace path
		// is read from there and not from argv.
		int c = getopt_long(argc, args.data(), "qh", kLong, nullptr);
		if (c == -1)
			break;
		switch (c) {
		case kRenderTid:
			if (!parse_tid(optarg, a.o.render_tid))
				return usage_error("--render-tid: '" + tavrik::text::for_terminal(optarg) +
						   "' is not a thread id (1 to 4194303)");
			break;
		case kRenderComm:
			a.o.render_comm = optarg;
			break;
		case kFrameEvent:
			a.o.frame_event = optarg;
			break;
		case kFramePeriod:
			if (!parse_duration(optarg, a.o.frame_period_ns))
				return usage_error("--frame-period: '" + tavrik::text::for_terminal(optarg) +
						   "' is not a duration (examples: 16666666, 500us, 16.6ms, 1s)");
			// parse_duration() refuses zero, so a frame_period_ns of 0 can stand for "not given"
			// in the check after the loop.
			if (a.o.frame_period_ns < tavrik::replay::kMinFramePeriodNs)
				return usage_error("--frame-period: '" + tavrik::text::for_terminal(optarg) +
						   "' is below the shortest period, 100us");
			break;
		case kMaxFrames: {
			char *end = nullptr;
			errno = 0;
			unsigned long long n = std::strtoull(optarg, &end, 10);
			// strtoull accepts leading spaces and signs, and would turn "-1" into a huge number;
			// the test of the first character rules these out, along with leading zeros. errno
			// catches overflow, and *end catches trailing text such as "10x".
			if (errno || !end || *end || optarg[0] < '1' || optarg[0] > '9' || n == 0)
				return usage_error("--max-frames: '" + tavrik::text::for_terminal(optarg) +
						   "' is not a number of frames (1 or more)");
			a.o.max_frames = n;
			break;
		}
		case kJson:
			a.json = optarg;
			break;
		case kHtml:
			a.html = optarg;
			break;
		case kFrames:
			if (!a.frames.parse(optarg))
				return usage_error("--frames: '" + tavrik::text::for_terminal(optarg) +
						   "' is not all, none, slow, a frame number or a range N-M");
			break;
		case kTraceJson:
			a.trace_json = optarg;
			break;
		case 'q':
			a.quiet = true;
			break;
		case 'h':
			std::fputs(kUsage, stdout);
			return kExitOk;
		default: // getopt_long has said what is wrong
			return usage_error("");
		}
	}
	if (optind >= argc)
		return usage_error("replay: no trace file given");
	if (argc - optind > 1)
		return usage_error("replay: one trace file only ('" + tavrik::text::for_terminal(args[optind + 1]) +
				   "' is a second)");
	a.path = args[optind];
	// Checked after the loop because options may come in any order.
	if (a.o.frame_period_ns && !a.o.render_tid && a.o.render_comm.empty())
		return usage_error("--frame-period needs --render-tid or --render-comm");
	if (a.json == "-" && a.trace_json == "-")
		return usage_error("--json and --trace-json cannot both go to standard output");
	return -1;
}

// What the user should know about the input, on standard error.
void report_input(const Info &r)
{
	const std::string name = tavrik::text::for_terminal(r.input, 400);
	const auto &rd = r.read;
	if (rd.cr_only)
		std::fprintf(stderr, "tavrik: %s: the line ends are CR alone (an old Mac form); read as line ends\n",
			     name.c_str());
	if (rd.malformed) {
		std::fprintf(stderr, "tavrik: %s: %" PRIu64 " malformed line%s skipped\n", name.c_str(), rd.malformed,
			     rd.malformed == 1 ? "" : "s");
		for (const auto &m : rd.malformed_first)
			std::fprintf(stderr, "  line %" PRIu64 ": %s\n", m.line, m.text.c_str());
		// Only the first few lines are kept while all are counted: with 12 malformed and 5 kept,
		// this prints "and 7 more".
		if (rd.malformed > rd.malformed_first.size())
			std::fprintf(stderr, "  and %" PRIu64 " more\n", rd.malformed - rd.malformed_first.size());
	}
	if (rd.names_cut)
		std::fprintf(stderr, "tavrik: %s: %" PRIu64 " thread names longer than 15 bytes were cut\n", name.c_str(),
			     rd.names_cut);
	if (rd.process_names_cut)
		std::fprintf(stderr, "tavrik: %s: %" PRIu64 " process names longer than %zu bytes were cut\n", name.c_str(),
			     rd.process_names_cut, tavrik::trace::kMaxProcessName);
	if (rd.dump_bad_rows)
		std::fprintf(stderr, "tavrik: %s: %" PRIu64 " process dump rows could not be read\n", name.c_str(),
			     rd.dump_bad_rows);
	if (r.outliers + r.too_old) {
		std::fprintf(stderr,
			     "tavrik: %s: %" PRIu64 " events dropped for their stamps (%" PRIu64
			     " far from their neighbours, %" PRIu64 " older than events already replayed)\n",
			     name.c_str(), r.outliers + r.too_old, r.outliers, r.too_old);
		for (const auto &d : r.dropped_first)
			std::fprintf(stderr, "  line %" PRIu64 ": %s\n", d.line, d.why);
	}
	// Either sign is enough: a place of loss is reported even when the number of lost events is 0.
	if (r.lost_events || !r.losses.empty())
		std::fprintf(stderr, "tavrik: %s: %" PRIu64 " events were lost while tracing (%zu places)\n", name.c_str(),
			     r.lost_events, r.losses.size());
	// On incomplete input input_problem is reported as the problem itself; on complete input, text
	// there is only a note.
	if (!r.complete)
		std::fprintf(stderr, "tavrik: %s: %s\n", name.c_str(), tavrik::text::for_terminal(r.input_problem, 400).c_str());
	else if (!r.input_problem.empty())
		std::fprintf(stderr, "tavrik: %s: note: %s\n", name.c_str(), r.input_problem.c_str());
	for (const std::string &w : r.warnings.kept())
		std::fprintf(stderr, "tavrik: warning: %s\n", tavrik::text::for_terminal(w, 400).c_str());
	if (r.warnings.count() > r.warnings.kept().size())
		std::fprintf(stderr, "tavrik: warning: and %" PRIu64 " more like these\n",
			     r.warnings.count() - r.warnings.kept().size());
	if (r.skipped)
		std::fprintf(stderr, "tavrik: %" PRIu64 " events named a task that no longer existed and were skipped\n",
			     r.skipped);
}

// The outputs asked for, each a frame sink on its file; the text report
// goes to standard output unless another output does.
struct Outputs {
	struct One {
		// Declared before the sink, so it is destroyed after it; the sink is built on a reference
		// to this output.
		tavrik::replay::Output out;
		std::unique_ptr<tavrik::replay::FrameSink> sink;
	};
	// Held by pointer so that each One keeps its address when the vector grows, which keeps the
	// reference handed to its sink valid.
	std::vector<std::unique_ptr<One>> all;
	// The pointers are borrowed: they hold only while this Outputs and its entries live.
	std::vector<tavrik::replay::FrameSink *> sinks() const
	{
		std::vector<tavrik::replay::FrameSink *> v;
		for (const auto &o : all)
			v.push_back(o->sink.get());
		return v;
	}
	bool commit() const
	{
		// Goes on after a failure, so that one bad output doesn't stop the others from being
		// committed.
		bool written = true;
		for (const auto &o : all) {
			std::string err;
			if (!o->out.commit(err)) {
				std::fprintf(stderr, "tavrik: %s\n", err.c_str());
				written = false;
			}
		}
		return written;
	}
};

// Opens every output first, so that a path that cannot be written fails at
// once.
template <class Make> bool open_output(Outputs &o, const std::string &path, Make make)
{
	// An output that wasn't asked for counts as success, which lets open_outputs() chain its calls
	// with &&.
	if (path.empty())
		return true;
	auto one = std::make_unique<Outputs::One>();
	std::string err;
	if (!one->out.open(path, err)) {
		std::fprintf(stderr, "tavrik: %s\n", tavrik::text::for_terminal(err, 400).c_str());
		return false;
	}
	one->sink = make(one->out);
	o.all.push_back(std::move(one));
	return true;
}

bool open_outputs(const ReplayArgs &a, Outputs &o)
{
	using namespace tavrik::replay;
	// JSON Lines or trace JSON on standard output takes the place of the text report, so the two
	// don't mix there. When text is false, the last call below gets an empty path and opens
	// nothing.
	bool text = !a.quiet && a.json != "-" && a.trace_json != "-";
	return open_output(o, a.json, [](Output &out) { return std::make_unique<JsonLines>(out); }) &&
	       open_output(o, a.html, [&a](Output &out) { return std::make_unique<HtmlReport>(out, "tavrik replay: " + a.path); }) &&
	       open_output(o, a.trace_json, [](Output &out) { return std::make_unique<TraceJson>(out); }) &&
	       open_output(o, text ? "-" : "", [&a](Output &out) { return std::make_unique<TextReport>(out, a.frames); });
}

int cmd_replay(int argc, char **argv)
{
	ReplayArgs a;
	if (int rc = parse_replay_args(argc, argv, a); rc >= 0)
		return rc;
	// Opened before the input, so a bad output path ends the command before a long replay.
	// Declared outside the run because the replay borrows the sinks.
	Outputs outputs;
	if (!open_outputs(a, outputs))
		return kExitFailed;

	std::string err;
	tavrik::trace::Input in;
	if (!in.open(a.path, err))
		return std::fprintf(stderr, "tavrik: %s\n", tavrik::text::for_terminal(err, 400).c_str()), kExitFailed;
	// Only on a terminal: in a log file the carriage returns would pile up as one long line.
	if (isatty(STDERR_FILENO))
		a.o.progress = progress_bar;
	Info info;
	bool ok = tavrik::replay::run(in, a.o, outputs.sinks(), info, err);
	// Comes before the check of ok, so that what was learned about the input is printed even when
	// the replay failed.
	report_input(info);
	if (!ok) {
		std::fprintf(stderr, "tavrik: %s: %s\n", tavrik::text::for_terminal(in.name(), 400).c_str(),
			     tavrik::text::for_terminal(err, 400).c_str());
		return kExitFailed;
	}
	// A failed replay returns above without reaching this commit, while an incomplete one still
	// gets its reports. A failed commit gives status 1 even if the answer is incomplete as well.
	if (!outputs.commit())
		return kExitFailed;
	std::string why = info.incomplete();
	if (!why.empty()) {
		std::fprintf(stderr, "tavrik: the answer is incomplete: %s\n", tavrik::text::for_terminal(why, 400).c_str());
		return kExitIncomplete;
	}
	return kExitOk;
}

} // namespace

int main(int argc, char **argv)
{
	if (argc < 2)
		return usage_error("no command given");
	std::string cmd = argv[1];
	// Shifted by one so that the command word takes the place of argv[0], as parse_replay_args()
	// expects.
	if (cmd == "replay")
		return cmd_replay(argc - 1, argv + 1);
	if (cmd == "-h" || cmd == "--help" || cmd == "help") {
		std::fputs(kUsage, stdout);
		return kExitOk;
	}
	if (cmd == "-V" || cmd == "--version") {
		std::printf("tavrik %s\n", TAVRIK_VERSION);
		return kExitOk;
	}
	return usage_error("unknown command '" + tavrik::text::for_terminal(cmd) + "'");
}
