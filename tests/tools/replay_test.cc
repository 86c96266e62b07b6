// SPDX-License-Identifier: GPL-2.0
//
// The replay: its task model, one hand-written trace whose per-frame JSON is
// stated exactly, the faults of real and hostile traces, the committed real
// trace end to end (the HTML report in a browser is tests/web's).  Replays
// run in child processes (fixtures::replay), each in a fresh host world.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "tests/tools/fixtures.h"
#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/replay/model.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/replay/vsync.h"
#include "tools/tavrik/report/report.h"
#include "tools/tavrik/trace/time_order.h"

namespace tavrik::replay {
namespace {

// The task model of a text, built as the replay's indexing pass builds it.
Model model_of(const std::string &text, RenderPick pick = {})
{
	struct Feed : trace::Consumer {
		Model &m;
		explicit Feed(Model &m) : m(m) {}
		void event(const trace::Event &e) override { m.add(e); }
		void dump_thread(pid_t tid, pid_t tgid, const trace::Comm &n) override { m.dump_thread(tid, tgid, n); }
		void dump_process(pid_t pid, std::string_view n) override { m.dump_process(pid, n); }
	};
	Model m(pick);
	Feed feed(m);
	trace::TimeOrder order(feed);
	trace::Markers markers;
	trace::TextReader reader(order, markers);
	reader.feed(text);
	reader.finish();
	order.finish();
	m.finish();
	return m;
}

// The leader id of the process of each task generation, keyed "id#n" (the
// n-th task with that id, from 0).
std::map<std::string, pid_t> processes(const Model &m)
{
	std::map<pid_t, int> gen;
	std::map<std::string, pid_t> out;
	// Generations in order of creation: start tasks first, then created ones.
	std::vector<uint32_t> order;
	for (uint32_t i = 1; i < m.tasks.size(); i++)
		if (m.tasks[i].created_at < 0 && !m.tasks[i].implicit)
			order.push_back(i);
	for (uint32_t i = 1; i < m.tasks.size(); i++)
		if (m.tasks[i].created_at >= 0)
			order.push_back(i);
	for (uint32_t i : order) {
		const TaskModel &tm = m.tasks[i];
		out[std::to_string(tm.id) + "#" + std::to_string(gen[tm.id]++)] = m.tasks[tm.leader].id;
	}
	return out;
}

TEST(Model, ProcessMembershipSources)
{
	struct {
		const char *name;
		const char *trace;
		std::map<std::string, pid_t> want;
	} const cases[] = {
		{"the TGID column wins, and a never-mentioned leader is implicit",
		 "a-11 (10) [000] d..2 1.0: sched_waking: comm=b pid=12 prio=1 target_cpu=0\n"
		 "b-12 (10) [000] d..2 1.1: sched_waking: comm=a pid=11 prio=1 target_cpu=0\n",
		 {{"11#0", 10}, {"12#0", 10}}},
		{"without TGID: task_newtask clone flags",
		 "a-20 [000] .... 1.0: task_newtask: pid=21 comm=a clone_flags=3d0f00 oom_score_adj=0\n"
		 "a-20 [000] .... 1.1: task_newtask: pid=22 comm=a clone_flags=1200011 oom_score_adj=0\n",
		 {{"20#0", 20}, {"21#0", 20}, {"22#0", 22}}},
		{"without TGID: an atrace marker's tgid",
		 "r-31 [000] .... 1.0: tracing_mark_write: B|30|draw\n"
		 "r-30 [001] .... 1.1: tracing_mark_write: E|30\n",
		 {{"31#0", 30}, {"30#0", 30}}},
		{"otherwise a process of its own", "x-40 [000] d..2 1.0: sched_waking: comm=y pid=41 prio=1 target_cpu=0\n",
		 {{"40#0", 40}, {"41#0", 41}}},
		{"an id reused by task_newtask is a new task",
		 "a-50 (50) [000] .... 1.0: sched_process_exit: comm=w pid=51 prio=120\n"
		 "a-50 (50) [000] .... 1.1: sched_process_free: comm=w pid=51 prio=120\n"
		 "a-60 (60) [000] .... 1.2: task_newtask: pid=51 comm=a clone_flags=3d0f00 oom_score_adj=0\n",
		 {{"50#0", 50}, {"51#0", 51}, {"60#0", 60}, {"51#1", 60}}},
		{"a fork after its task_newtask is the same task",
		 "a-70 (70) [000] .... 1.0: task_newtask: pid=71 comm=a clone_flags=3d0f00 oom_score_adj=0\n"
		 "b-9 (9) [001] .... 1.0: sched_waking: comm=x pid=8 prio=1 target_cpu=0\n"
		 "a-70 (70) [000] .... 1.0: sched_process_fork: comm=a pid=70 child_comm=a child_pid=71\n",
		 {{"70#0", 70}, {"71#0", 70}, {"9#0", 9}, {"8#0", 8}}},
		{"without task_newtask a fork creates the child",
		 "a-80 [000] .... 1.0: sched_process_fork: comm=a pid=80 child_comm=a child_pid=81\n"
		 "a-81 [000] .... 1.1: sched_process_fork: comm=a pid=81 child_comm=a child_pid=82\n",
		 {{"80#0", 80}, {"81#0", 81}, {"82#0", 82}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(processes(model_of(c.trace)), c.want);
	}
}

TEST(Model, ProcessDumpGivesMembershipWhenThereIsNoTgid)
{
	Model m = model_of("PROCESS DUMP\n"
			   "USER PID TID CMD\n"
			   "u 70 71 RenderThread\n"
			   "\n"
			   "RenderThread-71 [000] .... 1.0: tracing_mark_write: B|99|x\n");
	EXPECT_EQ(processes(m), (std::map<std::string, pid_t>{{"71#0", 70}}));
}

// A process dump larger than any table of ids was once held drops no
// row: 300,000 rows of threads the trace never runs, spliced in before
// the real rows, leave the answer as it was.  (When the tables held
// 262,144 ids, the real rows were dropped without a word: the game's
// threads lost their process and INIT tracked fewer of them.)
TEST(Replay, AProcessDumpOfAnySizeDropsNoRow)
{
	constexpr pid_t kFirst = 1000000, kRows = 300000;
	std::string text_rows;
	std::vector<std::tuple<pid_t, std::string, pid_t>> tree_rows;
	for (pid_t i = 0; i < kRows; i++) {
		text_rows += "u0_a9 999999 " + std::to_string(kFirst + i) + " pad\n";
		tree_rows.emplace_back(kFirst + i, "pad", 999999);
	}
	std::string dump = fixtures::fixture("dump-tables.trace");
	const std::string heading = "USER           PID   TID CMD\n";
	ASSERT_NE(dump.find(heading), std::string::npos);
	std::string padded_dump = dump;
	padded_dump.insert(dump.find(heading) + heading.size(), text_rows);
	const std::string pf = fixtures::fixture("small.pftrace");
	const struct {
		const char *name;
		std::string plain, padded;
	} cases[] = {
		{"text dump tables", dump, padded_dump},
		{"a Perfetto process tree", pf, fixtures::pf::trace({fixtures::pf::threads(tree_rows)}) + pf},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fixtures::Replayed want = fixtures::replay(c.plain), got = fixtures::replay(c.padded);
		ASSERT_TRUE(want.ok && got.ok) << want.err << got.err;
		EXPECT_GT(want.threads, 1);
		EXPECT_EQ(got.threads, want.threads);
		EXPECT_EQ(got.json, want.json);
		EXPECT_EQ(got.incomplete, "");
	}
}

// The render thread's slices are followed 256 deep: a dequeueBuffer slice
// begun deeper is not fed to the module, which the answer says (exit 3);
// deeper slices of other names are only noted.  Their ends still pair.
TEST(Replay, SlicesNestedTooDeepAreSaid)
{
	auto nested = [](const char *inner) {
		std::string t = "# tracer: nop\n";
		auto line = [&](double ts, const std::string &what) {
			char b[64];
			std::snprintf(b, sizeof(b), "%.6f", ts);
			t += "          render-101   (    100) [000] .....   " + std::string(b) + ": " + what + "\n";
		};
		line(100.0, "swap: (0x1000)");
		line(100.001, "swap: (0x1000)");
		for (int i = 0; i < 300; i++)
			line(100.002, "tracing_mark_write: B|100|outer");
		line(100.003, std::string("tracing_mark_write: B|100|") + inner);
		line(100.004, "tracing_mark_write: E|100");
		for (int i = 0; i < 300; i++)
			line(100.005, "tracing_mark_write: E|100");
		line(100.011, "swap: (0x1000)");
		return t;
	};
	fixtures::Replayed marks = fixtures::replay(nested("dequeueBuffer")), other = fixtures::replay(nested("other"));
	ASSERT_TRUE(marks.ok && other.ok) << marks.err << other.err;
	EXPECT_NE(marks.incomplete.find("1 dequeueBuffer or queueBuffer slice of the render thread began nested too deep"),
		  std::string::npos)
		<< marks.incomplete;
	EXPECT_NE(marks.text.find("45 slices of the render thread began nested deeper than 256 and were not followed (1 of "
				  "them dequeueBuffer or queueBuffer)"),
		  std::string::npos)
		<< marks.text;
	EXPECT_EQ(other.incomplete, "");
	EXPECT_NE(other.text.find("45 slices of the render thread began nested deeper than 256"), std::string::npos)
		<< other.text;
}

// A dump row that puts a thread in process 0 (the idle task's id) is no
// claim: the replay once made an implicit leader of id 0, which the host
// kernel gave the next free id, and a later task of that id aborted it (a
// fuzzer's find).
TEST(Model, ADumpRowOfProcessZeroIsNoClaim)
{
	Model m = model_of("PROCESS DUMP\n"
			   "USER PID TID CMD\n"
			   "u 0 71 worker\n"
			   "u 70 0 idle\n"
			   "\n"
			   "worker-71 [000] .... 1.0: x: y\n"
			   "game-1 [000] .... 1.1: x: y\n");
	EXPECT_EQ(processes(m), (std::map<std::string, pid_t>{{"71#0", 71}, {"1#0", 1}}));
}

// Process names (up to 255 bytes each) are kept for the report up to
// kMaxTasks processes; the names of more are counted, not dropped unsaid.
TEST(Model, ProcessNamesBeyondThoseKeptAreCounted)
{
	Model m(RenderPick{});
	for (pid_t p = 1; p <= static_cast<pid_t>(kMaxTasks) + 2; p++)
		m.dump_process(p, "proc");
	m.dump_process(5, "renamed");
	EXPECT_EQ(m.process_names.size(), kMaxTasks);
	EXPECT_EQ(m.process_names_dropped, 2u);
	EXPECT_EQ(m.process_names.at(5), "renamed");
}

// The model holds kMaxTasks task generations (the idle task is one): a
// trace that names more is refused, saying why, never replayed in part.
TEST(Model, TasksBeyondThoseHeldRefuseTheTrace)
{
	Model m(RenderPick{});
	trace::Event e;
	for (pid_t id = 1; id < static_cast<pid_t>(kMaxTasks); id++) {
		e.pid = id;
		m.add(e);
	}
	EXPECT_TRUE(m.ok()) << m.error();
	e.pid = static_cast<pid_t>(kMaxTasks);
	m.add(e);
	EXPECT_FALSE(m.ok());
	EXPECT_NE(m.error().find("names more than 262144 tasks"), std::string::npos) << m.error();
}

// Each task's TGID column names the next task's id: a chain as long as the
// trace.  Resolving it once recursed once per link and overflowed the
// stack at 30,000 lines.
TEST(Model, LongChainsOfClaimedLeadersAndCycles)
{
	std::string chain;
	const int n = 30000;
	for (int i = 1; i <= n; i++)
		chain += "t-" + std::to_string(1000 + i) + " (" + std::to_string(1001 + i) + ") [000] .... 1." +
			 std::to_string(100000 + i) + ": x: y\n";
	Model m = model_of(chain);
	ASSERT_TRUE(m.ok()) << m.error();
	// The last link's leader is never mentioned: implicit, leading itself.
	// Down the chain, a task whose claimed leader leads its own process
	// joins it; one whose claimed leader does not is a process of its own.
	std::map<pid_t, pid_t> leader;
	for (const TaskModel &t : m.tasks)
		if (t.id)
			leader[t.id] = m.tasks[t.leader].id;
	EXPECT_EQ(leader[1000 + n], 1001 + n) << "joins the implicit leader";
	EXPECT_EQ(leader[1000 + n - 1], 1000 + n - 1) << "its claimed leader belongs to another process";
	EXPECT_EQ(leader[1000 + n - 2], 1000 + n - 1);
	EXPECT_GT(m.warnings.count(), 10000u);
	EXPECT_EQ(m.warnings.kept().size(), trace::Notes::kKept) << "warnings are capped, the rest counted";

	Model cycle = model_of("a-1 (2) [000] .... 1.0: x: y\n"
			       "b-2 (3) [000] .... 1.1: x: y\n"
			       "c-3 (1) [000] .... 1.2: x: y\n");
	EXPECT_EQ(processes(cycle), (std::map<std::string, pid_t>{{"1#0", 1}, {"2#0", 2}, {"3#0", 3}}))
		<< "the claims of a cycle are refused";
	EXPECT_EQ(cycle.warnings.count(), 3u);
}

// small.trace: two CPUs; process 100 (leader never seen) with render 101
// and worker 102; 103 is born in frame 2, renamed, wakes the render thread
// and exits.  (The fixtures are also the replay fuzzer's seeds.)
using fixtures::fixture;
using fixtures::slurp;
using fixtures::source;
const std::string kSmallTrace = fixture("small.trace");

const char kSmallHeader[] =
	R"({"type":"replay","render_tid":101,"tgid":100,"init_ret":0,"init_attempts":1,"init_ts_ns":100001000000,)"
	R"("threads":3,"cpus":2,"complete":true,"dropped_events":0,"lost_events":0,"losses":[]})";
const char kSmallFrame1[] =
	R"({"frame":1,"ts_ns":100011000000,"window_ns":10000000,"lost":false,"render_rt":{"ret":0,"related_thread_nr":2,"rows":[)"
	R"({"slot":0,"pid":101,"comm":"render","util":1024,"woken_count":1},{"slot":1,"pid":102,"comm":"worker","util":409,"woken_count":0}]},)"
	R"("frame_info":{"ret":0,"dqb_dur":0,"cpu_util":[1024,409,0,0,0,0,0,0]},)"
	R"("render_ht":{"ret":0,"rows":[{"pid":101,"comm":"render","util":1024,"woken_count":0},{"pid":102,"comm":"worker","util":409,"woken_count":0}]})"
	// The explanation, after the module's answers.
	R"j(,"states":[)j"
	R"j({"pid":101,"comm":"render","running_ns":10000000,"runnable_ns":0,"blocked_ns":0,"sleeping_ns":0,"unknown_ns":0,"runnable_behind":[]},)j"
	R"j({"pid":102,"comm":"worker","running_ns":3000000,"runnable_ns":0,"blocked_ns":0,"sleeping_ns":7000000,"unknown_ns":0,"runnable_behind":[]})j"
	R"j(],"critical_path":[)j"
	R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":100001000000,"dur_ns":10000000,"cpu":0,"woken":null}])j"
	R"j(,"cause":"render thread ran 10.0 ms (100%)","explanation_complete":true})j";
const char kSmallFrame2[] =
	R"({"frame":2,"ts_ns":100021000000,"window_ns":10000000,"lost":false,"render_rt":{"ret":0,"related_thread_nr":2,"rows":[)"
	R"({"slot":0,"pid":101,"comm":"render","util":1024,"woken_count":1},{"slot":1,"pid":103,"comm":"helper","util":368,"woken_count":1}]},)"
	R"("frame_info":{"ret":0,"dqb_dur":500000,"cpu_util":[1024,184,0,0,0,0,0,0]},)"
	R"("render_ht":{"ret":0,"rows":[{"pid":101,"comm":"render","util":1024,"woken_count":0}]})"
	R"j(,"states":[)j"
	R"j({"pid":101,"comm":"render","running_ns":10000000,"runnable_ns":0,"blocked_ns":0,"sleeping_ns":0,"unknown_ns":0,"runnable_behind":[]},)j"
	R"j({"pid":103,"comm":"helper","running_ns":1800000,"runnable_ns":100000,"blocked_ns":0,"sleeping_ns":5000000,"unknown_ns":3100000,"runnable_behind":[)j"
	R"j({"pid":0,"comm":"\u003cidle>","ns":100000}]})j"
	R"j(],"critical_path":[)j"
	R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":100011000000,"dur_ns":10000000,"cpu":0,"woken":null}])j"
	R"j(,"cause":"render thread ran 10.0 ms (100%)","explanation_complete":true})j";

TEST(Replay, SmallTraceGivesExactlyTheseFrames)
{
	fixtures::Replayed r = fixtures::replay(kSmallTrace);
	ASSERT_TRUE(r.ok) << r.err;
	// Frame 1 (10 ms): render ran 11 ms since INIT's window start (capped
	// 1024), the worker 4 ms (4/10 * 1024 = 409); the worker woke the
	// render thread.  Frame 2: the helper, born with the render thread as
	// its first waker, ran 1.8 ms and was sampled at its exit over the 5 ms
	// since the window start (368); it woke the render thread; the other
	// process's wake-up is not recorded; the helper is still named after
	// its free.  The dequeue lasted 0.5 ms; it is latched by queueBuffer's
	// begin.  The last line, of the other CPU, is older than the one before
	// it: it is merged back into time order.  The explanation: the render
	// thread ran throughout; the worker slept from its switch off with S;
	// the helper is unknown until its sched_wakeup_new, waits on its idle
	// CPU, runs, and counts as asleep from its exit's switch off (X).
	EXPECT_EQ(r.json, std::string(kSmallHeader) + "\n" + kSmallFrame1 + "\n" + kSmallFrame2 + "\n");
	EXPECT_EQ(r.reordered, 1u);
	EXPECT_EQ(r.malformed, 0u);
	EXPECT_EQ(r.incomplete, "");
}

// The module's exit probe sits at do_exit's entry: where the trace has a
// kprobe event there (the kernel lane's frames run adds one), the exiting thread is
// sampled at it, not at sched_process_exit, which comes later in do_exit.
TEST(Replay, ExitProbeAtTheKprobeEventOnDoExit)
{
	std::string t = kSmallTrace;
	const std::string exit_line = "          helper-103   (    100) [001] .....   100.016000: sched_process_exit:";
	const size_t at = t.find(exit_line);
	ASSERT_NE(at, std::string::npos);
	t.insert(at, "          helper-103   (    100) [001] .....   100.015500: exit: (do_exit+0x0/0x9f0)\n");
	fixtures::Replayed r = fixtures::replay(t);
	ASSERT_TRUE(r.ok) << r.err;
	// 1.3 ms of running over the 4.5 ms since the window began (295),
	// where sched_process_exit gives 1.8 ms over 5 ms (368).
	EXPECT_NE(r.json.find(R"({"slot":1,"pid":103,"comm":"helper","util":295,"woken_count":1})"), std::string::npos)
		<< r.json;
	EXPECT_EQ(r.malformed, 0u);
}

TEST(Replay, RenderThreadChoiceAndItsErrors)
{
	struct {
		const char *name;
		Options o;
		bool ok;
		pid_t render;
		uint64_t frames;
	} cases[] = {
		{"by markers", {}, true, 101, 2},
		{"by name", [] { Options o; o.render_comm = "render"; return o; }(), true, 101, 2},
		{"by id without markers of its own", [] { Options o; o.render_tid = 102; return o; }(), true, 102, 0},
		{"a name nobody bears", [] { Options o; o.render_comm = "nobody"; return o; }(), false, 0, 0},
		{"a period needs a thread", [] { Options o; o.frame_period_ns = 5000000; return o; }(), false, 0, 0},
		{"slices as markers", [] { Options o; o.frame_event = "queueBuffer"; return o; }(), true, 101, 0},
		{"no such marker", [] { Options o; o.frame_event = "vsync"; return o; }(), false, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		fixtures::Replayed r = fixtures::replay(kSmallTrace, c.o);
		ASSERT_EQ(r.ok, c.ok) << r.err;
		if (!c.ok)
			continue;
		EXPECT_NE(r.json.find("\"render_tid\":" + std::to_string(c.render) + ","), std::string::npos) << r.json;
		EXPECT_EQ(r.frames, c.frames);
	}
}

// A kind of event of its own (sched_wakeup) still marks frames by its name,
// in both passes, as it did as a plain named event; and beside the
// markers it changes nothing (the replay does not read it).
TEST(Replay, AnEventOfItsOwnKindMarksFramesByItsName)
{
	std::string t = kSmallTrace;
	for (size_t at; (at = t.find("swap: (0x1000)")) != std::string::npos;)
		t.replace(at, 14, "sched_wakeup: comm=render pid=101 prio=120 target_cpu=000");
	Options o;
	o.frame_event = "sched_wakeup";
	fixtures::Replayed marked = fixtures::replay(t, o), plain = fixtures::replay(kSmallTrace);
	ASSERT_TRUE(marked.ok && plain.ok) << marked.err << plain.err;
	EXPECT_EQ(marked.frames, plain.frames);
	EXPECT_EQ(fixtures::lines_of(marked.json).size(), fixtures::lines_of(plain.json).size());
	EXPECT_EQ(marked.json.substr(marked.json.find('\n')), plain.json.substr(plain.json.find('\n'))) << "the same frames";
}

// However a replay ends, the host tasks it made (the trace's threads and
// the daemon) are gone with it when it is asked to clean up: one host world
// then takes any number of replays (the fuzzer, the benchmarks).
TEST(Replay, EveryEndingReleasesItsTasks)
{
	const std::string live_header = "# tavrik-live: tgid=100 render_tid=0 frame_period_ns=0 render_comm=\n"
					"# tavrik-live-task: 100 100 game\n"
					"# tavrik-live-task: 101 100 render\n";
	const std::string no_marker = "w-102 (100) [000] d..2 1.000: sched_waking: comm=render pid=101 prio=1 "
				      "target_cpu=0\n";
	struct {
		const char *name;
		std::string text;
		Options o;
		bool ok;
	} cases[] = {
		{"an answer", kSmallTrace, {}, true},
		{"stopped at max_frames", kSmallTrace, [] { Options o; o.max_frames = 1; return o; }(), true},
		{"no render thread", kSmallTrace, [] { Options o; o.render_comm = "nobody"; return o; }(), false},
		{"a recording with no marker of its process", live_header + no_marker, {}, false},
		{"a recording whose render thread is unknown",
		 "# tavrik-live: tgid=100 render_tid=999 frame_period_ns=10000000 render_comm=\n"
		 "# tavrik-live-task: 100 100 game\n" + no_marker,
		 {}, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.name);
		c.o.cleanup = true;
		fixtures::Replayed r = fixtures::replay(c.text, c.o);
		EXPECT_EQ(r.ok, c.ok) << r.err;
		EXPECT_EQ(r.tasks_left, 0);
	}
}

TEST(Replay, FramePeriodMarksFramesWithoutEvents)
{
	Options o;
	o.render_tid = 101;
	o.frame_period_ns = 5000000; // markers at 100.000, .005, .010, .015, .020
	fixtures::Replayed r = fixtures::replay(kSmallTrace, o);
	ASSERT_TRUE(r.ok) << r.err;
	std::vector<std::string> lines = fixtures::lines_of(r.json);
	ASSERT_EQ(lines.size(), 5u);
	for (size_t i = 1; i < lines.size(); i++) {
		SCOPED_TRACE(i);
		EXPECT_NE(lines[i].find("\"window_ns\":5000000,"), std::string::npos);
		EXPECT_NE(lines[i].find("\"render_rt\":{\"ret\":0,"), std::string::npos);
		EXPECT_NE(lines[i].find("\"rows\":[{\"slot\":0,\"pid\":101,"), std::string::npos);
	}
}

// A replay whose daemon never got tracking going says which error the
// module gave last, named as every report names it.
TEST(Replay, NeverTrackedNamesTheLastError)
{
	Info info;
	info.init_attempts = 3;
	info.init_ret = -ESRCH;
	EXPECT_EQ(info.incomplete(),
		  "the daemon never started tracking: INIT_RENDER_PID failed at all 3 frame markers (last -ESRCH)");
}

// A daemon with a frame period starts before the game's render thread is
// born: INIT_RENDER_PID fails (-ESRCH) until the thread exists, and a real
// daemon tries again at the next period.
TEST(Replay, TrackingStartsWhenTheRenderThreadExists)
{
	// render-late.trace: the render thread 101 is born at 10.0035 s and
	// named "render" at 10.0038 s.
	const std::string trace = fixture("render-late.trace");
	Options o;
	o.render_comm = "render";
	o.frame_period_ns = 1000000; // markers at 10.000, .001, ..., .008
	fixtures::Replayed r = fixtures::replay(trace, o);
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.init_attempts, 5u) << "failed at 10.000 to 10.003, worked at 10.004";
	EXPECT_EQ(r.frames, 4u);
	std::vector<std::string> lines = fixtures::lines_of(r.json);
	ASSERT_FALSE(lines.empty());
	EXPECT_NE(lines[0].find("\"init_ret\":0,\"init_attempts\":5,\"init_ts_ns\":10004000000,"), std::string::npos)
		<< lines[0];
	EXPECT_EQ(r.incomplete, "");

	// Named by an id that never has a marker: tracking never starts, and
	// the replay says so.
	Options never;
	never.render_tid = 5;
	fixtures::Replayed n = fixtures::replay(trace, never);
	ASSERT_TRUE(n.ok) << n.err;
	EXPECT_EQ(n.frames, 0u);
	EXPECT_NE(n.incomplete.find("never started tracking"), std::string::npos) << n.incomplete;
}

// Ids no kernel gives used to overflow the id arithmetic and abort the host
// kernel; they are malformed lines now, and the rest replays.
TEST(Replay, IdsBeyondPidMaxAreMalformedLines)
{
	std::string trace = kSmallTrace;
	trace += "game-2147483647 (2147483647) [000] d..2 100.021100: sched_waking: comm=x pid=2147483647 prio=1 target_cpu=000\n"
		 "game-5 (5) [000] d..2 100.021200: sched_waking: comm=x pid=2147483647 prio=1 target_cpu=000\n"
		 "game-5 (5) [000] .... 100.021300: tracing_mark_write: B|2147483647|eglSwapBuffers\n";
	fixtures::Replayed r = fixtures::replay(trace);
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.malformed, 3u);
	EXPECT_EQ(r.frames, 2u);
}

// A line before the header may name a CPU above the header's #P (the
// reader checks #P only once it has seen it): the replay models that CPU
// rather than index past its tables (a fuzzer's find).
TEST(Replay, ACpuAboveALateHeaderIsModelled)
{
	std::string trace = "w-12 (10) [005] d..2 99.999000: sched_switch: prev_comm=w prev_pid=12 prev_prio=120 prev_state=S ==> "
			    "next_comm=r next_pid=11 next_prio=120\n" +
			    kSmallTrace;
	fixtures::Replayed r = fixtures::replay(trace);
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_NE(r.json.find("\"cpus\":6,"), std::string::npos) << r.json.substr(0, 300);
}

// One line with a stamp far in the future or the past used to move the
// host clock for the rest of the replay (every later window read 0).  It is
// dropped, and the frames are those of the trace without it.
TEST(Replay, OneLineCannotMoveTheClock)
{
	std::string trace = kSmallTrace;
	size_t at = trace.find("          render-101   (    100) [000] .....   100.011000: swap");
	ASSERT_NE(at, std::string::npos);
	for (const char *stamp : {"9999999.000000", "0.000001"}) {
		SCOPED_TRACE(stamp);
		std::string t = trace;
		t.insert(at, std::string("          worker-102   (    100) [001] d..2.   ") + stamp +
				     ": sched_waking: comm=render pid=101 prio=120 target_cpu=000\n");
		fixtures::Replayed r = fixtures::replay(t);
		ASSERT_TRUE(r.ok) << r.err;
		EXPECT_EQ(r.outliers, 1u);
		std::vector<std::string> lines = fixtures::lines_of(r.json);
		ASSERT_EQ(lines.size(), 3u);
		EXPECT_EQ(lines[1], kSmallFrame1);
		EXPECT_EQ(lines[2], kSmallFrame2);
		EXPECT_EQ(r.incomplete, "") << "one dropped line of twenty";
	}
}

// A period cannot make more frames than the trace's real span holds.
TEST(Replay, FramePeriodIsBoundedByTheTracesSpan)
{
	std::string trace = kSmallTrace;
	trace += "          worker-102   (    100) [001] d..2.   99999999.000000: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n";
	Options o;
	o.render_tid = 101;
	o.frame_period_ns = kMinFramePeriodNs;
	fixtures::Replayed r = fixtures::replay(trace, o);
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.outliers, 1u);
	EXPECT_LE(r.frames, 210u) << "21 ms of trace at 100 us";
	EXPECT_GE(r.frames, 200u);
}

// Data the tracer lost is counted, placed, and marks the frames whose
// window it falls in, so that the user knows which frames to distrust.
TEST(Replay, LostDataMarksTheFramesItTouches)
{
	std::string trace = kSmallTrace;
	size_t at = trace.find("          helper-103   (    100) [001] d..2.   100.015000");
	ASSERT_NE(at, std::string::npos);
	trace.insert(at, "CPU:1 [LOST 42 EVENTS]\n");
	fixtures::Replayed r = fixtures::replay(trace);
	ASSERT_TRUE(r.ok) << r.err;
	std::vector<std::string> lines = fixtures::lines_of(r.json);
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_NE(lines[0].find(R"("lost_events":42,"losses":[{"cpu":1,"from_ns":100014300000,"to_ns":100015000000,"events":42}])"),
		  std::string::npos)
		<< lines[0];
	EXPECT_NE(lines[1].find("\"lost\":false"), std::string::npos);
	EXPECT_NE(lines[2].find("\"lost\":true"), std::string::npos);
}

// Valid UTF-8 JSON whatever bytes a name holds: a name cut by the kernel in
// the middle of a character, invalid bytes, control characters, quotes
// and markup.
TEST(Replay, JsonIsValidUtf8ForAnyName)
{
	std::string trace = kSmallTrace;
	const std::string names[] = {
		"Thread-\xe4\xb8\xad\xe6\x96\x87\xe5\xad\x97", // 16 bytes: cut inside the third character
		"bad\xff\xfe\xc0\xafname",
		"ctl\x01\x1b[2J\"q\\",
		"</script><b>",
	};
	int ms = 22;
	for (const std::string &n : names) {
		std::string t = "100.0" + std::to_string(ms++);
		trace += "          worker-102   (    100) [001] .....   " + t + "100: task_rename: pid=102 oldcomm=worker newcomm=" +
			 n + " oom_score_adj=0\n"
			 "          worker-102   (    100) [001] d..2.   " + t + "200: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n"
			 "          render-101   (    100) [000] .....   " + t + "300: swap: (0x1000)\n";
	}
	fixtures::Replayed r = fixtures::replay(trace);
	ASSERT_TRUE(r.ok) << r.err;
	for (size_t i = 0; i < r.json.size();) {
		uint32_t cp;
		size_t len = io::utf8_at(r.json, i, cp);
		ASSERT_GT(len, 0u) << "invalid UTF-8 at byte " << i;
		ASSERT_TRUE(cp >= 0x20 || cp == '\n') << "a raw control character at byte " << i;
		i += len;
	}
	EXPECT_NE(r.json.find("\"comm\":\"Thread-\xe4\xb8\xad\xe6\x96\x87\xef\xbf\xbd\xef\xbf\xbd\""), std::string::npos);
	EXPECT_NE(r.json.find("\"comm\":\"bad\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdname\""), std::string::npos);
	EXPECT_NE(r.json.find(R"("comm":"ctl\u0001\u001b[2J\"q\\")"), std::string::npos);
	EXPECT_NE(r.json.find(R"("comm":"\u003c/script>\u003cb>")"), std::string::npos);
}

// A PROCESS DUMP that lists a process table and then a thread table gives
// every thread its process, not only those that wrote markers: INIT
// tracks the whole game.
TEST(Replay, SystraceDumpTablesGiveTheWholeGame)
{
	// dump-tables.trace: systrace text without TGID columns whose dump
	// lists the process table, then the thread table of the game (300):
	// RenderThread 301, worker-a 302, worker-b 303.
	const std::string trace = fixture("dump-tables.trace");
	fixtures::Replayed r = fixtures::replay(trace);
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.threads, 4);
	EXPECT_NE(r.json.find(R"("rows":[{"slot":0,"pid":301,"comm":"RenderThread")"), std::string::npos) << r.json;
	EXPECT_NE(r.json.find(R"({"slot":1,"pid":302,"comm":"worker-a")"), std::string::npos) << r.json;
	EXPECT_NE(r.json.find(R"({"slot":5,"pid":303,"comm":"worker-b")"), std::string::npos) << r.json;
}

// A dump row that puts a thread in process 0 (the idle task's id, which
// the host gives no process) claims nothing: the thread is a process of
// its own.  It used to make an implicit leader of id 0, which took the
// thread's own id in the host (a fuzzer's find).
TEST(Replay, ADumpRowOfProcessZeroClaimsNothing)
{
	std::string trace = "PROCESS DUMP\nUSER PID TID CMD\nu 0 1 init\nu 0 0 swapper\n\n";
	trace += kSmallTrace;
	trace += "init-1 (-----) [000] .... 100.021100: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n";
	fixtures::Replayed r = fixtures::replay(trace);
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.frames, 2u);
}

// systrace.html: the legacy HTML form, with the viewer's script, a JSON
// block, a dump of both tables, an overwritten buffer on CPU 1 and 17
// events lost on it in the first frame.
TEST(Replay, SystraceHtmlEndToEnd)
{
	fixtures::Replayed r = fixtures::replay(fixture("systrace.html"));
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_EQ(r.malformed, 0u);
	EXPECT_EQ(r.threads, 3);
	std::vector<std::string> lines = fixtures::lines_of(r.json);
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_NE(lines[0].find(R"("render_tid":301,"tgid":300,)"), std::string::npos) << lines[0];
	EXPECT_NE(lines[0].find(R"("lost_events":20,)"), std::string::npos) << "17 in a LOST line, 3 overwritten";
	EXPECT_NE(lines[1].find(R"("lost":true)"), std::string::npos);
	EXPECT_NE(lines[1].find(R"({"slot":1,"pid":302,"comm":"Thread Pool 2")"), std::string::npos) << lines[1];
	EXPECT_NE(lines[2].find(R"("lost":false)"), std::string::npos);
}

// The default trace: DDNet's menu with the whole system traced.  Its
// render thread is woken every frame by the game's own main thread (the
// process's leader), not by the GL driver alone; the CPU loads are the
// machine's own, so they do not read full everywhere.
TEST(Replay, DefaultTraceEndToEnd)
{
	io::Input in;
	std::string err;
	ASSERT_TRUE(in.open(source("traces/ddnet-menu.trace.gz"), err)) << err;
	FrameList frames;
	Info info;
	ASSERT_TRUE(run(in, Options{}, {&frames}, info, err)) << err;
	EXPECT_EQ(info.incomplete(), "");
	ASSERT_GT(frames.frames.size(), 400u);
	EXPECT_NE(info.render_tid, info.tgid) << "the render thread is a thread of its own";
	size_t main_at_depth1 = 0;
	uint64_t load = 0, loads = 0;
	for (const Frame &f : frames.frames) {
		SCOPED_TRACE(f.n);
		ASSERT_EQ(f.rt_ret, 0);
		ASSERT_FALSE(f.rt.empty());
		EXPECT_EQ(f.rt[0].pid, info.render_tid);
		for (const Row &row : f.rt)
			main_at_depth1 += row.slot >= 1 && row.slot <= 4 && row.pid == info.tgid;
		for (int c = 0; c < info.cpus && c < 8; c++, loads++)
			load += f.cpu_util[c];
	}
	EXPECT_GT(main_at_depth1 * 10, frames.frames.size() * 9) << "the main thread wakes the render thread";
	ASSERT_GT(loads, 0u);
	EXPECT_LT(load / loads, 768u) << "the loads are the machine's, not someone else's";
}

// A zstd file is read by its content as a gzip one is: the same trace gives
// the same answer, whatever its compression.
TEST(Replay, ZstdIsReadDirectly)
{
	const std::string gz = slurp(source("traces/etr-menu.trace.gz"));
	io::Input in;
	in.open_memory(gz);
	const std::string text = fixtures::text_of(in);
	fixtures::Replayed a = fixtures::replay(gz), b = fixtures::replay(fixtures::zstd(text));
	ASSERT_TRUE(a.ok) << a.err;
	ASSERT_TRUE(b.ok) << b.err;
	EXPECT_EQ(b.incomplete, "");
	EXPECT_GT(b.frames, 400u);
	EXPECT_TRUE(a.json == b.json);
	EXPECT_TRUE(a.text == b.text);
}

// The decoded events of a trace bigger than a buffer are kept in a
// temporary file: where none can be made the replay says so.
TEST(Replay, SaysWhenTheDecodedEventsCannotBeKept)
{
	ASSERT_EQ(setenv("TMPDIR", "/nonexistent/tavrik", 1), 0);
	fixtures::Replayed r = fixtures::replay(slurp(source("traces/etr-menu.trace.gz")));
	unsetenv("TMPDIR");
	EXPECT_FALSE(r.ok);
	EXPECT_EQ(r.err, "cannot keep the decoded events for the replay: cannot make a temporary file in "
			 "/nonexistent/tavrik: No such file or directory");
}

TEST(Replay, CommittedTraceEndToEnd)
{
	io::Input in;
	std::string err;
	ASSERT_TRUE(in.open(source("traces/etr-menu.trace.gz"), err)) << err;
	FrameList frames;
	Info info;
	ASSERT_TRUE(run(in, Options{}, {&frames}, info, err)) << err;
	EXPECT_EQ(info.incomplete(), "");
	EXPECT_EQ(info.init_ret, 0);
	EXPECT_GT(info.threads, 10);
	ASSERT_GT(info.markers, 100u);
	EXPECT_EQ(frames.frames.size(), info.markers - 1) << "the INIT marker is not a frame";
	std::map<std::string, int> wakers; // names of threads at depth 1
	for (const Frame &f : frames.frames) {
		SCOPED_TRACE(f.n);
		ASSERT_EQ(f.rt_ret, 0);
		ASSERT_FALSE(f.rt.empty());
		EXPECT_EQ(f.rt[0].slot, 0);
		EXPECT_EQ(f.rt[0].pid, info.render_tid) << "slot 0 is always the render thread";
		EXPECT_EQ(f.related_thread_nr, static_cast<int>(f.rt.size()));
		EXPECT_EQ(f.fi_ret, 0);
		EXPECT_EQ(f.ht_ret, 0);
		std::set<pid_t> seen;
		for (const Row &row : f.rt) {
			EXPECT_LE(row.util, 1024u);
			EXPECT_TRUE(seen.insert(row.pid).second) << "a thread takes one slot";
			if (row.slot >= 1 && row.slot <= 4)
				wakers[std::string(row.name.view())]++;
		}
		for (uint64_t u : f.cpu_util)
			EXPECT_LE(u, 1024u);
		for (size_t i = 1; i < f.ht.size(); i++)
			EXPECT_GE(f.ht[i - 1].util, f.ht[i].util) << "heaviest first";
	}
	// Mesa's software renderer hands each frame to its worker threads,
	// which wake the render thread when they are done.
	int llvmpipe = 0;
	for (const auto &[name, n] : wakers)
		if (name.starts_with("llvmpipe-") && n > static_cast<int>(frames.frames.size()) / 10)
			llvmpipe++;
	EXPECT_GE(llvmpipe, 4);
}

// The display's refresh from its vsync counters: each interval put with
// the common rate it is within 5% of; the counter's rate is the one with
// the most; the display's own counter before the software ones.
TEST(VsyncClock, TheRefreshRateTheCountersTickAt)
{
	using trace::VsyncCounter;
	struct Tick {
		VsyncCounter counter;
		uint64_t every_ns;
		int n;
		uint64_t gap_every = 0; // a pause of 5 periods after this many ticks
	};
	struct {
		const char *name;
		std::vector<Tick> ticks;
		uint64_t period_ns;
	} const cases[] = {
		{"120 Hz, hardware", {{VsyncCounter::Hardware, 8333333, 40}}, 8333333},
		{"59.94 Hz with pauses: the mean of the intervals at its rate", {{VsyncCounter::App, 16683350, 60, 7}}, 16683350},
		{"the compositor ticks only with work, at 30 Hz; the display at 60 Hz wins",
		 {{VsyncCounter::Compositor, 33333333, 30}, {VsyncCounter::Hardware, 16666666, 30}}, 16666666},
		{"too few ticks", {{VsyncCounter::Hardware, 16666666, 10}}, 0},
		{"intervals at no common rate", {{VsyncCounter::Hardware, 12000000, 40}}, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		VsyncClock v;
		for (const Tick &t : c.ticks) {
			uint64_t ts = 1000000000;
			for (int i = 0; i < t.n; i++) {
				trace::Event e;
				e.mark = trace::Mark::Vsync;
				e.arg = static_cast<uint64_t>(t.counter);
				v.tick(e, ts);
				ts += t.every_ns * (t.gap_every && i % t.gap_every == t.gap_every - 1 ? 5 : 1);
			}
		}
		EXPECT_EQ(v.period_ns(), c.period_ns);
		EXPECT_EQ(v.ticks() != 0, c.period_ns != 0);
	}
}

} // namespace
} // namespace tavrik::replay
