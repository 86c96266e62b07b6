// SPDX-License-Identifier: GPL-2.0
//
// tavrik compare (tools/tavrik/compare/): synthetic runs whose difference
// is known give the verdicts they must (a helper thread slowed, the render
// thread preempted by another process, a run against itself); a trace and
// the JSON Lines of its replay compare alike; the JSON Lines reader refuses
// what a replay never writes, with the line's number.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/tools/fixtures.h"
#include "tools/tavrik/compare/lines.h"
#include "tools/tavrik/io/input.h"

namespace {

using nlohmann::json;
using tavrik::fixtures::slurp;
using tavrik::fixtures::write_file;

// A game of two threads on two CPUs: each frame the render thread 101
// (process 100) wakes its helper 102 and sleeps; the helper works, wakes
// the render thread and sleeps; the render thread works and marks the
// frame ("swap").  Times in us; the work varies from frame to frame, and
// every 50th frame the render thread works 10 ms longer: within the 60 Hz
// budget's 25 ms, until something else adds 2 ms or more.
struct Game {
	unsigned helper_us = 4000;  // the helper's work a frame
	unsigned render_us = 8000;  // the render thread's
	unsigned preempt_us = 0;    // a thread of another process (300) runs on the render thread's CPU meanwhile
	// 460 frames need 461 swaps, and the comparison leaves out the first frame, hence the 459 that
	// a message below mentions. Nine of them are long ones, i = 49, 99 and so on to 449.
	unsigned frames = 460;
};

// `t` is the time of the latest swap, and each round builds one frame from it and moves it to the
// next swap. Without preemption a frame lasts 70 us plus the helper's work, the render thread's
// work and one and a half times the jitter. With the defaults and the middle jitter of 600 us that
// is 70 + 4000 + 8000 + 900 = 12970 us, the median that the first test expects.
std::string trace_of(const Game &g)
{
	std::string s = "# tracer: nop\n# entries-in-buffer/entries-written: 1/1   #P:2\n";
	// Puts the task and CPU before the event and splits microseconds into seconds and a six-digit
	// fraction: 10000020 becomes 10.000020. Without the zero padding it would read 10.20.
	auto line = [&s](const char *who, int cpu, uint64_t us, const std::string &what) {
		char b[64];
		std::snprintf(b, sizeof(b), " [%03d] d..2. %" PRIu64 ".%06" PRIu64 ": ", cpu, us / 1000000, us % 1000000);
		s += who + std::string(b) + what + "\n";
	};
	// `who` must name the same task as `prev` and `prev_pid`, since the event is logged by the
	// task that leaves the CPU. `state` says why it leaves: S for going to sleep, R+ for being
	// preempted while it could still run.
	auto sw = [&](const char *who, int cpu, uint64_t us, const char *prev, int prev_pid, const char *state, const char *next,
		      int next_pid) {
		line(who, cpu, us,
		     std::string("sched_switch: prev_comm=") + prev + " prev_pid=" + std::to_string(prev_pid) +
			     " prev_prio=120 prev_state=" + state + " ==> next_comm=" + next + " next_pid=" + std::to_string(next_pid) +
			     " next_prio=120");
	};
	const char *R = "render-101 (  100)", *H = "worker-102 (  100)", *I = "<idle>-0 (-------)", *X = "hog-300 (  300)";
	uint64_t t = 10000000;
	// Puts the render thread on CPU 0 before the first swap, so that it is seen running when it
	// marks the frame.
	sw(I, 0, t - 100, "swapper/0", 0, "R", "render", 101);
	line(R, 0, t, "swap: (0x1)");
	for (unsigned i = 0; i < g.frames; i++) {
		// 7919 leaves 2 when divided by 13, so the factor steps 0, 2, 4 and so on, and takes each
		// value from 0 to 12 once in 13 frames. The work varies, yet the trace is the same on
		// every run.
		const uint64_t jitter = (i * 7919u % 13u) * 100; // 0 to 1.2 ms
		// Events are appended in order of time across both CPUs; an event added to the frame has
		// to go in at the place its time demands.
		line(R, 0, t + 10, "sched_waking: comm=worker pid=102 prio=120 target_cpu=001");
		sw(R, 0, t + 20, "render", 101, "S", "swapper/0", 0);
		sw(I, 1, t + 50, "swapper/1", 0, "R", "worker", 102);
		const uint64_t woke = t + 50 + g.helper_us + jitter / 2;
		line(H, 1, woke, "sched_waking: comm=render pid=101 prio=120 target_cpu=000");
		sw(H, 1, woke + 10, "worker", 102, "S", "swapper/1", 0);
		sw(I, 0, woke + 20, "swapper/0", 0, "R", "render", 101);
		uint64_t at = woke + 20;
		// The long frames take 22.07 to 23.87 ms in the default game, just inside the 25 ms, so a
		// few more milliseconds push them over.
		const uint64_t work = g.render_us + jitter + (i % 50 == 49 ? 10000 : 0);
		// The render thread works 1 ms, the other process takes the CPU for `preempt_us`, and the
		// rest of the work follows. Moving `at` on by the same amount leaves the work unchanged
		// and only lengthens the frame. `render_us` has to be at least 1000 here, or the swap
		// could come before the render thread is back on the CPU.
		if (g.preempt_us) {
			sw(R, 0, at + 1000, "render", 101, "R+", "hog", 300);
			sw(X, 0, at + 1000 + g.preempt_us, "hog", 300, "S", "render", 101);
			at += g.preempt_us;
		}
		t = at + work;
		line(R, 0, t, "swap: (0x1)");
	}
	return s;
}

struct Ran {
	int status = -1;
	std::string out, err;
};

std::string temp(const std::string &name) { return ::testing::TempDir() + "/compare-" + std::to_string(getpid()) + "-" + name; }

Ran run(const std::string &args)
{
	const std::string out = temp("out"), err = temp("err");
	// `args` may be a list of commands joined by "&&". The redirections then apply to the last
	// command only, and the status is that of the first one to fail, or of the last.
	const int st = std::system((std::string(TAVRIK_BIN) + " " + args + " > " + out + " 2> " + err).c_str());
	Ran r;
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
	r.out = slurp(out);
	r.err = slurp(err);
	return r;
}

// The comparison of two traces as its JSON, and its text.
struct Compared {
	json j;
	std::string text;
};
// The JSON goes to a file, which leaves the text report on standard output, so both come from a
// single run. The file is used again by each call; should the tool fail, it could hold the
// previous result, and the status check is what reveals that.
Compared compare(const std::string &a, const std::string &b, const std::string &options = "--target-fps 60")
{
	const std::string out = temp("c.json");
	Ran r = run("compare " + a + " " + b + " " + options + " --json " + out);
	// The ASSERT macros return without a value and cannot be used in a function that returns one,
	// so failures here are recorded and the function goes on.
	EXPECT_EQ(r.status, 0) << r.err;
	Compared c;
	c.text = r.out;
	// With exceptions turned off, text that does not parse gives a discarded value instead of
	// throwing, and the check below prints the text.
	c.j = json::parse(slurp(out), nullptr, false);
	EXPECT_FALSE(c.j.is_discarded()) << slurp(out);
	return c;
}

std::string verdict(const json &j, const std::string &figure)
{
	for (const json &f : j["frame_times"])
		if (f["figure"] == figure)
			return f["verdict"];
	// This text equals no verdict, so the caller's comparison fails and shows which figure was
	// absent.
	return "no figure " + figure;
}

// Finds the entry of `list` whose member `key` equals `name` and returns its direction: 1 for more
// in B than in A, -1 for less, 0 for no change. The 99 after a failed search lies outside these.
int change(const json &list, const std::string &key, const std::string &name)
{
	for (const json &x : list)
		if (x[key] == name)
			return x["change"];
	ADD_FAILURE() << "no " << key << " " << name;
	return 99;
}

// `list` is the member of the comparison to search, such as "related". An absent thread is
// recorded as a failure, since the empty result alone would look like a thread that did not move.
std::vector<std::string> moved(const json &j, const std::string &list, const std::string &thread)
{
	for (const json &t : j[list])
		if (t["name"] == thread)
			return t["moved"];
	ADD_FAILURE() << "no thread " << thread << " in " << list;
	return {};
}

TEST(Compare, KnownDifferencesGiveTheirVerdicts)
{
	const std::string base = write_file("base.trace", trace_of(Game{}));
	// The helper's work goes from 4 to 10 ms, so each frame grows by 6 ms and its render thread
	// sleeps that much longer.
	Game slow_helper;
	slow_helper.helper_us = 10000;
	Game preempted;
	preempted.preempt_us = 9000;
	const std::string helper = write_file("helper.trace", trace_of(slow_helper));
	const std::string hogged = write_file("hogged.trace", trace_of(preempted));

	{
		SCOPED_TRACE("a helper thread slowed by 6 ms a frame");
		const Compared c = compare(base, helper);
		// low_1_fps is a rate and falls when frames get longer; the verdict already takes that
		// into account, so one word fits all three figures.
		for (const char *f : {"p50_ns", "p95_ns", "low_1_fps"})
			EXPECT_EQ(verdict(c.j, f), "worse") << f << "\n" << c.text;
		// The long frames go from at most 23.87 ms to at least 28.07 ms, while the others stay
		// below 20 ms.
		EXPECT_EQ(verdict(c.j, "over_budget_share"), "worse") << "the spikes cross the budget now\n" << c.text;
		EXPECT_EQ(verdict(c.j, "p99_9_ns"), "too_few_frames") << "459 frames: p99.9 needs 4000";
		EXPECT_EQ(verdict(c.j, "max_ns"), "not_tested");
		const std::vector<std::string> m = moved(c.j, "related", "worker");
		// The helper runs about 4.3 of 12.97 ms in the middle frame of A, a third, and about 10.3
		// of 18.97 ms in B, more than half.
		EXPECT_NE(std::find(m.begin(), m.end(), "util up"), m.end()) << c.text;
		EXPECT_EQ(change(c.j["causes"], "cause", "game_threads"), 1) << c.text;
		EXPECT_EQ(change(c.j["causes"], "cause", "render_running"), -1);
		EXPECT_EQ(change(c.j["render_states"], "state", "sleeping"), 1);
		// The render thread works as long as before; what falls is its share of the frame, from
		// about 66 to about 45 percent.
		EXPECT_EQ(change(c.j["render_states"], "state", "running"), -1);
		EXPECT_NE(c.text.find("  p50         12.970 ms     18.970 ms     +6.000 ms    worse (+6.000 to +6.000 ms)\n"),
			  std::string::npos)
			<< c.text;
	}
	{
		SCOPED_TRACE("the render thread preempted for 9 ms a frame by another process");
		const Compared c = compare(base, hogged);
		for (const char *f : {"p50_ns", "p95_ns", "low_1_fps", "over_budget_share"})
			EXPECT_EQ(verdict(c.j, f), "worse") << f << "\n" << c.text;
		// While the other process holds the CPU, the render thread is ready to run but does not
		// sleep, so the lost time shows as runnable.
		EXPECT_EQ(change(c.j["render_states"], "state", "runnable"), 1) << c.text;
		EXPECT_EQ(change(c.j["causes"], "cause", "render_runnable"), 1);
		EXPECT_EQ(change(c.j["causes"], "cause", "render_running"), -1);
		// CPU 0 is busy for about 17.6 of 21.97 ms in the middle frame, against 8.6 of 12.97 ms
		// before.
		EXPECT_EQ(c.j["cpus"][0]["change"], 1) << "the hog's time is CPU 0's load";
		// The helper woke the render thread in every frame, as before
		// (its util, a share of a longer window, is lower).
		EXPECT_EQ(moved(c.j, "related", "worker"), std::vector<std::string>{"util down"});
	}
	{
		SCOPED_TRACE("B against A is the mirror of A against B");
		const Compared c = compare(helper, base);
		EXPECT_EQ(verdict(c.j, "p50_ns"), "better");
		EXPECT_EQ(change(c.j["causes"], "cause", "game_threads"), -1);
	}
}

TEST(Compare, ARunAgainstItselfIsNoChangeOnEveryLine)
{
	const std::string base = write_file("base.trace", trace_of(Game{}));
	const Compared c = compare(base, base);
	for (const json &f : c.j["frame_times"])
		EXPECT_EQ(f["verdict"], "no_change") << f.dump();
	for (const char *list : {"render_states", "causes", "cpus"})
		for (const json &x : c.j[list])
			EXPECT_EQ(x["change"], 0) << list << " " << x.dump();
	for (const char *list : {"related", "heavy"})
		for (const json &t : c.j[list]) {
			// An empty array is required; a null or absent member would not equal it.
			EXPECT_EQ(t["moved"], json::array()) << t.dump();
			EXPECT_EQ(t["a"]["rank"], t["b"]["rank"]) << t.dump();
		}
	EXPECT_NE(c.text.find("verdict     B against A: no change beyond noise in the frame times\n"), std::string::npos) << c.text;
	// The bootstrap is seeded: the same runs, the same bytes.
	EXPECT_EQ(compare(base, base).text, c.text);
}

// A trace and the JSON Lines of its replay are one run to a comparison,
// whichever side each is on.
TEST(Compare, ATraceAndItsJsonLinesCompareAlike)
{
	Game slow_helper;
	// 3 ms more work for the helper makes the two runs differ, so that agreement between the forms
	// is not just agreement on no change.
	slow_helper.helper_us = 7000;
	const std::string a = write_file("a.trace", trace_of(Game{})), b = write_file("b.trace.gz", tavrik::fixtures::gzip(trace_of(slow_helper)));
	const std::string aj = temp("a.jsonl"), bj = temp("b.jsonl");
	ASSERT_EQ(run("replay " + a + " -q --json " + aj).status, 0);
	// -k keeps the plain file, which the mixed comparison reads, beside the .gz that the other one
	// reads; -f replaces a .gz that is already there.
	ASSERT_EQ(run("replay " + b + " -q --json " + bj + " && gzip -kf " + bj).status, 0);
	json traces = compare(a, b).j, lines = compare(aj, bj + ".gz").j, mixed = compare(a, bj).j;
	for (json *j : {&traces, &lines, &mixed}) {
		// erase() by key throws on a value that is not an object, so this check is fatal.
		ASSERT_TRUE(j->is_object());
		// Only the outermost "a" and "b" are dropped, which may differ between the forms; the
		// members of the same names inside the threads' entries still have to match.
		j->erase("a");
		j->erase("b");
	}
	// The library keeps an object's keys sorted, so equal content gives equal text. The indent
	// puts each value on its own line, where a difference is easy to find.
	EXPECT_EQ(lines.dump(1), traces.dump(1));
	EXPECT_EQ(mixed.dump(1), traces.dump(1));
}

TEST(Compare, ExitStatusAndOutputs)
{
	const std::string base = write_file("base.trace", trace_of(Game{}));
	Game slow;
	slow.helper_us = 9000;
	const std::string other = write_file("other.trace", trace_of(slow));
	const std::string html = temp("c.html");
	Ran r = run("compare " + base + " " + other + " --html " + html);
	EXPECT_EQ(r.status, 0) << "a worse verdict is an answer: " << r.err;
	EXPECT_NE(r.out.find("worse: p50"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("reports written: " + html + " (HTML)"), std::string::npos) << r.out;
	EXPECT_NE(slurp(html).find("<script type=\"application/json\" id=\"data\">"), std::string::npos);

	// Runs without a frame in the figures have no verdict, and say so.
	const std::string tiny = write_file("tiny.trace", "# entries-in-buffer/entries-written: 2/2   #P:1\n"
							   "r-11 (10) [000] .... 1.000000: swap: (0x1)\n"
							   "r-11 (10) [000] .... 1.016000: swap: (0x1)\n");
	// Two swaps make a single frame, and as the first frame is left out of the figures, none
	// remains.
	const Compared none = compare(tiny, tiny);
	for (const json &f : none.j["frame_times"])
		EXPECT_EQ(f["verdict"], "too_few_frames") << f.dump();
	EXPECT_NE(none.text.find("B against A: no verdict on the frame times"), std::string::npos) << none.text;
	EXPECT_NE(none.text.find("no figures: a run has no frame after the first"), std::string::npos) << none.text;

	// The header is accepted, and the second line fails: it starts at frame 2 and has neither time
	// nor window. Only the line's number is checked here, the wording in the test of the reader
	// below.
	const std::string bad = write_file("bad.jsonl", "{\"type\":\"replay\",\"render_tid\":1,\"cpus\":1}\n{\"frame\":2}\n");
	r = run("compare " + base + " " + bad);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("bad.jsonl: line 2: "), std::string::npos) << r.err;
	EXPECT_EQ(r.out, "") << "no comparison of a run read in part";

	// The blank at the end of the second entry marks it for the loop, which appends the path of
	// one run to it. The last entry asks for standard input twice, which cannot supply two runs.
	for (const char *args : {"compare", "compare " /* one run */, "compare - -"}) {
		r = run(std::string(args) + (std::string(args) == "compare " ? base : ""));
		EXPECT_EQ(r.status, 2) << args;
		EXPECT_NE(r.err.find("try 'tavrik compare --help'"), std::string::npos) << r.err;
	}
	// This is valid JSON of another kind, so it has to be refused for its content and not for its
	// syntax.
	const std::string other_json = write_file("events.json", "{\"traceEvents\":[]}\n");
	r = run("compare " + base + " " + other_json);
	EXPECT_EQ(r.status, 1);
	EXPECT_NE(r.err.find("events.json: line 1: not the header of a replay's JSON Lines"), std::string::npos) << r.err;

	r = run("compare " + base + " " + other + " --json " + base);
	EXPECT_EQ(r.status, 1) << "an output over an input";
	EXPECT_NE(r.err.find("refused, so that the input is not replaced"), std::string::npos) << r.err;
}

// What a replay never writes is refused, with its line, and nothing of
// the run is compared.
TEST(CompareLines, RefusesWhatAReplayNeverWrites)
{
	const std::string head = "{\"type\":\"replay\",\"render_tid\":101,\"tgid\":100,\"init_ret\":0,\"init_attempts\":1,"
				 "\"init_ts_ns\":1000,\"threads\":2,\"cpus\":2,\"complete\":true,\"dropped_events\":0,"
				 "\"lost_events\":0,\"losses\":[]}\n";
	// `rest` is spliced in before the closing brace and must start with a comma. frame(2) gives
	// frame 2 at 2000000 ns with a window of 1 ms, so consecutive numbers also make consecutive
	// windows.
	auto frame = [](int n, const std::string &rest = "") {
		return "{\"frame\":" + std::to_string(n) + ",\"ts_ns\":" + std::to_string(1000000 * n) +
		       ",\"window_ns\":1000000,\"lost\":false" + rest + "}\n";
	};
	const std::string row = R"(,"render_rt":{"ret":0,"related_thread_nr":1,"rows":[{"slot":0,"pid":101,"comm":"render","util":3,"woken_count":0}]})";
	// Each refused text departs from a valid one in one respect, just past a limit where there is
	// one: slot 21 where 20 is the highest, nine CPU loads where 8 fit, a name of 16 bytes where
	// 15 fit.
	struct Case {
		const char *what;
		std::string text;
		const char *error; // "" for none
	} cases[] = {
		{"a replay's lines", head + frame(1, row) + frame(2, row), ""},
		{"the last line without its newline", head + frame(1) + frame(2).substr(0, frame(2).size() - 1), ""},
		{"empty", "", "empty"},
		{"no header", frame(1), "line 1: not the header"},
		{"a header of another kind", "{\"type\":\"other\"}\n", "line 1: the header's \"type\" is not \"replay\""},
		{"not JSON", head + "frame 1\n", "line 2: not JSON: "},
		{"a blank line", head + "\n" + frame(1), "line 2: not JSON"},
		{"cut in a line", head + frame(1) + frame(2).substr(0, 20), "line 3: not JSON"},
		{"frames out of order", head + frame(1) + frame(3), "line 3: frame 3 where frame 2 was due"},
		{"a frame without its window", head + "{\"frame\":1,\"ts_ns\":5}\n", "line 2: a frame needs"},
		{"a window as a string", head + "{\"frame\":1,\"ts_ns\":5,\"window_ns\":\"1\"}\n", "\"window_ns\" is not a whole number"},
		{"a negative util",
		 head + frame(1, R"(,"render_rt":{"rows":[{"slot":0,"pid":101,"comm":"r","util":-1}]})"),
		 "\"render_rt/rows/*/util\" is not a whole number"},
		{"a slot beyond the tree", head + frame(1, R"(,"render_rt":{"rows":[{"slot":21}]})"), "\"render_rt/rows/*/slot\" is not a whole number from 0 to 20"},
		{"more rows than slots", head + frame(1, ",\"render_ht\":{\"rows\":[" + std::string(21 * 3, ' ') + [] {
			 // Builds 22 empty rows, one more than there are slots; the blanks put before them are
			 // plain JSON white space.
			 std::string s;
			 for (int i = 0; i < 22; i++)
				 s += std::string(i ? "," : "") + "{}";
			 return s;
		 }() + "]}"),
		 "more GET_RENDER_HT rows than its 21 slots"},
		{"a name longer than a thread's", head + frame(1, R"(,"render_rt":{"rows":[{"comm":"sixteen-bytes-xx"}]})"), "is not a thread name"},
		{"nine CPU loads", head + frame(1, R"(,"frame_info":{"cpu_util":[0,0,0,0,0,0,0,0,0]})"), "more CPU loads than GET_FRAME_INFO's 8"},
		{"an unknown state", head + frame(1, R"(,"critical_path":[{"state":"dozing"}])"), "is not a thread state"},
		{"nested deeper than a replay writes", head + frame(1, R"(,"x":[[[[[[1]]]]]])"), "nested deeper"},
		{"a second header", head + head, "line 2: a second header"},
		{"the render thread's states first, or none", head + frame(1, R"(,"states":[{"pid":7}])"), "not the render thread's"},
		{"CPUs beyond the model", "{\"type\":\"replay\",\"cpus\":100000}\n", "\"cpus\" is not a whole number from 1"},
		// A list's element that is a list, its values then read as the element's
		// own (found by the JSON Lines fuzzer).
		{"a loss that is a list", "{\"type\":\"replay\",\"losses\":[[\"cpu\",1]]}\n", "\"losses/*\" is not an object"},
		{"a row that is a list", head + frame(1, R"(,"render_rt":{"rows":[["util",3]]})"), "\"render_rt/rows/*\" is not an object"},
		{"a path segment that is a list", head + frame(1, R"(,"critical_path":[[1]])"), "\"critical_path/*\" is not an object"},
	};
	for (const Case &c : cases) {
		// The reader is called directly on text in memory, without the tool. Input, results and
		// message are made anew for each row, so nothing read from one row can satisfy the next.
		tavrik::io::Input in;
		in.open_memory(c.text, "x.jsonl");
		tavrik::replay::Info info;
		tavrik::replay::FrameList frames;
		std::string err;
		const bool ok = tavrik::compare::read_json_lines(in, info, frames, err);
		// An empty expected error marks a text that must be accepted. Both such rows hold frames 1
		// and 2, hence the fixed count of two.
		if (!*c.error) {
			EXPECT_TRUE(ok) << c.what << ": " << err;
			EXPECT_EQ(frames.frames.size(), 2u) << c.what;
			continue;
		}
		EXPECT_FALSE(ok) << c.what;
		// The fragment mostly carries the line number or the path of the member at fault, so a
		// refusal for a different reason does not pass.
		EXPECT_NE(err.find(c.error), std::string::npos) << c.what << ": " << err;
	}
}

} // namespace
