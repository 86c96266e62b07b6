// SPDX-License-Identifier: GPL-2.0
//
// tavrik: the project's command-line tool.
//
//   tavrik replay TRACE [options]   replay a scheduler trace through the module
//   tavrik live (--comm NAME | --pid PID) [options]   follow a running game
//   tavrik convert --to perfetto [--compact] IN OUT
//                                   a text trace as a Perfetto protobuf trace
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

#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/live/run.h"
#include "tools/tavrik/trace/perfetto/writer.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/report/report.h"

#ifndef TAVRIK_VERSION
#define TAVRIK_VERSION "0.1"
#endif

namespace {

using tavrik::replay::Info;
using tavrik::replay::Options;

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2, kExitIncomplete = 3;

const char kUsage[] =
	"usage: tavrik replay TRACE [options]\n"
	"       tavrik live (--comm NAME | --pid PID) [live options]\n"
	"       tavrik convert --to perfetto [--compact] IN OUT\n"
	"       tavrik --help | --version\n"
	"\n"
	"Replays a scheduler trace (tracefs text with or without the TGID column,\n"
	"Android systrace HTML or text, a Perfetto protobuf trace; gzip read\n"
	"directly; '-' for standard input) through the module in the host kernel,\n"
	"with a daemon that issues\n"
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
	"tavrik live follows a game running on this machine (as root, with tracefs):\n"
	"the scheduler events stream from a private tracefs instance through the same\n"
	"replay, frame by frame; a view refreshes once a second (a line a second when\n"
	"standard output is not a terminal); the reports are written at the end.\n"
	"live options:\n"
	"  --comm NAME           the game's process name (waited for when not running)\n"
	"  --pid PID             the game's process id\n"
	"  --frame-event LIB:SYMBOL  frame markers: a uprobe on SYMBOL in LIB (a path, or a\n"
	"                        library the game maps; default libGLX.so.0:glXSwapBuffers)\n"
	"  --frame-period T      a marker every T instead (render thread: --render-tid,\n"
	"                        --render-comm or the game's main thread)\n"
	"  --render-tid TID      the render thread (default: the first to mark a frame)\n"
	"  --render-comm NAME    the first thread named NAME to mark a frame\n"
	"  --duration T          stop after T (default: when the game exits or at Ctrl-C)\n"
	"  --json FILE, --html FILE, -q  as for replay\n"
	"  --trace-json FILE     the trace-event JSON report, as for replay\n"
	"  --record FILE         the events consumed, as a trace the replay reads (.gz: gzip);\n"
	"                        replaying it gives the same JSON Lines\n"
	"  --buffer-size KB      the ring buffer per CPU (default 8192)\n"
	"\n"
	"tavrik convert writes a text trace (IN, '-' for standard input) as a Perfetto\n"
	"protobuf trace (OUT, '-' for standard output) to view in the Perfetto UI;\n"
	"it replays to the same answers:\n"
	"  --to perfetto         the output format (the only one)\n"
	"  --compact             sched_switch and sched_waking in the compact form\n"
	"                        phones record, wherever it says the same\n"
	"\n"
	"exit status: 0 a whole answer; 1 the trace could not be replayed; 2 a usage\n"
	"error; 3 the answer is incomplete (a truncated or damaged file, tracking never\n"
	"started, a trace far out of time order): the reports cover what was replayed.\n";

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
		if (whole > (UINT64_MAX - 9) / 10)
			return false;
		whole = whole * 10 + static_cast<uint64_t>(*p - '0');
	}
	if (*p == '.') {
		p++;
		if (*p < '0' || *p > '9')
			return false;
		for (; *p >= '0' && *p <= '9'; p++) {
			if (frac_scale < 1000000000000ull) { // further digits are below a ns
				frac = frac * 10 + static_cast<uint64_t>(*p - '0');
				frac_scale *= 10;
			}
		}
	}
	std::string unit(p);
	uint64_t mul = unit.empty() || unit == "ns" ? 1 : unit == "us" ? 1000 : unit == "ms" ? 1000000 : unit == "s" ? 1000000000 : 0;
	if (mul == 0 || whole > tavrik::trace::kMaxStampNs / mul)
		return false;
	ns = whole * mul + static_cast<uint64_t>(static_cast<unsigned __int128>(frac) * mul / frac_scale);
	return ns > 0 && ns < tavrik::trace::kMaxStampNs;
}

bool parse_tid(const char *s, pid_t &tid)
{
	if (!*s)
		return false;
	uint64_t v = 0;
	for (const char *p = s; *p; p++) {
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
	if (pass == 1) {
		std::fprintf(stderr, "\rreading   %8.1f MB", done / 1e6);
	} else {
		int pct = total ? static_cast<int>(done * 100 / total) : 100;
		int fill = pct * 40 / 100;
		std::fprintf(stderr, "\rreplay [%.*s%*s] %3d%%", fill, "########################################", 40 - fill, "",
			     pct);
		if (done == total)
			std::fputs("\n", stderr);
	}
	std::fflush(stderr);
}

struct ReplayArgs {
	Options o;
	std::string path, json, html, trace_json;
	tavrik::replay::FrameChoice frames;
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

// A value that an option cannot take: "--OPT: 'ARG' is WHAT".
int bad_value(const char *opt, const char *arg, const char *what)
{
	return usage_error(std::string(opt) + ": '" + tavrik::text::for_terminal(arg) + "' is " + what);
}

// The options replay and live share; -1 when the value is good, else the
// exit status.
int render_tid_arg(const char *arg, pid_t &tid)
{
	return parse_tid(arg, tid) ? -1 : bad_value("--render-tid", arg, "not a thread id (1 to 4194303)");
}

int frame_period_arg(const char *arg, uint64_t &ns)
{
	if (!parse_duration(arg, ns))
		return bad_value("--frame-period", arg, "not a duration (examples: 16666666, 500us, 16.6ms, 1s)");
	if (ns < tavrik::replay::kMinFramePeriodNs)
		return bad_value("--frame-period", arg, "below the shortest period, 100us");
	return -1;
}

// Parses `tavrik replay ...`; returns -1 to go on, else the exit status.
int parse_replay_args(int argc, char **argv, ReplayArgs &a)
{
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
	CommandArgs ca(argc, argv, "replay");
	std::vector<char *> &args = ca.args;
	for (;;) {
		int c = getopt_long(argc, args.data(), "qh", kLong, nullptr);
		if (c == -1)
			break;
		switch (c) {
		case kRenderTid:
			if (int st = render_tid_arg(optarg, a.o.render_tid); st >= 0)
				return st;
			break;
		case kRenderComm:
			a.o.render_comm = optarg;
			break;
		case kFrameEvent:
			a.o.frame_event = optarg;
			break;
		case kFramePeriod:
			if (int st = frame_period_arg(optarg, a.o.frame_period_ns); st >= 0)
				return st;
			break;
		case kMaxFrames: {
			char *end = nullptr;
			errno = 0;
			unsigned long long n = std::strtoull(optarg, &end, 10);
			if (errno || !end || *end || optarg[0] < '1' || optarg[0] > '9' || n == 0)
				return bad_value("--max-frames", optarg, "not a number of frames (1 or more)");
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
				return bad_value("--frames", optarg, "not all, none, slow, a frame number or a range N-M");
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
	if (a.o.frame_period_ns && !a.o.render_tid && a.o.render_comm.empty())
		return usage_error("--frame-period needs --render-tid or --render-comm");
	if (a.json == "-" && a.trace_json == "-")
		return usage_error("--json and --trace-json cannot both go to standard output");
	return -1;
}

// Parses `tavrik live ...`; returns -1 to go on, else the exit status.
int parse_live_args(int argc, char **argv, tavrik::live::LiveArgs &a)
{
	enum {
		kComm = 256, kPid, kFrameEvent, kFramePeriod, kRenderTid, kRenderComm, kDuration, kJson, kHtml, kTraceJson,
		kRecord, kBufferSize
	};
	static const option kLong[] = {
		{"comm", required_argument, nullptr, kComm},
		{"pid", required_argument, nullptr, kPid},
		{"frame-event", required_argument, nullptr, kFrameEvent},
		{"frame-period", required_argument, nullptr, kFramePeriod},
		{"render-tid", required_argument, nullptr, kRenderTid},
		{"render-comm", required_argument, nullptr, kRenderComm},
		{"duration", required_argument, nullptr, kDuration},
		{"json", required_argument, nullptr, kJson},
		{"html", required_argument, nullptr, kHtml},
		{"trace-json", required_argument, nullptr, kTraceJson},
		{"record", required_argument, nullptr, kRecord},
		{"buffer-size", required_argument, nullptr, kBufferSize},
		{"quiet", no_argument, nullptr, 'q'},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	CommandArgs ca(argc, argv, "live");
	std::vector<char *> &args = ca.args;
	for (;;) {
		int c = getopt_long(argc, args.data(), "qh", kLong, nullptr);
		if (c == -1)
			break;
		switch (c) {
		case kComm:
			if (!*optarg || std::strlen(optarg) > tavrik::trace::Comm::kMax)
				return bad_value("--comm", optarg, "not a process name (1 to 15 bytes)");
			a.comm = optarg;
			break;
		case kPid:
			if (!parse_tid(optarg, a.pid))
				return bad_value("--pid", optarg, "not a process id (1 to 4194303)");
			break;
		case kFrameEvent:
			a.frame_event = optarg;
			break;
		case kFramePeriod:
			if (int st = frame_period_arg(optarg, a.frame_period_ns); st >= 0)
				return st;
			break;
		case kRenderTid:
			if (int st = render_tid_arg(optarg, a.render_tid); st >= 0)
				return st;
			break;
		case kRenderComm:
			if (!*optarg || std::strlen(optarg) > tavrik::trace::Comm::kMax)
				return bad_value("--render-comm", optarg, "not a thread name (1 to 15 bytes)");
			a.render_comm = optarg;
			break;
		case kDuration:
			if (!parse_duration(optarg, a.duration_ns))
				return bad_value("--duration", optarg, "not a duration (examples: 10s, 500ms)");
			break;
		case kJson:
			a.json = optarg;
			break;
		case kHtml:
			a.html = optarg;
			break;
		case kTraceJson:
			a.trace_json = optarg;
			break;
		case kRecord:
			a.record = optarg;
			break;
		case kBufferSize: {
			char *end = nullptr;
			unsigned long long kb = std::strtoull(optarg, &end, 10);
			if (!end || *end || optarg[0] < '1' || optarg[0] > '9' || kb < 64 || kb > (1u << 20))
				return bad_value("--buffer-size", optarg, "not a size in KiB (64 to 1048576)");
			a.buffer_kb = static_cast<size_t>(kb);
			break;
		}
		case 'q':
			a.quiet = true;
			break;
		case 'h':
			std::fputs(kUsage, stdout);
			return kExitOk;
		default:
			return usage_error("");
		}
	}
	if (optind < argc)
		return usage_error("live: unexpected argument '" + tavrik::text::for_terminal(args[optind]) + "'");
	if (!a.pid == a.comm.empty())
		return usage_error("live: give the game with one of --comm and --pid");
	if (a.frame_period_ns && !a.frame_event.empty())
		return usage_error("live: --frame-event and --frame-period exclude each other");
	if (a.render_tid && !a.render_comm.empty())
		return usage_error("live: --render-tid and --render-comm exclude each other");
	if (!a.record.empty() && (a.record == a.json || a.record == a.html || a.record == a.trace_json))
		return usage_error("live: --record needs a file of its own");
	if (a.json == "-" && a.trace_json == "-")
		return usage_error("live: --json and --trace-json cannot both go to standard output");
	return -1;
}

// What the user should know about how a file was read, on standard error.
void report_reading(const std::string &name, const tavrik::trace::ReadStats &rd)
{
	if (rd.cr_only)
		std::fprintf(stderr, "tavrik: %s: the line ends are CR alone (an old Mac form); read as line ends\n",
			     name.c_str());
	if (rd.malformed) {
		std::fprintf(stderr, "tavrik: %s: %" PRIu64 " malformed %s%s skipped\n", name.c_str(), rd.malformed, rd.unit,
			     rd.malformed == 1 ? "" : "s");
		for (const auto &m : rd.malformed_first)
			std::fprintf(stderr, "  %s %" PRIu64 ": %s\n", rd.at, m.line, m.text.c_str());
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
	if (rd.wakers_unknown)
		std::fprintf(stderr,
			     "tavrik: %s: %" PRIu64 " compact wakings skipped: their CPU's running task (the waker) was not "
			     "known yet\n",
			     name.c_str(), rd.wakers_unknown);
}

// What the user should know about the input, on standard error.
void report_input(const Info &r)
{
	const std::string name = tavrik::text::for_terminal(r.input, 400);
	report_reading(name, r.read);
	if (r.outliers + r.too_old) {
		std::fprintf(stderr,
			     "tavrik: %s: %" PRIu64 " events dropped for their stamps (%" PRIu64
			     " far from their neighbours, %" PRIu64 " older than events already replayed)\n",
			     name.c_str(), r.outliers + r.too_old, r.outliers, r.too_old);
		for (const auto &d : r.dropped_first)
			std::fprintf(stderr, "  %s %" PRIu64 ": %s\n", r.read.at, d.line, d.why);
	}
	if (r.lost_events)
		std::fprintf(stderr, "tavrik: %s: %" PRIu64 " events were lost while tracing (%zu places)\n", name.c_str(),
			     r.lost_events, r.losses.size());
	else if (!r.losses.empty()) // a Perfetto bundle says that data was lost, not how much
		std::fprintf(stderr, "tavrik: %s: events were lost while tracing (%zu places; how many is not known)\n",
			     name.c_str(), r.losses.size());
	if (!r.complete && !r.input_problem.empty())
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
		tavrik::replay::Output out;
		std::unique_ptr<tavrik::replay::FrameSink> sink;
	};
	std::vector<std::unique_ptr<One>> all;
	std::vector<tavrik::replay::FrameSink *> sinks() const
	{
		std::vector<tavrik::replay::FrameSink *> v;
		for (const auto &o : all)
			v.push_back(o->sink.get());
		return v;
	}
	bool commit() const
	{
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
	Outputs outputs;
	if (!open_outputs(a, outputs))
		return kExitFailed;

	std::string err;
	tavrik::trace::Input in;
	if (!in.open(a.path, err))
		return std::fprintf(stderr, "tavrik: %s\n", tavrik::text::for_terminal(err, 400).c_str()), kExitFailed;
	if (isatty(STDERR_FILENO))
		a.o.progress = progress_bar;
	Info info;
	bool ok = tavrik::replay::run(in, a.o, outputs.sinks(), info, err);
	report_input(info);
	if (!ok) {
		std::fprintf(stderr, "tavrik: %s: %s\n", tavrik::text::for_terminal(in.name(), 400).c_str(),
			     tavrik::text::for_terminal(err, 400).c_str());
		return kExitFailed;
	}
	if (!outputs.commit())
		return kExitFailed;
	std::string why = info.incomplete();
	if (!why.empty()) {
		std::fprintf(stderr, "tavrik: the answer is incomplete: %s\n", tavrik::text::for_terminal(why, 400).c_str());
		return kExitIncomplete;
	}
	return kExitOk;
}

// tavrik convert --to perfetto [--compact] IN OUT
int cmd_convert(int argc, char **argv)
{
	enum { kTo = 256, kCompact };
	static const option kLong[] = {
		{"to", required_argument, nullptr, kTo},
		{"compact", no_argument, nullptr, kCompact},
		{"help", no_argument, nullptr, 'h'},
		{nullptr, 0, nullptr, 0},
	};
	CommandArgs ca(argc, argv, "convert");
	std::vector<char *> &args = ca.args;
	std::string to;
	tavrik::trace::ConvertOptions o;
	for (int c; (c = getopt_long(argc, args.data(), "h", kLong, nullptr)) != -1;) {
		switch (c) {
		case kTo:
			to = optarg;
			break;
		case kCompact:
			o.compact = true;
			break;
		case 'h':
			std::fputs(kUsage, stdout);
			return kExitOk;
		default:
			return usage_error("");
		}
	}
	if (to != "perfetto")
		return usage_error(to.empty() ? "convert: --to perfetto is needed"
					      : "convert: --to: '" + tavrik::text::for_terminal(to) + "' is not a format (perfetto)");
	if (argc - optind != 2)
		return usage_error("convert: an input and an output file are needed");
	const std::string in_path = args[optind], out_path = args[optind + 1];

	std::string err;
	tavrik::replay::Output out;
	if (!out.open(out_path, err))
		return std::fprintf(stderr, "tavrik: %s\n", tavrik::text::for_terminal(err, 400).c_str()), kExitFailed;
	tavrik::trace::Input in;
	if (!in.open(in_path, err))
		return std::fprintf(stderr, "tavrik: %s\n", tavrik::text::for_terminal(err, 400).c_str()), kExitFailed;
	std::string buf;
	tavrik::trace::ConvertStats st;
	bool ok = tavrik::trace::convert_to_perfetto(
		in, o,
		[&](std::string_view piece) {
			buf.append(piece);
			out.drain(buf, true);
		},
		st, err);
	const std::string name = tavrik::text::for_terminal(in.name(), 400);
	report_reading(name, st.read);
	if (!ok) {
		std::fprintf(stderr, "tavrik: %s: %s\n", name.c_str(), tavrik::text::for_terminal(err, 400).c_str());
		return kExitFailed;
	}
	if (!out.commit(err))
		return std::fprintf(stderr, "tavrik: %s\n", err.c_str()), kExitFailed;
	std::fprintf(stderr, "tavrik: %s: %" PRIu64 " events in %" PRIu64 " packets", name.c_str(), st.events, st.packets);
	if (o.compact)
		std::fprintf(stderr, " (%" PRIu64 " switches and %" PRIu64 " wakings in the compact form)", st.compact_switches,
			     st.compact_wakings);
	std::fputs("\n", stderr);
	if (st.yields)
		std::fprintf(stderr,
			     "tavrik: %s: %" PRIu64 " sched_yield entries have no event of their own in a Perfetto trace: "
			     "written as atrace instants, they do not replay as yields\n",
			     name.c_str(), st.yields);
	if (st.lost_counted || st.overwritten)
		std::fprintf(stderr,
			     "tavrik: %s: the trace counts %" PRIu64 " lost and %" PRIu64
			     " overwritten events; a Perfetto bundle says only that data was lost\n",
			     name.c_str(), st.lost_counted, st.overwritten);
	if (!st.complete) {
		std::fprintf(stderr, "tavrik: %s: %s; what came before is converted\n", name.c_str(),
			     tavrik::text::for_terminal(st.problem, 400).c_str());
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
	if (cmd == "replay")
		return cmd_replay(argc - 1, argv + 1);
	if (cmd == "live") {
		tavrik::live::LiveArgs a;
		if (int rc = parse_live_args(argc - 1, argv + 1, a); rc >= 0)
			return rc;
		return tavrik::live::run_live(a);
	}
	if (cmd == "convert")
		return cmd_convert(argc - 1, argv + 1);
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
