// SPDX-License-Identifier: GPL-2.0
//
// The one-pass replay a live run uses, without a kernel: events handed on
// as a live source hands them (a trace's lines in file order, before time
// order), a recording of them, and the replay of that recording, which must
// give the live run's JSON Lines byte for byte.  Also the one-pass rules
// themselves, where they differ from the two-pass ones, and the names the
// text format can carry.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/tools/fixtures.h"
#include "tools/tavrik/cli/diagnostics.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/report/deferred.h"
#include "tools/tavrik/report/report.h"
#include "tools/tavrik/trace/event_table.h"
#include "tools/tavrik/trace/text/writer.h"


namespace tavrik::replay {
namespace {

struct Listed {
	pid_t tid, tgid;
	const char *name;
};

struct LiveRun {
	bool ok = false;
	std::string err, json, recording;
	std::string said; // the diagnostics, of an input named "rec"
	std::vector<std::string> init_order; // "frames markers threads"
};

// `text`'s events through a one-pass replay in a child process (a fresh
// host world), with a recording; the JSON comes through report::DeferredSinks, as
// the live run's reports do.
LiveRun live_run(const std::string &text, const trace::LiveFacts &facts, const std::vector<Listed> &listed = {},
		 int cpus = 0)
{
	std::vector<std::string> f = fixtures::in_child([&] {
		fixtures::Read read = fixtures::read_text(text);
		std::string json, recording, err;
		io::Output out;
		out.capture(json);
		report::JsonLines sink(out);
		report::Reports reports({&sink});
		report::DeferredSinks deferred({&reports});
		OnePass live({}, facts, {&deferred});
		trace::LiveRecorder rec;
		rec.capture(recording);
		int n = cpus ? cpus : std::max(read.stats.header_cpus, read.stats.max_cpu + 1);
		rec.begin(facts, n);
		for (const Listed &l : listed) {
			live.live_task(l.tid, l.tgid, trace::Comm(l.name));
			rec.live_task(l.tid, l.tgid, trace::Comm(l.name));
		}
		bool ok = live.start(n, err);
		for (const trace::Event &e : read.got.events) {
			if (!ok)
				break;
			rec.event(e);
			live.event(e);
		}
		ok = ok && live.finish(err);
		rec.finish(0, err);
		std::string said = cli::diagnostics("rec", Figures::of(live.info()));
		return std::vector<std::string>{ok ? "1" : "0", err, json, recording, said};
	});
	LiveRun r;
	if (f.size() != 5) {
		r.err = "the live run's process died";
		return r;
	}
	r.ok = f[0] == "1";
	r.err = f[1];
	r.json = f[2];
	r.recording = f[3];
	r.said = f[4];
	return r;
}

// What the replay of `recording` says on standard error, of an input named
// "rec".
std::string said_by_replay(const std::string &recording)
{
	const std::string path = fixtures::write_file("said.trace", recording);
	std::vector<std::string> f = fixtures::in_child([&] {
		io::Input in;
		std::string err;
		Info info;
		if (!in.open(path, err) || !run(in, {}, {}, info, err))
			return std::vector<std::string>{"replay failed: " + err};
		return std::vector<std::string>{cli::diagnostics("rec", Figures::of(info))};
	});
	return f.empty() ? "the replay's process died" : f[0];
}

std::string file(const std::string &rel)
{
	io::Input in;
	std::string err;
	return in.open(fixtures::source(rel), err) ? fixtures::text_of(in) : std::string();
}

trace::LiveFacts facts_of(pid_t tgid, pid_t tid = 0, uint64_t period = 0)
{
	trace::LiveFacts f;
	f.tgid = tgid;
	f.render_tid = tid;
	f.frame_period_ns = period;
	return f;
}

// The property the live run rests on: whatever it was handed, the replay
// of its recording answers the same.  The committed game trace (43,033
// events), its head with the start known, a hand-made trace with task
// births, renames, exits and atrace slices, losses of both kinds, and a
// frame period.
TEST(OnePass, ReplayOfTheRecordingGivesTheSameJsonLines)
{
	const std::string losses = "# tracer: nop\n"
				   "r-12 (10) [000] .... 1.001: swap: (0)\n"
				   "a-11 (10) [000] d..2 1.0015: sched_switch: prev_comm=a prev_pid=11 prev_prio=1 prev_state=S ==> "
				   "next_comm=r next_pid=12 next_prio=1\n"
				   "a-11 (10) [001] d..2 1.002: sched_waking: comm=r pid=12 prio=1 target_cpu=0\n"
				   "r-12 (10) [000] .... 1.011: swap: (0)\n"
				   "CPU:1 [LOST 7 EVENTS]\n"
				   "a-11 (10) [001] d..2 1.018: sched_waking: comm=r pid=12 prio=1 target_cpu=0\n"
				   "r-12 (10) [000] .... 1.021: swap: (0)\n"
				   "CPU:0 [LOST EVENTS]\n"
				   "r-12 (10) [000] .... 1.031: swap: (0)\n"
				   "a-11 (10) [001] d..2 1.035: sched_waking: comm=r pid=12 prio=1 target_cpu=0\n"
				   "r-12 (10) [000] .... 1.041: swap: (0)\n";
	struct {
		const char *name;
		std::string text;
		trace::LiveFacts facts;
		std::vector<Listed> listed;
		size_t min_frames;
	} const cases[] = {
		{"the committed game trace", file("traces/etr-menu.trace.gz"), facts_of(11956), {}, 200},
		{"its head, a frame period, the game's threads known at the start",
		 file("tests/tools/fixtures/etr-head.trace.gz"), facts_of(11956, 11956, 16666666),
		 {{11956, 11956, "etr"}, {11962, 11956, "llvmpipe-1"}, {11999, 11956, "idle-thread"}}, 3},
		{"births, renames, exits, slices", file("tests/tools/fixtures/small.trace"), facts_of(100),
		 {{101, 100, "render"}, {102, 100, "worker"}}, 1},
		{"a render thread born late",
		 file("tests/tools/fixtures/render-late.trace") + "render-101 (100) [000] .... 10.009000: swap: (0)\n" +
			 "game-100 (100) [000] d..2 10.010000: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n" +
			 "render-101 (100) [000] .... 10.019000: swap: (0)\n",
		 facts_of(100), {}, 1},
		{"losses, counted and not", losses, facts_of(10), {}, 3},
		{"a frame period", file("tests/tools/fixtures/small.trace"), facts_of(100, 101, 2000000),
		 {{100, 100, "game"}, {101, 100, "render"}}, 5},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_FALSE(c.text.empty());
		LiveRun live = live_run(c.text, c.facts, c.listed);
		ASSERT_TRUE(live.ok) << live.err;
		std::vector<std::string> lines = fixtures::lines_of(live.json);
		ASSERT_GT(lines.size(), c.min_frames) << live.json;
		fixtures::Replayed again = fixtures::replay(live.recording);
		ASSERT_TRUE(again.ok) << again.err;
		EXPECT_EQ(again.json, live.json);
		EXPECT_EQ(said_by_replay(live.recording), live.said) << "the run and its recording's replay say the same";
	}
}

// The losses' marks and counts come from the whole run, as the replay of
// the recording has them at its start: the header lists both losses, and
// the frame whose window the unknown-count loss reaches is marked.
TEST(OnePass, LossesAreReportedForTheWholeRun)
{
	const std::string text = "r-12 (10) [000] .... 1.001: swap: (0)\n"
				 "r-12 (10) [000] .... 1.011: swap: (0)\n"
				 "a-11 (10) [001] d..2 1.012: sched_waking: comm=r pid=12 prio=1 target_cpu=0\n"
				 "r-12 (10) [000] .... 1.021: swap: (0)\n"
				 "r-12 (10) [000] .... 1.031: swap: (0)\n"
				 "CPU:1 [LOST EVENTS]\n"
				 "a-11 (10) [001] d..2 1.040: sched_waking: comm=r pid=12 prio=1 target_cpu=0\n"
				 "r-12 (10) [000] .... 1.041: swap: (0)\n";
	LiveRun live = live_run(text, facts_of(10));
	ASSERT_TRUE(live.ok) << live.err;
	std::vector<std::string> lines = fixtures::lines_of(live.json);
	ASSERT_EQ(lines.size(), 5u) << live.json;
	EXPECT_NE(lines[0].find("\"losses\":[{\"cpu\":1,\"from_ns\":1012000000,\"to_ns\":1040000000,\"events\":0}]"),
		  std::string::npos)
		<< lines[0];
	// Frame 1 is (1.001, 1.011]; the loss's span from 1.012 to 1.040
	// reaches frames 2 to 4, though the run learnt of it only at 1.040.
	EXPECT_NE(lines[1].find("\"lost\":false"), std::string::npos) << lines[1];
	for (size_t i = 2; i < lines.size(); i++)
		EXPECT_NE(lines[i].find("\"lost\":true"), std::string::npos) << lines[i];
	EXPECT_NE(live.recording.find("CPU:1 [LOST EVENTS]\n"), std::string::npos);
	EXPECT_EQ(live.said, "tavrik: rec: events were lost while tracing (1 place; how many is not known)\n");
}

// Where the one-pass rules differ from the two-pass ones: a task's process
// is the TGID of the line that brings it in, a later line changes nothing;
// a task known at the start exists (INIT loads it) though no line names it;
// the render thread is the first thread of the followed process to mark a
// frame, whatever another process's threads do.
TEST(OnePass, DecidesFromWhatCameBefore)
{
	const std::string text =
		"w-31 (30) [000] d..2 1.000: sched_waking: comm=q pid=32 prio=1 target_cpu=0\n" // 32 comes in unheaded
		"x-50 (50) [001] .... 1.001: swap: (0)\n"                                       // another process's marker
		"r-33 (30) [000] .... 1.002: swap: (0)\n"
		"q-32 (30) [000] d..2 1.003: sched_waking: comm=r pid=33 prio=1 target_cpu=0\n"
		"r-33 (30) [000] .... 1.012: swap: (0)\n";
	LiveRun live = live_run(text, facts_of(30), {{30, 30, "game"}, {34, 30, "sleeper"}});
	ASSERT_TRUE(live.ok) << live.err;
	std::vector<std::string> lines = fixtures::lines_of(live.json);
	ASSERT_EQ(lines.size(), 2u) << live.json;
	// The header: render thread 33 of process 30; INIT loaded 30, 31, 33
	// and the sleeper 34, but not 32 (a process of its own).
	EXPECT_NE(lines[0].find("\"render_tid\":33,\"tgid\":30"), std::string::npos) << lines[0];
	EXPECT_NE(lines[0].find("\"threads\":4"), std::string::npos) << lines[0];
	// The same text replayed with the two-pass rules puts 32 in process 30.
	fixtures::Replayed two = fixtures::replay(text);
	ASSERT_TRUE(two.ok) << two.err;
	EXPECT_NE(two.json.find("\"threads\":4"), std::string::npos) << two.json;
	EXPECT_EQ(fixtures::replay(live.recording).json, live.json);
}

TEST(OnePass, NoMarkerOfTheProcessIsNoAnswer)
{
	LiveRun live = live_run("x-50 (50) [000] .... 1.001: swap: (0)\n"
				"x-50 (50) [000] .... 1.011: swap: (0)\n",
				facts_of(30));
	EXPECT_FALSE(live.ok);
	EXPECT_NE(live.err.find("no thread of process 30"), std::string::npos) << live.err;
	fixtures::Replayed again = fixtures::replay(live.recording);
	EXPECT_FALSE(again.ok);
	EXPECT_EQ(again.err, live.err);
}

// A recording replayed with the command line's own choice of render thread
// or markers is an ordinary trace: its facts are not used.
TEST(OnePass, CommandLineChoicesSetTheFactsAside)
{
	LiveRun live = live_run(file("tests/tools/fixtures/small.trace"), facts_of(100), {{101, 100, "render"}});
	ASSERT_TRUE(live.ok) << live.err;
	Options o;
	o.render_tid = 101;
	fixtures::Replayed by_tid = fixtures::replay(live.recording, o);
	fixtures::Replayed plain = fixtures::replay(file("tests/tools/fixtures/small.trace"), o);
	ASSERT_TRUE(by_tid.ok && plain.ok) << by_tid.err << plain.err;
	EXPECT_EQ(by_tid.json, plain.json);
}

// Names a thread can take (anything but NUL, through prctl) against what
// the text format carries back.  trace::text_safe() turns each into a name the
// reader reads back unchanged, and leaves those alone.
TEST(OnePass, NamesSurviveTheRecording)
{
	const char *names[] = {"plain",   "Thread Pool", " lead",  "trail ", "a=b c=d", "x-1 [2] y",
			       "<...>",   "tab\there",   "nl\nx",  "\x1b[31m", "é-ü",     "a ==> b",
			       "(paren)", "123",         "-5 (6)", "][",      "%s%n"};
	for (const char *n : names) {
		SCOPED_TRACE(n);
		trace::Comm safe = trace::text_safe(trace::Comm(n));
		EXPECT_EQ(trace::text_safe(safe), safe);
		trace::Event e;
		e.ts_ns = 5000000000;
		e.pid = 7;
		e.tgid = 7;
		e.comm = safe;
		e.type = trace::EventType::Switch;
		e.a = 7;
		e.b = 8;
		e.name_a = safe;
		e.name_b = safe;
		std::string text;
		trace::LiveRecorder rec;
		rec.capture(text);
		rec.begin(facts_of(7), 1);
		rec.event(e);
		std::string err;
		ASSERT_TRUE(rec.finish(0, err));
		fixtures::Read back = fixtures::read_text(text);
		ASSERT_EQ(back.got.events.size(), 1u) << text;
		const trace::Event &g = back.got.events[0];
		EXPECT_EQ(g.comm, safe) << text;
		EXPECT_EQ(g.name_a, safe) << text;
		EXPECT_EQ(g.name_b, safe) << text;
		EXPECT_EQ(std::tie(g.pid, g.tgid, g.a, g.b, g.ts_ns), std::tie(e.pid, e.tgid, e.a, e.b, e.ts_ns));
	}
}

// The frames wait in an unlinked spool in $TMPDIR until the run's end;
// where none can be made, the run says so and hands on no frame.
TEST(DeferredSinks, SpoolsInTmpdirOrSaysItCannot)
{
	struct Seen : FrameSink {
		std::vector<uint32_t> n;
		void frame(const Info &, const Frame &f) override { n.push_back(f.n); }
	};
	auto run = [](const char *tmpdir, std::string &err) {
		Seen seen;
		report::DeferredSinks deferred({&seen});
		EXPECT_EQ(setenv("TMPDIR", tmpdir, 1), 0);
		for (uint32_t i = 1; i <= 3; i++) {
			Frame f;
			f.n = i;
			f.rt.resize(i);
			deferred.frame(Info{}, f);
		}
		unsetenv("TMPDIR");
		deferred.end(Info{});
		err = deferred.error();
		return seen.n;
	};
	std::string err;
	char dir[] = "/tmp/tavrik-spool-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	EXPECT_EQ(run(dir, err), (std::vector<uint32_t>{1, 2, 3}));
	EXPECT_EQ(err, "");
	rmdir(dir);
	EXPECT_TRUE(run("/nonexistent/tavrik", err).empty());
	EXPECT_EQ(err, "cannot make a temporary file in /nonexistent/tavrik: No such file or directory");
}

// Every event type, loss mark and carried value the recorder writes reads
// back as it was.
TEST(OnePass, EveryEventReadsBackAsItWas)
{
	using trace::EventType;
	using trace::Mark;
	std::vector<trace::Event> in;
	auto add = [&](EventType t, pid_t a, pid_t b, Mark m = Mark::None) {
		trace::Event e;
		e.ts_ns = 1000000000ull + in.size() * 1234567;
		e.cpu = static_cast<int>(in.size() % 3);
		e.pid = in.size() % 4 == 3 ? 0 : 40 + static_cast<pid_t>(in.size());
		e.tgid = e.pid ? 40 : trace::kNoTgid;
		e.comm = e.pid ? trace::Comm("t" + std::to_string(in.size())) : trace::Comm();
		e.type = t;
		e.a = a;
		e.b = b;
		e.mark = m;
		e.name_a = trace::Comm("na");
		if (t == EventType::Switch || t == EventType::ProcessFork)
			e.name_b = trace::Comm("nb");
		if (t == EventType::NewTask)
			e.arg = 0x3d0f00;
		if (t == EventType::Yield || t == EventType::SliceBegin || t == EventType::SliceEnd || t == EventType::Named)
			e.name_a = trace::Comm();
		// What the replay does not read, where each event's row has it.
		for (const trace::FieldDef &f : trace::event_def(t).fields) {
			if (f.use != trace::Use::Given || f.slot == trace::Slot::None)
				continue;
			if (f.kind == trace::Kind::Name) {
				e.name_b = trace::Comm("old");
				e.given |= trace::bit(f.slot);
			} else {
				e.set_value(f.slot, f.kind == trace::Kind::State ? 0x102 : -static_cast<int64_t>(in.size()));
			}
		}
		e.set_context(in.size() % 3 == 1 ? trace::kInHardirq : in.size() % 3 == 2 ? trace::kInSoftirq : 0);
		e.lost = in.size() == 2 ? 9 : 0;
		e.lost_unknown = in.size() == 5;
		in.push_back(e);
	};
	add(EventType::Switch, 41, 0);
	add(EventType::Waking, 42, 0);
	add(EventType::Wakeup, 42, 0);
	add(EventType::WakeupNew, 43, 0);
	add(EventType::ProcessExit, 44, 0);
	add(EventType::ProcessFree, 45, 0);
	add(EventType::ProcessFork, 46, 47);
	add(EventType::NewTask, 48, 0);
	add(EventType::Rename, 49, 0);
	add(EventType::Yield, 0, 0);
	add(EventType::SliceBegin, 40, 0, Mark::Frame);
	add(EventType::SliceBegin, 40, 0, Mark::Dequeue);
	add(EventType::SliceBegin, 40, 0, Mark::Queue);
	add(EventType::SliceEnd, 0, 0);
	add(EventType::Named, 0, 0, Mark::Frame);
	std::string text, err;
	trace::LiveRecorder rec;
	rec.capture(text);
	rec.begin(facts_of(40), 3);
	for (const trace::Event &e : in)
		rec.event(e);
	ASSERT_TRUE(rec.finish(0, err));
	fixtures::Read back = fixtures::read_text(text);
	EXPECT_EQ(back.stats.malformed, 0u) << text;
	ASSERT_EQ(back.got.events.size(), in.size()) << text;
	for (size_t i = 0; i < in.size(); i++) {
		SCOPED_TRACE(i);
		const trace::Event &a = in[i], &b = back.got.events[i];
		EXPECT_EQ(std::tie(a.ts_ns, a.cpu, a.pid, a.tgid, a.a, a.b, a.arg, a.type, a.mark, a.lost, a.lost_unknown),
			  std::tie(b.ts_ns, b.cpu, b.pid, b.tgid, b.a, b.b, b.arg, b.type, b.mark, b.lost, b.lost_unknown));
		EXPECT_EQ(std::tie(a.comm, a.name_a, a.name_b), std::tie(b.comm, b.name_a, b.name_b));
		using trace::bit;
		using trace::Slot;
		const uint16_t carried = bit(Slot::Prio) | bit(Slot::NextPrio) | bit(Slot::PrevState) | bit(Slot::TargetCpu) |
					 bit(Slot::OomScoreAdj) | bit(Slot::Context) | (a.type == EventType::Rename ? bit(Slot::NameB) : 0);
		EXPECT_EQ(a.given & carried, b.given & carried);
		EXPECT_EQ(std::tie(a.prio, a.next_prio, a.prev_state, a.target_cpu, a.oom_score_adj, a.context),
			  std::tie(b.prio, b.next_prio, b.prev_state, b.target_cpu, b.oom_score_adj, b.context));
	}
}

} // namespace
} // namespace tavrik::replay
