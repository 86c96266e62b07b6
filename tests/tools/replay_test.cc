// SPDX-License-Identifier: GPL-2.0
//
// The replay: its task model, one hand-written trace whose per-frame JSON is
// stated exactly, the committed real trace end to end, and the HTML report
// in a headless browser.  Each test case runs in its own process, so each
// replays into a fresh host world.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "tools/tavrik/model.h"
#include "tools/tavrik/replay.h"
#include "tools/tavrik/report.h"
#include "tools/tavrik/trace.h"

namespace tavrik::replay {
namespace {

trace::Trace parse(const std::string &text)
{
	trace::Trace t;
	trace::TraceBuilder b(t);
	b.add_text(text);
	return t;
}

// The leader id of the process of each task generation, keyed "id#n" (the
// n-th task with that id, from 0).
std::map<std::string, pid_t> processes(const trace::Trace &t)
{
	Model m(t);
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
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(processes(parse(c.trace)), c.want);
	}
}

TEST(Model, ProcessDumpGivesMembershipWhenThereIsNoTgid)
{
	trace::Trace t = parse("PROCESS DUMP\n"
			       "USER PID TID CMD\n"
			       "u 70 71 RenderThread\n"
			       "\n"
			       "RenderThread-71 [000] .... 1.0: tracing_mark_write: B|99|x\n");
	EXPECT_EQ(processes(t), (std::map<std::string, pid_t>{{"71#0", 70}}));
}

// Two CPUs; process 100 (leader never seen) with render 101 and worker 102;
// 103 is born in frame 2, renamed, wakes the render thread and exits.
const char kSmallTrace[] =
	"# tracer: nop\n"
	"# entries-in-buffer/entries-written: 20/20   #P:2\n"
	"          <idle>-0     (-------) [000] d..2.   100.000000: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
	"          <idle>-0     (-------) [001] d..2.   100.000000: sched_switch: prev_comm=swapper/1 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=worker next_pid=102 next_prio=120\n"
	"          render-101   (    100) [000] .....   100.001000: swap: (0x1000)\n"
	"          worker-102   (    100) [001] d..2.   100.002000: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n"
	"          worker-102   (    100) [001] d..2.   100.004000: sched_switch: prev_comm=worker prev_pid=102 prev_prio=120 prev_state=S ==> next_comm=swapper/1 next_pid=0 next_prio=120\n"
	"          render-101   (    100) [000] .....   100.011000: swap: (0x1000)\n"
	"          render-101   (    100) [000] .....   100.012000: tracing_mark_write: B|100|dequeueBuffer\n"
	"          render-101   (    100) [000] .....   100.012500: tracing_mark_write: E|100\n"
	"          render-101   (    100) [000] .....   100.013000: tracing_mark_write: B|100|queueBuffer\n"
	"          render-101   (    100) [000] .....   100.013200: tracing_mark_write: E|100\n"
	"          render-101   (    100) [000] .....   100.014000: task_newtask: pid=103 comm=render clone_flags=3d0f00 oom_score_adj=0\n"
	"          render-101   (    100) [000] d..2.   100.014100: sched_wakeup_new: comm=render pid=103 prio=120 target_cpu=001\n"
	"          <idle>-0     (-------) [001] d..2.   100.014200: sched_switch: prev_comm=swapper/1 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=103 next_prio=120\n"
	"           <...>-103   (    100) [001] .....   100.014300: task_rename: pid=103 oldcomm=render newcomm=helper oom_score_adj=0\n"
	"          helper-103   (    100) [001] d..2.   100.015000: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n"
	"           other-201   (    200) [001] d.h2.   100.015500: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n"
	"          helper-103   (    100) [001] .....   100.016000: sched_process_exit: comm=helper pid=103 prio=120\n"
	"          helper-103   (    100) [001] d..2.   100.016000: sched_switch: prev_comm=helper prev_pid=103 prev_prio=120 prev_state=X ==> next_comm=swapper/1 next_pid=0 next_prio=120\n"
	"          render-101   (    100) [000] .....   100.021000: swap: (0x1000)\n"
	"          render-101   (    100) [000] .....   100.020900: sched_process_free: comm=helper pid=103 prio=120\n";

TEST(Replay, SmallTraceGivesExactlyTheseFrames)
{
	trace::Trace t = parse(kSmallTrace);
	ASSERT_EQ(t.malformed, 0u);
	Report r;
	std::string err;
	ASSERT_TRUE(run(t, Options{}, r, err)) << err;
	// Frame 1 (10 ms): render ran 11 ms since INIT's window start (capped
	// 1024), the worker 4 ms (4/10 * 1024 = 409); the worker woke the
	// render thread.  Frame 2: the helper, born with the render thread as
	// its first waker, ran 1.8 ms and was sampled at its exit over the 5 ms
	// since the window start (368); it woke the render thread; the other
	// process's wake-up is not recorded.  The dequeue lasted 0.5 ms; it is
	// latched by queueBuffer's begin.  The last line is older than the
	// clock: the clock holds.
	const std::string want =
		R"({"type":"replay","render_tid":101,"tgid":100,"init_ret":0,"threads":3,"cpus":2})" "\n"
		R"({"frame":1,"ts_ns":100011000000,"window_ns":10000000,"render_rt":{"ret":0,"related_thread_nr":2,"rows":[)"
		R"({"slot":0,"pid":101,"comm":"render","util":1024,"woken_count":1},{"slot":1,"pid":102,"comm":"worker","util":409,"woken_count":0}]},)"
		R"("frame_info":{"ret":0,"dqb_dur":0,"cpu_util":[1024,409,0,0,0,0,0,0]},)"
		R"("render_ht":{"ret":0,"rows":[{"pid":101,"comm":"render","util":1024,"woken_count":0},{"pid":102,"comm":"worker","util":409,"woken_count":0}]}})" "\n"
		R"({"frame":2,"ts_ns":100021000000,"window_ns":10000000,"render_rt":{"ret":0,"related_thread_nr":2,"rows":[)"
		R"({"slot":0,"pid":101,"comm":"render","util":1024,"woken_count":1},{"slot":1,"pid":103,"comm":"helper","util":368,"woken_count":1}]},)"
		R"("frame_info":{"ret":0,"dqb_dur":500000,"cpu_util":[1024,184,0,0,0,0,0,0]},)"
		R"("render_ht":{"ret":0,"rows":[{"pid":101,"comm":"render","util":1024,"woken_count":0}]}})" "\n";
	EXPECT_EQ(to_json(t.names, r), want);
	EXPECT_EQ(r.markers, 3u);
	EXPECT_EQ(r.skipped, 0u);
}

TEST(Replay, RenderThreadChoiceAndItsErrors)
{
	trace::Trace t = parse(kSmallTrace);
	struct {
		const char *name;
		Options o;
		bool ok;
		pid_t render;
		size_t frames;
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
		Report r;
		std::string err;
		Options o = c.o;
		o.pid_base = 0;
		// Every case needs its own world: run in a child process.
		pid_t child = fork();
		if (child == 0) {
			bool ok = run(t, o, r, err);
			_exit(ok != c.ok ? 1 : !ok ? 0 : r.render_tid != c.render ? 2 : r.frames.size() != c.frames ? 3 : 0);
		}
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		EXPECT_TRUE(WIFEXITED(status));
		EXPECT_EQ(WEXITSTATUS(status), 0);
	}
}

TEST(Replay, FramePeriodMarksFramesWithoutEvents)
{
	trace::Trace t = parse(kSmallTrace);
	Options o;
	o.render_tid = 101;
	o.frame_period_ns = 5000000; // markers at 100.000, .005, .010, .015, .020
	Report r;
	std::string err;
	ASSERT_TRUE(run(t, o, r, err)) << err;
	ASSERT_EQ(r.frames.size(), 4u);
	for (const Frame &f : r.frames) {
		SCOPED_TRACE(f.n);
		EXPECT_EQ(f.window_ns, 5000000u);
		EXPECT_EQ(f.rt_ret, 0);
		ASSERT_FALSE(f.rt.empty());
		EXPECT_EQ(f.rt[0].pid, 101);
	}
}

std::string source(const std::string &rel) { return std::string(TAVRIK_SOURCE_DIR) + "/" + rel; }

TEST(Replay, CommittedTraceEndToEnd)
{
	trace::Trace t;
	std::string err;
	ASSERT_TRUE(trace::load_trace(source("traces/etr-menu.trace.gz"), t, err)) << err;
	Report r;
	ASSERT_TRUE(run(t, Options{}, r, err)) << err;
	EXPECT_EQ(r.init_ret, 0);
	EXPECT_GT(r.threads, 10);
	ASSERT_GT(r.markers, 100u);
	EXPECT_EQ(r.frames.size(), r.markers - 1) << "the INIT marker is not a frame";
	std::map<std::string, int> wakers; // names of threads at depth 1
	for (const Frame &f : r.frames) {
		SCOPED_TRACE(f.n);
		ASSERT_EQ(f.rt_ret, 0);
		ASSERT_FALSE(f.rt.empty());
		EXPECT_EQ(f.rt[0].slot, 0);
		EXPECT_EQ(f.rt[0].pid, r.render_tid) << "slot 0 is always the render thread";
		EXPECT_EQ(f.related_thread_nr, static_cast<int>(f.rt.size()));
		EXPECT_EQ(f.fi_ret, 0);
		EXPECT_EQ(f.ht_ret, 0);
		std::set<pid_t> seen;
		for (const Row &row : f.rt) {
			EXPECT_LE(row.util, 1024u);
			EXPECT_TRUE(seen.insert(row.pid).second) << "a thread takes one slot";
			if (row.slot >= 1 && row.slot <= 4)
				wakers[std::string(t.names[row.name])]++;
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
		if (name.starts_with("llvmpipe-") && n > static_cast<int>(r.frames.size()) / 10)
			llvmpipe++;
	EXPECT_GE(llvmpipe, 4);
}

bool have(const char *prog)
{
	std::string cmd = std::string("command -v ") + prog + " > /dev/null 2>&1";
	return std::system(cmd.c_str()) == 0;
}

TEST(Replay, HtmlReportRendersInHeadlessChromiumWithoutConsoleErrors)
{
	if (!have("chromium"))
		GTEST_SKIP() << "chromium is not installed (Debian package chromium)";
	trace::Trace t;
	std::string err;
	ASSERT_TRUE(trace::load_trace(source("traces/etr-menu.trace.gz"), t, err)) << err;
	Report r;
	ASSERT_TRUE(run(t, Options{}, r, err)) << err;
	std::string dir = ::testing::TempDir() + "/tavrik_html_" + std::to_string(getpid());
	ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
	std::string page = dir + "/report.html";
	{
		std::ofstream f(page);
		f << to_html(t.names, r, "replay <test> & \"report\"");
	}
	std::string cmd = "chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking "
			  "--disable-component-update --disable-sync --user-data-dir=" + dir + "/profile " +
			  (geteuid() == 0 ? "--no-sandbox " : "") +
			  "--enable-logging=stderr --v=0 --virtual-time-budget=5000 --dump-dom file://" + page + " > " + dir +
			  "/dom.html 2> " + dir + "/log.txt";
	ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
	std::ifstream dom_in(dir + "/dom.html"), log_in(dir + "/log.txt");
	std::stringstream dom, log;
	dom << dom_in.rdbuf();
	log << log_in.rdbuf();
	EXPECT_NE(dom.str().find("data-status=\"ok\""), std::string::npos) << "the page's script did not finish:\n"
									 << dom.str().substr(0, 400);
	EXPECT_NE(dom.str().find("llvmpipe-"), std::string::npos) << "the wakers table is filled";
	// Console messages are logged as CONSOLE(...) lines; none may be an error.
	std::istringstream lines(log.str());
	for (std::string line; std::getline(lines, line);) {
		if (line.find("CONSOLE") != std::string::npos || line.find("Uncaught") != std::string::npos)
			ADD_FAILURE() << "console: " << line;
	}
	std::system(("rm -rf " + dir).c_str());
}

} // namespace
} // namespace tavrik::replay
