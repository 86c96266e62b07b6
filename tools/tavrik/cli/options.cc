// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/cli/options.h"

#include <getopt.h>

#include <cstdio>
#include <cstring>

#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/io/parse.h"

namespace tavrik::cli {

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

namespace {

// A thread or process id on the command line: 1 to kMaxPid.
bool parse_tid(const char *s, pid_t &tid)
{
	return trace::parse_pid(s, tid) && tid != 0;
}

} // namespace

int bad_value(const char *opt, const char *arg, const char *what)
{
	return usage_error(std::string(opt) + ": '" + io::for_terminal(arg) + "' is " + what);
}

namespace {

// The options replay and live share; -1 when the value is good, else the
// exit status.
int render_tid_arg(const char *arg, pid_t &tid)
{
	return parse_tid(arg, tid) ? -1 : bad_value("--render-tid", arg, "not a thread id (1 to 4194303)");
}

int frame_period_arg(const char *arg, uint64_t &ns)
{
	if (!io::parse_duration(arg, trace::kMaxStampNs, ns))
		return bad_value("--frame-period", arg, "not a duration (examples: 16666666, 500us, 16.6ms, 1s)");
	if (ns < replay::kMinFramePeriodNs)
		return bad_value("--frame-period", arg, "below the shortest period, 100us");
	return -1;
}

} // namespace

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
		case kMaxFrames:
			if (!io::parse_uint(optarg, a.o.max_frames) || a.o.max_frames == 0)
				return bad_value("--max-frames", optarg, "not a number of frames (1 or more)");
			break;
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
		return usage_error("replay: one trace file only ('" + io::for_terminal(args[optind + 1]) +
				   "' is a second)");
	a.path = args[optind];
	if (a.o.frame_period_ns && !a.o.render_tid && a.o.render_comm.empty())
		return usage_error("--frame-period needs --render-tid or --render-comm");
	if (a.json == "-" && a.trace_json == "-")
		return usage_error("--json and --trace-json cannot both go to standard output");
	return -1;
}

int parse_live_args(int argc, char **argv, live::LiveArgs &a)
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
			if (!*optarg || std::strlen(optarg) > trace::Comm::kMax)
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
			if (!*optarg || std::strlen(optarg) > trace::Comm::kMax)
				return bad_value("--render-comm", optarg, "not a thread name (1 to 15 bytes)");
			a.render_comm = optarg;
			break;
		case kDuration:
			if (!io::parse_duration(optarg, trace::kMaxStampNs, a.duration_ns))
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
			uint64_t kb;
			if (!io::parse_uint(optarg, kb, uint64_t(1) << 20) || kb < 64)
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
		return usage_error("live: unexpected argument '" + io::for_terminal(args[optind]) + "'");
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

} // namespace tavrik::cli
