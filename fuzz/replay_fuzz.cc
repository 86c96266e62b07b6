// SPDX-License-Identifier: GPL-2.0
//
// libFuzzer entry for the replay: every input is a trace file (plain or
// gzip; tracefs or systrace text, or a Perfetto protobuf trace, which
// reader_for() picks by content; any bytes), replayed whole through the
// module on the host kernel, with every output written.  An input whose
// first byte is below 8 picks other replay options (a frame period, a
// render thread by id or name, slices as markers) for the rest.
//
// Checked after every input, beyond "no crash" and the sanitizers:
//  - the JSON Lines, the text report (every frame printed, through its
//    temporary file) and the trace-event file are valid UTF-8 with no
//    control character but the line end (no escape sequence reaches a
//    terminal);
//  - one JSON line per frame and one header;
//  - a frame period makes no more frames than the replayed span holds;
//  - the messages kept for the user stay capped;
//  - every frame is explained: each thread's five states sum exactly to
//    the window, and the critical path's segments tile it (contiguous,
//    none empty, two of one thread in one state made one);
//  - a cap that dropped data the answer needs says so: a file read only
//    in part (damaged, or inflating past its bound), events the time
//    order dropped for want of room and slices of the render thread too
//    deep to follow leave the answer incomplete;
//  - the work is bounded by the input: a Perfetto trace's packets, each
//    of which costs PerfettoReader::kPacketCost, stay within the bound of
//    what the input may inflate to (io::inflate_bound());
//  - the host world is as it was: every task the replay made has gone.
// Bounded memory and time linear in the input are held by libFuzzer's own
// limits (-rss_limit_mb, -timeout; scripts/lanes/fuzz-smoke sets them) on
// inputs of up to 1 MB, of every form the readers take (the seeds: text,
// systrace, Perfetto plain, compact, with zlib- and zstd-compressed
// packets, with process trees, and gzip).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/clean.h"
#include "host/host.h"
#include "tools/tavrik/io/compress.h"
#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/report/report.h"
#include "tools/tavrik/trace/perfetto/reader.h"

namespace {

struct Stats {
	unsigned long long inputs = 0, replayed = 0, frames = 0, refused = 0;
} g_stats;

size_t g_baseline_tasks = 0;

[[noreturn]] void fail(const char *what, const std::string &detail = {})
{
	std::fprintf(stderr, "tavrik-fuzz-replay: CHECK FAILED: %s %s\n", what, detail.c_str());
	std::abort();
}

tavrik::replay::Options options_for(unsigned char b)
{
	tavrik::replay::Options o;
	switch (b) {
	case 1:
		o.frame_period_ns = 1000000;
		o.render_tid = 101;
		break;
	case 2:
		o.render_comm = "RenderThread";
		break;
	case 3:
		o.frame_event = "queueBuffer";
		break;
	case 4:
		o.frame_period_ns = tavrik::replay::kMinFramePeriodNs;
		o.render_comm = "render";
		break;
	case 5:
		o.render_tid = 1;
		break;
	default:
		break;
	}
	return o;
}

// Valid UTF-8, and no control character but '\n'.
void check_clean(const std::string &s, const char *what)
{
	if (const std::string why = tavrik::fuzz::unclean(s); !why.empty())
		fail(what, why);
}

// Checks each frame's explanation as it comes.
class Explained : public tavrik::replay::FrameSink {
public:
	void frame(const tavrik::replay::Info &, const tavrik::replay::Frame &f) override
	{
		using tavrik::replay::PathSegment;
		const tavrik::replay::Explanation &x = f.explained;
		const std::string at = "frame " + std::to_string(f.n);
		if (!x.made || x.states.empty() || x.path.empty() != (f.window_ns == 0) || x.cause.empty())
			fail("every frame is explained", at);
		for (const tavrik::replay::ThreadStates &t : x.states) {
			uint64_t sum = 0;
			for (uint64_t ns : t.ns)
				sum += ns;
			if (sum != f.window_ns)
				fail("a thread's states sum to the window", at + ", thread " + std::to_string(t.who.pid));
			if (t.behind_n > t.behind.size())
				fail("what held a CPU is at most three tasks", at);
		}
		uint64_t t = f.ts_ns - f.window_ns;
		for (size_t i = 0; i < x.path.size(); i++) {
			const PathSegment &p = x.path[i];
			if (p.start_ns != t || p.dur_ns == 0)
				fail("the path's segments follow each other", at + ", segment " + std::to_string(i));
			if (i && p.who.pid == x.path[i - 1].who.pid && p.state == x.path[i - 1].state)
				fail("a thread's segments in one state are one", at + ", segment " + std::to_string(i));
			t += p.dur_ns;
		}
		if (t != f.ts_ns)
			fail("the path tiles the window", at);
	}
};

void report()
{
	std::fprintf(stderr, "tavrik-fuzz-replay: %llu inputs, %llu replayed, %llu refused, %llu frames\n", g_stats.inputs,
		     g_stats.replayed, g_stats.refused, g_stats.frames);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	if (host::load_module() != 0)
		fail("the module loads");
	host::rcu_barrier();
	g_baseline_tasks = host::live_task_count();
	std::atexit(report);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	if (size > (size_t(1) << 20))
		return -1; // beyond what this target takes (libFuzzer drops it)
	g_stats.inputs++;
	tavrik::replay::Options o;
	if (size > 0 && data[0] < 8) {
		o = options_for(data[0]);
		data++;
		size--;
	}
	o.cleanup = true;
	// A frame period over a long, sparse trace makes as many frames as the
	// span holds, which is work in the span, not the input: bounded here.
	o.max_frames = 5000;
	tavrik::io::Input in;
	in.open_memory(std::string(reinterpret_cast<const char *>(data), size), "fuzz.trace");
	std::string json, text, html, events, err;
	tavrik::io::Output json_out, text_out, html_out, events_out;
	json_out.capture(json);
	text_out.capture(text);
	html_out.capture(html);
	events_out.capture(events);
	tavrik::report::JsonLines jsonl(json_out);
	tavrik::report::TextReport report(text_out, tavrik::report::FrameChoice{tavrik::report::FrameChoice::All});
	tavrik::report::HtmlReport page(html_out);
	tavrik::report::TraceJson trace_events(events_out);
	tavrik::report::Reports reports({&jsonl, &report, &page, &trace_events});
	tavrik::replay::Info info;
	Explained explained;
	bool ok = tavrik::replay::run(in, o, {&reports, &explained}, info, err);
	if (info.read.malformed_first.size() > tavrik::trace::ReadStats::kSamples ||
	    info.warnings.kept().size() > tavrik::trace::Notes::kKept)
		fail("the messages kept for the user are capped");
	if (!info.read.damaged.empty() && info.complete)
		fail("a file read in part is incomplete", info.read.damaged);
	if (ok && info.slice_marks_too_deep && info.incomplete().empty())
		fail("slices too deep to follow make the answer incomplete");
	if (ok && info.too_old_for_room && info.incomplete().empty())
		fail("events dropped for want of room make the answer incomplete");
	if (info.read.packets > tavrik::io::inflate_bound(size) / tavrik::trace::PerfettoReader::kPacketCost + 1)
		fail("the packets read stay within the input's bound", std::to_string(info.read.packets));
	if (ok) {
		g_stats.replayed++;
		g_stats.frames += info.frames;
		check_clean(json, "the JSON Lines");
		check_clean(text, "the text report");
		check_clean(events, "the trace-event file");
		size_t lines = 0;
		for (char c : json)
			lines += c == '\n';
		if (info.frames > o.max_frames)
			fail("the frames stop at max_frames");
		if (lines != info.frames + 1)
			fail("one JSON line per frame and a header", std::to_string(lines) + " lines, " + std::to_string(info.frames) + " frames");
		if (o.frame_period_ns && info.frames > (info.last_ns - info.first_ns) / o.frame_period_ns + 2)
			fail("a period's frames are bounded by the span", std::to_string(info.frames));
	} else {
		g_stats.refused++;
	}
	// What the host kernel keeps for tests (its log, the setattr calls)
	// would grow over a long run.
	host::log_clear();
	host::clear_setattr_calls();
	host::rcu_barrier();
	if (host::live_task_count() != g_baseline_tasks)
		fail("every task the replay made has gone", std::to_string(host::live_task_count()) + " live");
	return 0;
}
