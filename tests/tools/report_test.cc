// SPDX-License-Identifier: GPL-2.0
//
// The text report as its reader meets it: the summary first (the trace, the
// render thread, the start, frame times, the ranked threads, the legend),
// then the frames --frames chooses, each a tree whose depth-2 rows sit under
// their own parent; CPU loads only for CPUs the machine has; dequeue only
// where the trace has dequeue slices.  Replays run in child processes.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/tools/fixtures.h"
#include "tools/tavrik/report/report.h"
#include "tools/tavrik/trace/perfetto/wire.h"

namespace tavrik::report {

using replay::Frame;
using replay::Info;
using replay::Row;
using io::Output;
namespace {

// A game of frames of the given lengths (ms) on a machine of `cpus` CPUs:
// the render thread (101) swaps at each frame's start; the wakers (102,
// 103, ...) wake it in that order, each after a short run on CPU 1; with
// `depth2`, thread 120 wakes the first waker before it runs; with
// `dequeue`, the render thread dequeues and queues a buffer each frame.
struct Game {
	std::vector<double> ms = {16, 16, 16};
	int cpus = 2;
	int wakers = 3;
	bool depth2 = true;
	bool dequeue = false;
	int lost_in = -1; // a LOST line after this marker (-1: none)
	long long vsync_us = 0; // a display's vsync counter ticking at this period (0: none)
};

std::string game(const Game &g)
{
	std::string s = "# entries-in-buffer/entries-written: 1/1   #P:" + std::to_string(g.cpus) + "\n";
	char buf[256];
	// Times in whole microseconds, as a trace has them.
	auto line = [&](const char *comm, int pid, int cpu, long long us, const std::string &body) {
		std::snprintf(buf, sizeof(buf), "%s-%d (100) [%03d] d..2. %lld.%06lld: ", comm, pid, cpu, us / 1000000, us % 1000000);
		s += buf + body + "\n";
	};
	auto run = [&](const char *comm, int pid, long long from, long long to) {
		line("<idle>", 0, 1, from, std::string("sched_switch: prev_comm=swapper prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=") +
						   comm + " next_pid=" + std::to_string(pid) + " next_prio=120");
		line(comm, pid, 1, to, std::string("sched_switch: prev_comm=") + comm + " prev_pid=" + std::to_string(pid) +
					       " prev_prio=120 prev_state=S ==> next_comm=swapper next_pid=0 next_prio=120");
	};
	long long t = 100000000;
	line("<idle>", 0, 0, t, "sched_switch: prev_comm=swapper prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render "
				"next_pid=101 next_prio=120");
	for (size_t f = 0; f <= g.ms.size(); f++) {
		line("render", 101, 0, t + 10, "swap: (0x1)");
		if (static_cast<int>(f) == g.lost_in)
			s += "CPU:1 [LOST 9 EVENTS]\n";
		if (f == g.ms.size())
			break;
		if (g.depth2) {
			run("d2", 120, t + 100, t + 300);
			line("d2", 120, 1, t + 200, "sched_waking: comm=w1 pid=102 prio=120 target_cpu=001");
		}
		for (int w = 0; w < g.wakers; w++) {
			std::string comm = "w" + std::to_string(w + 1);
			long long at = t + 1000 * (w + 1);
			run(comm.c_str(), 102 + w, at, at + 500);
			line(comm.c_str(), 102 + w, 1, at + 400, "sched_waking: comm=render pid=101 prio=120 target_cpu=000");
		}
		if (g.dequeue) {
			line("render", 101, 0, t + 8000, "tracing_mark_write: B|100|dequeueBuffer");
			line("render", 101, 0, t + 8500, "tracing_mark_write: E|100");
			line("render", 101, 0, t + 9000, "tracing_mark_write: B|100|queueBuffer");
			line("render", 101, 0, t + 9100, "tracing_mark_write: E|100");
		}
		for (long long v = 0; g.vsync_us && v < static_cast<long long>(g.ms[f] * 1000); v += g.vsync_us)
			line("surfaceflinger", 300, 1, t + 50 + v, "tracing_mark_write: C|300|HW_VSYNC_0|" + std::to_string(v / g.vsync_us % 2));
		t += static_cast<long long>(g.ms[f] * 1000);
	}
	return s;
}

// The lines of `text`, and the first line at or after `from` holding `what`
// (npos when none).
size_t line_with(const std::vector<std::string> &lines, const std::string &what, size_t from = 0)
{
	for (size_t i = from; i < lines.size(); i++)
		if (lines[i].find(what) != std::string::npos)
			return i;
	return std::string::npos;
}

TEST(TextReport, TheSummaryComesFirstAndAnswersTheQuestion)
{
	Game g;
	g.ms = {16, 16, 16, 40, 16, 16, 16, 16, 33, 16};
	fixtures::Replayed r = fixtures::replay(game(g));
	ASSERT_TRUE(r.ok) << r.err;
	std::vector<std::string> lines = fixtures::lines_of(r.text);
	// The summary's parts, in this order, before any frame.
	const char *const order[] = {
		"tavrik replay of test.trace",
		"  trace       0.20",
		"  lost data   none: the trace reports no lost events",
		"  render      render/101, process 100",
		"  start       INIT_RENDER_PID ok at marker 1, t=0.000010 s: 6 threads tracked",
		"  frames      10: GET_RENDER_RT, GET_FRAME_INFO and GET_RENDER_HT at each later marker",
		// Frame 1 (16 ms) is out; of the other nine, nearest rank.
		"  frame time  p50 16.000 ms  p95 40.000 ms  p99 40.000 ms  p99.9 40.000 ms  max 40.000 ms over 9 frames (nearest rank)",
		"              1% low 25.0 fps, 0.1% low 25.0 fps (the mean time of the slowest 1% and 0.1% of the frames, as a rate)",
		"  budget      16.667 ms a frame (60.00 Hz: the common refresh rate nearest the median (24, 25, 30, 48, 50, 60, 72, "
		"75, 90, 100, 120, 144, 165, 240 Hz); --target-fps sets it)",
		// Frames 4 (40 ms) and 9 (33 ms): each over twice the median before it.
		"              2 frames over budget (longer than 1.5 budgets, 25.000 ms: a refresh missed); 2 stutters (over "
		"budget and longer than twice the median of the 30 frames before)",
		"frame 1 (16.000 ms) is not in them: its window runs from the first marker",
		"  legend      util: share of the frame window a thread (or CPU) ran, in 1/1024",
		"related threads (GET_RENDER_RT), ranked by frames at depth 1, then depth 2, of 10 frames",
		"render/101",
		"w1/102",
		"d2/120",
		"heavy threads (GET_RENDER_HT",
		"cpu load    mean over the frames (GET_FRAME_INFO): cpu0",
		"dequeue     none: the trace has no dequeueBuffer slices",
		"the 2 frames over budget (25.000 ms), slowest first (frame 1 left out",
		"frame 4  t=",
		"  cause      ",
		"  render     running ",
		"  slot parent  thread                            util  woken  running runnable (ms)",
		"frame 9  t=",
	};
	size_t at = 0;
	for (const char *want : order) {
		SCOPED_TRACE(want);
		size_t i = line_with(lines, want, at);
		ASSERT_NE(i, std::string::npos) << r.text;
		at = i + 1;
	}
	EXPECT_NE(lines[line_with(lines, "     1  w1/102")].find("10 (100%)"), std::string::npos) << "w1 woke the render thread every frame";
	EXPECT_NE(lines[line_with(lines, "d2/120")].find("10 (100%)"), std::string::npos) << "d2 is at depth 2 every frame";
	EXPECT_NE(lines[line_with(lines, "frame 4  t=")].find("window 40.000 ms (2.50x the median, over budget)"), std::string::npos);
	EXPECT_NE(lines[line_with(lines, "  times       ")].find("t=0), which is at 100.000000 s on the trace's clock"),
		  std::string::npos);
	EXPECT_EQ(line_with(lines, "frame 1  t="), std::string::npos) << "frame 1 is not among the slowest";
	EXPECT_LT(line_with(lines, "the 2 frames over budget"), 50u) << "the first screen holds the summary";
}

TEST(TextReport, EachDepthTwoRowSitsUnderItsOwnParent)
{
	Game g;
	g.ms = {16};
	fixtures::Replayed r = fixtures::replay(game(g), {}, FrameChoice{FrameChoice::All});
	ASSERT_TRUE(r.ok) << r.err;
	std::vector<std::string> lines = fixtures::lines_of(r.text);
	size_t head = line_with(lines, "  slot parent  thread");
	ASSERT_NE(head, std::string::npos) << r.text;
	// Slot 5 woke slot 1 (w1): it comes right under w1, before slot 2,
	// with its parent slot shown; the last depth-1 row closes the tree.
	const char *const tree[][3] = {
		{"     0      -  ", "render/101", "render thread"},
		{"     1      0  ├─ ", "w1/102", ""},
		{"     5      1  │  └─ ", "d2/120", ""},
		{"     2      0  ├─ ", "w2/103", ""},
		{"     3      0  └─ ", "w3/104", ""},
	};
	for (size_t i = 0; i < std::size(tree); i++) {
		SCOPED_TRACE(tree[i][1]);
		const std::string &l = lines[head + 1 + i];
		EXPECT_EQ(l.rfind(std::string(tree[i][0]) + tree[i][1], 0), 0u) << l;
		EXPECT_NE(l.find(tree[i][2]), std::string::npos) << l;
	}
	EXPECT_EQ(lines[head + 6].rfind("  cpu load   cpu0 ", 0), 0u) << lines[head + 6];
}

TEST(TextReport, CpuLoadsAndDequeueOnlyWhereTheTraceHasThem)
{
	struct {
		const char *name;
		int cpus;
		bool dequeue;
		std::vector<std::string> present, absent;
	} const cases[] = {
		{"two CPUs, no dequeue slices", 2, false,
		 {"  cpu load   cpu0 ", " cpu1 ", "dequeue     none: the trace has no dequeueBuffer slices"},
		 {" cpu2 ", "  dequeue    ", "the machine has"}},
		{"15 CPUs, dequeue slices", 15, true,
		 {" cpu7 ", "the machine has 15 CPUs; the record holds CPUs 0-7 only",
		  "dequeue     3 dequeueBuffer slices of the render thread", "  dequeue    0.500 ms"},
		 {" cpu8 ", "dequeue     none"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Game g;
		g.ms = {16, 16, 16};
		g.cpus = c.cpus;
		g.dequeue = c.dequeue;
		fixtures::Replayed r = fixtures::replay(game(g), {}, FrameChoice{FrameChoice::All});
		ASSERT_TRUE(r.ok) << r.err;
		for (const std::string &p : c.present)
			EXPECT_NE(r.text.find(p), std::string::npos) << p << "\n" << r.text;
		for (const std::string &a : c.absent)
			EXPECT_EQ(r.text.find(a), std::string::npos) << a << "\n" << r.text;
	}
}

TEST(TextReport, FramesChoosesWhatFollowsTheSummary)
{
	Game g;
	g.ms = {16, 16, 50, 16, 16, 16, 16, 30, 16, 16, 16, 16, 45, 16};
	const std::string trace = game(g);
	auto printed = [](const std::string &text) {
		std::vector<unsigned> v;
		for (const std::string &l : fixtures::lines_of(text)) {
			unsigned n;
			if (std::sscanf(l.c_str(), "frame %u  t=", &n) == 1)
				v.push_back(n);
		}
		return v;
	};
	struct {
		const char *which;
		const char *heading;
		std::vector<unsigned> frames;
	} const cases[] = {
		{"", "the 3 frames over budget (25.000 ms), slowest first", {3, 13, 8}},
		{"all", "all 14 frames", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
		{"none", nullptr, {}},
		{"slow", "the 3 frames over budget (25.000 ms)", {3, 8, 13}},
		{"4-6", "frames 4-6", {4, 5, 6}},
		{"7", "frames 7-7", {7}},
		{"20-30", "frames 20-30: none, the replay has 14 frames", {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.which);
		FrameChoice choice;
		if (*c.which) {
			ASSERT_TRUE(choice.parse(c.which));
		}
		fixtures::Replayed r = fixtures::replay(trace, {}, choice);
		ASSERT_TRUE(r.ok) << r.err;
		EXPECT_EQ(printed(r.text), c.frames) << r.text;
		if (c.heading) {
			EXPECT_NE(r.text.find(c.heading), std::string::npos) << r.text;
		}
	}
	// More over budget than the default prints: the slowest five of them,
	// and how many there are (at --target-fps 60: by the median, the
	// budget would be 30 Hz's); none over budget: none, and that is said.
	struct {
		std::vector<double> ms;
		uint64_t target_mhz;
		const char *heading;
		std::vector<unsigned> frames;
	} const budgets[] = {
		{{16, 30, 31, 32, 33, 34, 35, 16}, 60000, "the 5 slowest of the 6 frames over budget (25.000 ms)", {7, 6, 5, 4, 3}},
		{{16, 17, 18, 16}, 0, "no frame is over budget (25.000 ms; frame 1 left out)", {}},
	};
	for (const auto &b : budgets) {
		SCOPED_TRACE(b.heading);
		Game slow;
		slow.ms = b.ms;
		replay::Options o;
		o.target_mhz = b.target_mhz;
		fixtures::Replayed r = fixtures::replay(game(slow), o);
		ASSERT_TRUE(r.ok) << r.err;
		EXPECT_EQ(printed(r.text), b.frames) << r.text;
		EXPECT_NE(r.text.find(b.heading), std::string::npos) << r.text;
	}
	for (const char *bad : {"", "0", "3-2", "x", "1-", "-3", "all ", "1-2-3", "99999999999"}) {
		SCOPED_TRACE(bad);
		FrameChoice choice;
		EXPECT_FALSE(choice.parse(bad));
	}
}

// The budget from the display's vsync where the trace ticks it: a game at
// 60 frames a second on a 120 Hz display misses a refresh at every frame.
TEST(TextReport, TheBudgetIsTheTracesVsyncWhereItHasOne)
{
	Game g;
	g.ms = std::vector<double>(12, 16);
	g.vsync_us = 8333;
	fixtures::Replayed r = fixtures::replay(game(g));
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_NE(r.text.find("  budget      8.333 ms a frame (120.00 Hz: the trace's vsync)"), std::string::npos) << r.text;
	EXPECT_NE(r.text.find("11 frames over budget (longer than 1.5 budgets, 12.500 ms"), std::string::npos) << r.text;
	replay::Options o;
	o.target_mhz = 60000;
	r = fixtures::replay(game(g), o);
	EXPECT_NE(r.text.find("  budget      16.667 ms a frame (60.00 Hz: --target-fps)"), std::string::npos) << r.text;
	EXPECT_NE(r.text.find("no frame is over budget"), std::string::npos) << r.text;
}

// The chosen frames wait in an unlinked temporary file; where none can be
// made, the report says so instead of printing them, and still has its
// summary.
TEST(TextReport, FramesThatCannotBeKeptAreSaidToBe)
{
	Game g;
	g.ms = {16, 16};
	ASSERT_EQ(setenv("TMPDIR", "/nonexistent/tavrik", 1), 0);
	fixtures::Replayed r = fixtures::replay(game(g), {}, FrameChoice{FrameChoice::All});
	unsetenv("TMPDIR");
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_NE(r.text.find("related threads (GET_RENDER_RT)"), std::string::npos);
	EXPECT_NE(r.text.find("(the frames could not be kept for printing: cannot make a temporary file in /nonexistent/tavrik"),
		  std::string::npos)
		<< r.text;
}

TEST(TextReport, LostDataAndANeverTrackedReplayAreSaid)
{
	Game g;
	g.ms = {16, 16, 16};
	g.lost_in = 2;
	fixtures::Replayed lost = fixtures::replay(game(g));
	ASSERT_TRUE(lost.ok) << lost.err;
	EXPECT_NE(lost.text.find("  lost data   9 events; 2 of 3 frames hold a loss and are marked [lost data]"), std::string::npos)
		<< lost.text;
	EXPECT_NE(lost.text.find("CPU 1: 9 events between"), std::string::npos);

	// The loss lies between CPU 1's events before and after it: in the
	// windows of frames 2 and 3.  A render thread that is exiting at every
	// marker is refused by INIT_RENDER_PID each time.
	std::string never = game(Game{{16, 16}, 2, 1, false, false, -1});
	never.insert(never.find('\n') + 1,
		     "render-101 (100) [000] .... 99.999000: sched_process_exit: comm=render pid=101 prio=120\n");
	fixtures::Replayed r = fixtures::replay(never);
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_NE(r.text.find("  start       INIT_RENDER_PID -EINVAL at all 3 markers: tracking never started"), std::string::npos)
		<< r.text;
	EXPECT_EQ(r.text.find("related threads"), std::string::npos) << "nothing to rank";
}

// A report of no frame over `info`, as `make` makes it.
template <class Make> std::string report_of(const Info &info, Make make)
{
	std::string text;
	io::Output out;
	out.capture(text);
	auto r = make(out);
	report::Reports reports({r.get()});
	reports.begin(info);
	reports.end(info);
	return text;
}

// The JSON Lines header comes from the figures' table: the same keys in the
// same order and form as programs have always read them.
TEST(Reports, TheJsonHeaderKeepsItsKeysOrderAndForm)
{
	Info tracked;
	tracked.render_tid = 101;
	tracked.tgid = 100;
	tracked.init_attempts = 2;
	tracked.tracked = true;
	tracked.init_ts_ns = 5000;
	tracked.threads = 3;
	tracked.cpus = 4;
	tracked.complete = false;
	tracked.outliers = 1;
	tracked.too_old = 2;
	tracked.lost_events = 7;
	tracked.losses = {{1, 10, 20, 7}};
	tracked.read.malformed = 4; // not a key of the header
	Info never;
	never.init_ret = -22;
	never.init_attempts = 3;
	auto json = [](Output &out) { return std::make_unique<JsonLines>(out); };
	EXPECT_EQ(report_of(tracked, json),
		  "{\"type\":\"replay\",\"render_tid\":101,\"tgid\":100,\"init_ret\":0,\"init_attempts\":2,\"init_ts_ns\":5000,"
		  "\"threads\":3,\"cpus\":4,\"complete\":false,\"dropped_events\":3,\"lost_events\":7,"
		  "\"losses\":[{\"cpu\":1,\"from_ns\":10,\"to_ns\":20,\"events\":7}]}\n");
	EXPECT_EQ(report_of(never, json),
		  "{\"type\":\"replay\",\"render_tid\":0,\"tgid\":0,\"init_ret\":-22,\"init_attempts\":3,\"init_ts_ns\":null,"
		  "\"threads\":0,\"cpus\":0,\"complete\":true,\"dropped_events\":0,\"lost_events\":0,\"losses\":[]}\n");
}

// What the input's figures say reaches the text report and the page in the
// same words, and a live run's reports are titled as one.
TEST(Reports, SayTheInputsFiguresAndTheirTitle)
{
	Info info;
	info.input = "rec.trace";
	info.read.malformed = 2;
	info.read.names_cut = 1;
	info.outliers = 1;
	info.too_old = 2;
	info.lost_events = 5; // said on a line of its own
	const std::string text = report_of(info, [](Output &out) { return std::make_unique<TextReport>(out); });
	std::vector<std::string> lines = fixtures::lines_of(text);
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines[0], "tavrik replay of rec.trace");
	size_t notes = line_with(lines, "  notes ");
	ASSERT_NE(notes, std::string::npos) << text;
	ASSERT_LT(notes + 2, lines.size());
	EXPECT_EQ(lines[notes], "  notes       2 malformed lines skipped");
	EXPECT_EQ(lines[notes + 1], "              1 thread name longer than 15 bytes was cut");
	EXPECT_EQ(lines[notes + 2],
		  "              3 events dropped for their stamps (1 far from their neighbours, 2 older than events already "
		  "replayed)");
	EXPECT_EQ(line_with(lines, "were lost while tracing"), std::string::npos) << "the lost data line says it";

	info.game = "etr/1234";
	info.recorded = true;
	const std::string page = report_of(info, [](Output &out) { return std::make_unique<HtmlReport>(out); });
	EXPECT_NE(page.find("<title>tavrik live run of etr/1234, recorded in rec.trace</title>"), std::string::npos);
	EXPECT_NE(page.find("\"notes\":[{\"severity\":\"warning\",\"name\":\"malformed\",\"text\":\"2 malformed lines "
			    "skipped\"},{\"severity\":\"note\",\"name\":\"thread_names_cut\",\"text\":\"1 thread name longer "
			    "than 15 bytes was cut\"},{\"severity\":\"warning\",\"name\":\"dropped_events\""),
		  std::string::npos)
		<< page.substr(page.find("\"notes\""), 400);
	info.recorded = false;
	info.input = "live";
	EXPECT_EQ(fixtures::lines_of(report_of(info, [](Output &out) { return std::make_unique<TextReport>(out); }))[0],
		  "tavrik live run of etr/1234");
}

TEST(FrameTimes, NearestRankPercentilesWithoutTheFirstFrame)
{
	FrameTimes t;
	Info info;
	Frame f;
	f.n = 1;
	f.window_ns = 500000000; // the start: not a frame length
	t.frame(info, f);
	for (uint32_t i = 1; i <= 1000; i++) {
		f.n = i + 1;
		f.window_ns = uint64_t(i) * 100000; // 0.1 to 100 ms
		t.frame(info, f);
	}
	FrameTimes::Stats s = t.stats(info);
	EXPECT_EQ(s.frames, 1000u);
	EXPECT_EQ(s.p50, 50000000u);
	EXPECT_EQ(s.p95, 95000000u);
	EXPECT_EQ(s.p99, 99000000u);
	EXPECT_EQ(s.p999, 99900000u);
	EXPECT_EQ(s.max, 100000000u);
	EXPECT_EQ(s.low1, 99550000u) << "the mean of the slowest 10";
	EXPECT_EQ(s.low01, 100000000u) << "the slowest 1";
	EXPECT_DOUBLE_EQ(low_fps(s.low01), 10.0);
	EXPECT_EQ(s.slow_over, 75000000u);
	EXPECT_EQ(s.slow, 250u) << "75.1..100 ms";
	EXPECT_TRUE(t.has_first());
	EXPECT_EQ(t.first_window(), 500000000u);
	EXPECT_EQ(FrameTimes{}.stats(info).frames, 0u) << "no frame, no figures";
}

// The budget: --target-fps, else the trace's vsync, else the common refresh
// rate nearest the median; a frame is over it beyond 1.5 budgets.
TEST(FrameTimes, TheBudgetAndTheFramesOverIt)
{
	struct {
		const char *name;
		uint64_t target_mhz, vsync_ns;
		std::vector<uint64_t> ms;
		Budget::Source source;
		uint64_t budget_ns, over;
	} const cases[] = {
		{"nearest the median: 60 Hz", 0, 0, {16, 17, 17, 18, 24, 26, 34}, Budget::Nearest, 16666667, 2},
		{"nearest the median: 30 Hz", 0, 0, {30, 33, 34, 35, 51}, Budget::Nearest, 33333333, 1},
		{"nearest the median: 144 Hz", 0, 0, {7, 7, 7, 11}, Budget::Nearest, 6944444, 1},
		{"the trace's vsync over the median", 0, 8333333, {16, 17, 17}, Budget::Vsync, 8333333, 3},
		{"--target-fps over both", 90000, 8333333, {16, 17, 11, 20}, Budget::Target, 11111111, 2},
		{"--target-fps 59.94", 59940, 0, {16, 17, 26}, Budget::Target, 16683350, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FrameTimes t;
		Info info;
		info.target_mhz = c.target_mhz;
		info.vsync_period_ns = c.vsync_ns;
		Frame f;
		for (size_t i = 0; i <= c.ms.size(); i++) {
			f.n = static_cast<uint32_t>(i + 1);
			f.window_ns = i ? c.ms[i - 1] * 1000000 : 1;
			t.frame(info, f);
		}
		const FrameTimes::Stats s = t.stats(info);
		EXPECT_EQ(s.budget.source, c.source);
		EXPECT_EQ(s.budget.ns, c.budget_ns);
		EXPECT_EQ(s.budget.over_ns, c.budget_ns + c.budget_ns / 2);
		EXPECT_EQ(s.over_budget, c.over);
	}
}

// A stutter: a frame over budget and more than twice the median of the
// (up to) 30 before; at 60 frames a second here (over budget: 25 ms).
TEST(FrameTimes, StuttersAgainstTheFramesBefore)
{
	struct {
		const char *name;
		std::vector<uint64_t> ms;
		uint64_t stutters;
	} const cases[] = {
		{"steady", {16, 16, 17, 16, 16}, 0},
		{"spikes", {16, 16, 33, 16, 16, 40, 16}, 2},
		{"twice is not more than twice", {16, 32, 16}, 0},
		{"the first frame has none before it", {100, 16, 16}, 0},
		// A slower pace counts until the median (nearest rank: the lower
		// of two) has taken it up; a spike of less than twice it then
		// does not.
		{"a slower stretch", {16, 16, 16, 40, 40, 40, 40, 40, 60, 40}, 4},
		// A start's short frames make the next twice their median, but
		// those are on time.
		{"within budget after short frames", {2, 16, 16, 2, 2, 2, 20}, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		FrameTimes t;
		Info info;
		info.target_mhz = 60000;
		Frame f;
		f.n = 1;
		t.frame(info, f);
		for (size_t i = 0; i < c.ms.size(); i++) {
			f.n = static_cast<uint32_t>(i + 2);
			f.window_ns = c.ms[i] * 1000000;
			t.frame(info, f);
		}
		EXPECT_EQ(t.stats(info).stutters, c.stutters);
	}
	FrameTimes many;
	Info info;
	Frame f;
	for (uint32_t i = 1; i <= 200; i++) {
		f.n = i;
		f.window_ns = (i % 50 == 0 ? 40 : 16) * 1000000ull;
		many.frame(info, f);
	}
	EXPECT_EQ(many.stats(info).stutters, 4u) << "frames 50, 100, 150, 200";
}

} // namespace
} // namespace tavrik::report

namespace tavrik::report {
namespace {

// Both trace files lie over the trace they came from, whatever the host
// clock's base (here the trace begins 7 s before the host clock's start):
// the trace-event file on the reports' time base, from the first event,
// saying where that is on the trace's clock; the Perfetto trace on the
// trace's own clock.
TEST(TraceFiles, LieOverTheTrace)
{
	const uint64_t base = 7000000000;
	Info info;
	info.tgid = 100;
	info.render_tid = 101;
	info.render_name = trace::Comm("render");
	info.cpus = 2;
	info.time_base_ns = base;
	info.first_ns = base + 1000000000;
	info.tracked = true;
	info.init_ts_ns = base + 1500000000;
	info.losses.push_back({1, base + 1600000000, base + 1700000000, 4});
	Frame f;
	f.n = 1;
	f.ts_ns = base + 2000000000;
	f.window_ns = 16000000;
	f.rt = {{0, 101, trace::Comm("render"), 500, 1}, {1, 102, trace::Comm("worker"), 300, 2}};
	Digest digest;

	std::string json;
	Output json_out;
	json_out.capture(json);
	TraceJson events(json_out);
	events.begin(info);
	events.frame(info, f);
	events.end(info, digest);
	EXPECT_NE(json.find("\"name\":\"frame 1\",\"cat\":\"tavrik\",\"pid\":100,\"tid\":101,\"ts\":984000.000,"), std::string::npos)
		<< json;
	EXPECT_NE(json.find("\"time_base\":\"in us from the trace's first event (t=0), which is at 1.000000 s on the trace's "
			    "clock\""),
		  std::string::npos)
		<< json;

	// The Perfetto trace's track events (field numbers as the format
	// publishes them: Trace.packet 1, TracePacket.timestamp 8 and
	// .track_event 11, TrackEvent.type 9 and .name 23): each slice begins,
	// and the frame's ends, at the trace's time.
	std::string pf;
	Output pf_out;
	pf_out.capture(pf);
	PerfettoReport perfetto(pf_out, {});
	perfetto.begin(info);
	perfetto.frame(info, f);
	perfetto.end(info, digest);
	std::vector<std::pair<std::string, uint64_t>> got; // a begin's or an instant's name, "end"; its time
	trace::pb::Field p, q, r;
	for (trace::pb::Message trace_msg(pf); trace_msg.next(p);) {
		uint64_t ts = 0;
		for (trace::pb::Message packet(p.bytes); packet.next(q);) {
			if (q.number == 8)
				ts = q.value;
			if (q.number != 11)
				continue;
			std::string name;
			uint64_t type = 0;
			for (trace::pb::Message event(q.bytes); event.next(r);) {
				if (r.number == 23)
					name = r.bytes;
				if (r.number == 9)
					type = r.value;
			}
			if (type == 1 || type == 3)
				got.emplace_back(name, ts);
			else if (type == 2)
				got.emplace_back("end", ts);
		}
	}
	const std::vector<std::pair<std::string, uint64_t>> want = {
		{"tracking started: INIT_RENDER_PID ok", 1500000000},
		{"frame 1: depth 1", 1984000000},
		{"frame 1", 1984000000},
		{"end", 2000000000},
		{"end", 2000000000},
		{"lost data: 4 events", 1600000000},
		{"end", 1700000000},
	};
	EXPECT_EQ(got, want);
}

} // namespace
} // namespace tavrik::report
