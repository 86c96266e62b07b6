// SPDX-License-Identifier: GPL-2.0
//
// The explanation of each frame (replay/explain.h): each state rule and the
// critical path on a small trace of its own, with the exact JSON; the
// states' sums and the path's tiling on every committed trace and fixture;
// a window beyond the history kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/tools/fixtures.h"
#include "tools/tavrik/replay/explain.h"
#include "tools/tavrik/replay/model.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/replay/tasks.h"
#include "tools/tavrik/trace/event_table.h"
#include "tools/tavrik/trace/text/reader.h"
#include "tools/tavrik/trace/time_order.h"

namespace tavrik::replay {
namespace {

// Four CPUs; the render thread 101 of process 100 marks frames with a
// "swap" event, at 10.000 s (tracking starts) and 10.010 s (frame 1).
const std::string kHeader = "# tracer: nop\n# entries-in-buffer/entries-written: 20/20   #P:4\n";

struct Case {
	// Names the rule in words and is printed with a failure, so it should say why the expected
	// path looks as it does, not only what happens.
	const char *what;
	// Holds event lines only and exactly two "swap" markers of the render thread. Lines of
	// different CPUs need not be in time order: the D case has CPU 1's switch at 10.007500 before
	// CPU 0's at 10.007200 and still expects 200000 ns runnable (10.007000 to 10.007200).
	std::string trace; // after kHeader
	// Starts at the key itself, without the comma before it, and stops short of the line's closing
	// brace, because that is the piece explained() cuts out.
	std::string want;  // frame 1's JSON from "states" to its end
};

// The explanation of frame 1, as its JSON line has it.
std::string explained(const std::string &trace)
{
	fixtures::Replayed r = fixtures::replay(kHeader + trace);
	// Failures come back as text in place of the JSON. No expected string looks like that, so the
	// comparison fails and prints the reason, and this helper needs no gtest assertion, whose
	// fatal kind cannot be used in a function that returns a value.
	if (!r.ok)
		return "replay failed: " + r.err;
	std::vector<std::string> lines = fixtures::lines_of(r.json);
	// The first line is not a frame's, hence the minus one in the message. Two markers make one
	// frame: the first only opens the window, the second closes it. A case with a third marker
	// would end here with "frames: 2" instead of having its first frame compared.
	if (lines.size() != 2)
		return "frames: " + std::to_string(lines.size() - 1);
	const size_t at = lines[1].find(",\"states\":");
	// The +1 steps over the comma that the search matched, and the length leaves out the last
	// character, the closing brace. In a line of 50 characters with the match at 20, substr(21,
	// 28) takes characters 21 to 48 and drops number 49.
	return at == std::string::npos ? "no explanation: " + lines[1] : lines[1].substr(at + 1, lines[1].size() - at - 2);
}

// c wakes b, b wakes a, a wakes the render thread, each on a CPU of its own.
const char kChain[] =
	"<idle>-0 (-------) [000] d..2. 9.999000: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
	"<idle>-0 (-------) [001] d..2. 9.999500: sched_switch: prev_comm=swapper/1 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=c next_pid=104 next_prio=120\n"
	"render-101 (  100) [000] ..... 10.000000: swap: (0x1)\n"
	"render-101 (  100) [000] d..2. 10.001000: sched_switch: prev_comm=render prev_pid=101 prev_prio=120 prev_state=S ==> next_comm=swapper/0 next_pid=0 next_prio=120\n"
	"c-104 (  100) [001] d..2. 10.002000: sched_waking: comm=b pid=103 prio=120 target_cpu=002\n"
	"<idle>-0 (-------) [002] d..2. 10.002100: sched_switch: prev_comm=swapper/2 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=b next_pid=103 next_prio=120\n"
	"c-104 (  100) [001] d..2. 10.003000: sched_switch: prev_comm=c prev_pid=104 prev_prio=120 prev_state=S ==> next_comm=swapper/1 next_pid=0 next_prio=120\n"
	"b-103 (  100) [002] d..2. 10.004000: sched_waking: comm=a pid=102 prio=120 target_cpu=003\n"
	"<idle>-0 (-------) [003] d..2. 10.004100: sched_switch: prev_comm=swapper/3 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=a next_pid=102 next_prio=120\n"
	"b-103 (  100) [002] d..2. 10.005000: sched_switch: prev_comm=b prev_pid=103 prev_prio=120 prev_state=S ==> next_comm=swapper/2 next_pid=0 next_prio=120\n"
	"a-102 (  100) [003] d..2. 10.006000: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n"
	"<idle>-0 (-------) [000] d..2. 10.006100: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
	"a-102 (  100) [003] d..2. 10.007000: sched_switch: prev_comm=a prev_pid=102 prev_prio=120 prev_state=S ==> next_comm=swapper/3 next_pid=0 next_prio=120\n"
	"render-101 (  100) [000] ..... 10.010000: swap: (0x1)\n";

// The expected figures can be worked out by hand from the timestamps. In the first case the window
// is 10.000 to 10.010 s; the render thread runs until 10.002 and again from 10.005, so it ran
// 2000000 + 5000000 = 7000000 ns and was runnable for the 3000000 ns between. The states and the
// path answer different questions and need not list the same threads: in the chain case c/104 is
// on the path but has no entry under "states", while kworkers and Xorg appear on a path or behind
// a runnable thread only.
TEST(Explain, EachStateRuleAndThePath)
{
	// Read a path from its end. At a wake-up by a thread it passes to the waker and stays there,
	// so what the woken thread did earlier is left out. In the Xorg case the render thread ran 1.0
	// + 5.5 = 6.5 ms by its states, but the path holds 5.5 ms of it, 0.5 ms runnable and 4.0 ms of
	// Xorg. The cause is drawn from the path, so it says 5.5 ms too. In these cases the larger
	// share comes first, and 0.2 ms (2%) runnable goes unmentioned where 0.5 ms (5%) is named.
	const Case cases[] = {
		{"a render thread preempted (R+) by a kworker on its CPU: runnable behind it, and the path stays on it",
		 "<idle>-0 (-------) [000] d..2. 9.999000: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.000000: swap: (0x1)\n"
		 "render-101 (  100) [000] d..2. 10.002000: sched_switch: prev_comm=render prev_pid=101 prev_prio=120 prev_state=R+ ==> next_comm=kworker/0:1 next_pid=50 next_prio=120\n"
		 "kworker/0:1-50 (   50) [000] d..2. 10.005000: sched_switch: prev_comm=kworker/0:1 prev_pid=50 prev_prio=120 prev_state=S ==> next_comm=render next_pid=101 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.010000: swap: (0x1)\n",
		 R"j("states":[)j"
		 R"j({"pid":101,"comm":"render","running_ns":7000000,"runnable_ns":3000000,"blocked_ns":0,"sleeping_ns":0,"unknown_ns":0,"runnable_behind":[)j"
		 R"j({"pid":50,"comm":"kworker/0:1","ns":3000000}]})j"
		 R"j(],"critical_path":[)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":10000000000,"dur_ns":2000000,"cpu":0,"woken":null},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"runnable","start_ns":10002000000,"dur_ns":3000000,"cpu":0,"woken":null},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":10005000000,"dur_ns":5000000,"cpu":0,"woken":null}])j"
		 R"j(,"cause":"render thread ran 7.0 ms (70%), runnable 3.0 ms (30%) on CPU 0 behind kworker/0:1/50","explanation_complete":true)j"},
		{"a waking's target_cpu is the CPU it last ran on (1, where a hog runs now): it waited on CPU 0, where it ran next, behind the kworker there",
		 "<idle>-0 (-------) [001] d..2. 9.999000: sched_switch: prev_comm=swapper/1 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "<idle>-0 (-------) [000] d..2. 9.999100: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=kworker/0:1 next_pid=50 next_prio=120\n"
		 "<idle>-0 (-------) [002] d..2. 9.999500: sched_switch: prev_comm=swapper/2 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=waker next_pid=102 next_prio=120\n"
		 "render-101 (  100) [001] ..... 10.000000: swap: (0x1)\n"
		 "render-101 (  100) [001] d..2. 10.001000: sched_switch: prev_comm=render prev_pid=101 prev_prio=120 prev_state=S ==> next_comm=cpu-hog next_pid=400 next_prio=120\n"
		 "waker-102 (  100) [002] d..2. 10.004000: sched_waking: comm=render pid=101 prio=120 target_cpu=001\n"
		 "kworker/0:1-50 (   50) [000] d..2. 10.006000: sched_switch: prev_comm=kworker/0:1 prev_pid=50 prev_prio=120 prev_state=S ==> next_comm=render next_pid=101 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.010000: swap: (0x1)\n",
		 R"j("states":[)j"
		 R"j({"pid":101,"comm":"render","running_ns":5000000,"runnable_ns":2000000,"blocked_ns":0,"sleeping_ns":3000000,"unknown_ns":0,"runnable_behind":[)j"
		 R"j({"pid":50,"comm":"kworker/0:1","ns":2000000}]},)j"
		 R"j({"pid":102,"comm":"waker","running_ns":10000000,"runnable_ns":0,"blocked_ns":0,"sleeping_ns":0,"unknown_ns":0,"runnable_behind":[]})j"
		 R"j(],"critical_path":[)j"
		 R"j({"pid":102,"comm":"waker","tgid":100,"state":"running","start_ns":10000000000,"dur_ns":4000000,"cpu":2,"woken":null},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"runnable","start_ns":10004000000,"dur_ns":2000000,"cpu":0,"woken":{"by":"thread","cpu":2,"from":"sleeping"}},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":10006000000,"dur_ns":4000000,"cpu":0,"woken":null}])j"
		 R"j(,"cause":"render thread ran 4.0 ms (40%), runnable 2.0 ms (20%) on CPU 0 behind kworker/0:1/50; waited 4.0 ms (40%) on waker/102 (ran 4.0 ms (40%))","explanation_complete":true)j"},
		{"woken by a thread of another process (an X server): the path goes to it at the wake-up",
		 "<idle>-0 (-------) [000] d..2. 9.999000: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "<idle>-0 (-------) [001] d..2. 9.999500: sched_switch: prev_comm=swapper/1 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=Xorg next_pid=200 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.000000: swap: (0x1)\n"
		 "render-101 (  100) [000] d..2. 10.001000: sched_switch: prev_comm=render prev_pid=101 prev_prio=120 prev_state=S ==> next_comm=swapper/0 next_pid=0 next_prio=120\n"
		 "Xorg-200 (  200) [001] d..2. 10.004000: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n"
		 "<idle>-0 (-------) [000] d..2. 10.004500: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.010000: swap: (0x1)\n",
		 R"j("states":[)j"
		 R"j({"pid":101,"comm":"render","running_ns":6500000,"runnable_ns":500000,"blocked_ns":0,"sleeping_ns":3000000,"unknown_ns":0,"runnable_behind":[)j"
		 R"j({"pid":0,"comm":"\u003cidle>","ns":500000}]})j"
		 R"j(],"critical_path":[)j"
		 R"j({"pid":200,"comm":"Xorg","tgid":200,"state":"running","start_ns":10000000000,"dur_ns":4000000,"cpu":1,"woken":null},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"runnable","start_ns":10004000000,"dur_ns":500000,"cpu":0,"woken":{"by":"thread","cpu":1,"from":"sleeping"}},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":10004500000,"dur_ns":5500000,"cpu":0,"woken":null}])j"
		 R"j(,"cause":"render thread ran 5.5 ms (55%), runnable 0.5 ms (5%) on CPU 0 while it was idle; waited 4.0 ms (40%) on Xorg/200 of process 200 (ran 4.0 ms (40%))","explanation_complete":true)j"},
		{"blocked in D until a kworker of another process woke it: blocked, not sleeping, and the path goes through the kworker",
		 "<idle>-0 (-------) [000] d..2. 9.999000: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "<idle>-0 (-------) [001] d..2. 9.999500: sched_switch: prev_comm=swapper/1 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=kworker/u8:2 next_pid=60 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.000000: swap: (0x1)\n"
		 "render-101 (  100) [000] d..2. 10.001000: sched_switch: prev_comm=render prev_pid=101 prev_prio=120 prev_state=D ==> next_comm=swapper/0 next_pid=0 next_prio=120\n"
		 "kworker/u8:2-60 (   60) [001] d..2. 10.007000: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n"
		 "kworker/u8:2-60 (   60) [001] d..2. 10.007500: sched_switch: prev_comm=kworker/u8:2 prev_pid=60 prev_prio=120 prev_state=I ==> next_comm=swapper/1 next_pid=0 next_prio=120\n"
		 "<idle>-0 (-------) [000] d..2. 10.007200: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.010000: swap: (0x1)\n",
		 R"j("states":[)j"
		 R"j({"pid":101,"comm":"render","running_ns":3800000,"runnable_ns":200000,"blocked_ns":6000000,"sleeping_ns":0,"unknown_ns":0,"runnable_behind":[)j"
		 R"j({"pid":0,"comm":"\u003cidle>","ns":200000}]})j"
		 R"j(],"critical_path":[)j"
		 R"j({"pid":60,"comm":"kworker/u8:2","tgid":60,"state":"running","start_ns":10000000000,"dur_ns":7000000,"cpu":1,"woken":null},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"runnable","start_ns":10007000000,"dur_ns":200000,"cpu":0,"woken":{"by":"thread","cpu":1,"from":"blocked"}},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":10007200000,"dur_ns":2800000,"cpu":0,"woken":null}])j"
		 R"j(,"cause":"blocked (D), waited 7.0 ms (70%) on kworker/u8:2/60 of process 60 (ran 7.0 ms (70%)); render thread ran 2.8 ms (28%)","explanation_complete":true)j"},
		{"a thread born in the window (task_newtask, sched_wakeup_new) wakes the render thread: unknown until its wake-up, and the path goes on back through it to its creator",
		 "<idle>-0 (-------) [000] d..2. 9.999000: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.000000: swap: (0x1)\n"
		 "render-101 (  100) [000] ..... 10.001000: task_newtask: pid=102 comm=render clone_flags=3d0f00 oom_score_adj=0\n"
		 "render-101 (  100) [000] d..2. 10.001100: sched_wakeup_new: comm=render pid=102 prio=120 target_cpu=001\n"
		 "<idle>-0 (-------) [001] d..2. 10.002000: sched_switch: prev_comm=swapper/1 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=102 next_prio=120\n"
		 "render-102 (  100) [001] ..... 10.002100: task_rename: pid=102 oldcomm=render newcomm=helper oom_score_adj=0\n"
		 "render-101 (  100) [000] d..2. 10.003000: sched_switch: prev_comm=render prev_pid=101 prev_prio=120 prev_state=S ==> next_comm=swapper/0 next_pid=0 next_prio=120\n"
		 "helper-102 (  100) [001] d..2. 10.006000: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n"
		 "<idle>-0 (-------) [000] d..2. 10.006200: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "helper-102 (  100) [001] d..2. 10.007000: sched_switch: prev_comm=helper prev_pid=102 prev_prio=120 prev_state=S ==> next_comm=swapper/1 next_pid=0 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.010000: swap: (0x1)\n",
		 R"j("states":[)j"
		 R"j({"pid":101,"comm":"render","running_ns":6800000,"runnable_ns":200000,"blocked_ns":0,"sleeping_ns":3000000,"unknown_ns":0,"runnable_behind":[)j"
		 R"j({"pid":0,"comm":"\u003cidle>","ns":200000}]},)j"
		 R"j({"pid":102,"comm":"helper","running_ns":5000000,"runnable_ns":900000,"blocked_ns":0,"sleeping_ns":3000000,"unknown_ns":1100000,"runnable_behind":[]})j"
		 R"j(],"critical_path":[)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":10000000000,"dur_ns":1100000,"cpu":0,"woken":null},)j"
		 R"j({"pid":102,"comm":"helper","tgid":100,"state":"runnable","start_ns":10001100000,"dur_ns":900000,"cpu":1,"woken":{"by":"thread","cpu":0,"from":"unknown"}},)j"
		 R"j({"pid":102,"comm":"helper","tgid":100,"state":"running","start_ns":10002000000,"dur_ns":4000000,"cpu":1,"woken":null},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"runnable","start_ns":10006000000,"dur_ns":200000,"cpu":0,"woken":{"by":"thread","cpu":1,"from":"sleeping"}},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":10006200000,"dur_ns":3800000,"cpu":0,"woken":null}])j"
		 R"j(,"cause":"render thread ran 4.9 ms (49%); waited 4.9 ms (49%) on helper/102 (ran 4.0 ms (40%), runnable 0.9 ms (9%) on CPU 1)","explanation_complete":true)j"},
		{"a waker chain of three: c wakes b, b wakes a, a wakes the render thread; the path runs back through all three",
		 kChain,
		 R"j("states":[)j"
		 R"j({"pid":101,"comm":"render","running_ns":4900000,"runnable_ns":100000,"blocked_ns":0,"sleeping_ns":5000000,"unknown_ns":0,"runnable_behind":[)j"
		 R"j({"pid":0,"comm":"\u003cidle>","ns":100000}]},)j"
		 R"j({"pid":102,"comm":"a","running_ns":2900000,"runnable_ns":100000,"blocked_ns":0,"sleeping_ns":3000000,"unknown_ns":4000000,"runnable_behind":[]},)j"
		 R"j({"pid":103,"comm":"b","running_ns":2900000,"runnable_ns":100000,"blocked_ns":0,"sleeping_ns":5000000,"unknown_ns":2000000,"runnable_behind":[]})j"
		 R"j(],"critical_path":[)j"
		 R"j({"pid":104,"comm":"c","tgid":100,"state":"running","start_ns":10000000000,"dur_ns":2000000,"cpu":1,"woken":null},)j"
		 R"j({"pid":103,"comm":"b","tgid":100,"state":"runnable","start_ns":10002000000,"dur_ns":100000,"cpu":2,"woken":{"by":"thread","cpu":1,"from":"unknown"}},)j"
		 R"j({"pid":103,"comm":"b","tgid":100,"state":"running","start_ns":10002100000,"dur_ns":1900000,"cpu":2,"woken":null},)j"
		 R"j({"pid":102,"comm":"a","tgid":100,"state":"runnable","start_ns":10004000000,"dur_ns":100000,"cpu":3,"woken":{"by":"thread","cpu":2,"from":"unknown"}},)j"
		 R"j({"pid":102,"comm":"a","tgid":100,"state":"running","start_ns":10004100000,"dur_ns":1900000,"cpu":3,"woken":null},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"runnable","start_ns":10006000000,"dur_ns":100000,"cpu":0,"woken":{"by":"thread","cpu":3,"from":"sleeping"}},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":10006100000,"dur_ns":3900000,"cpu":0,"woken":null}])j"
		 R"j(,"cause":"waited 6.0 ms (60%) on 3 threads, the longest 2.0 ms (20%) on c/104 (ran 2.0 ms (20%)); render thread ran 3.9 ms (39%)","explanation_complete":true)j"},
		{"woken from a hard interrupt on CPU 3: the task it interrupted is not on the path, the render thread's own sleep is",
		 "<idle>-0 (-------) [000] d..2. 9.999000: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "<idle>-0 (-------) [003] d..2. 9.999500: sched_switch: prev_comm=swapper/3 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=other next_pid=300 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.000000: swap: (0x1)\n"
		 "render-101 (  100) [000] d..2. 10.001000: sched_switch: prev_comm=render prev_pid=101 prev_prio=120 prev_state=S ==> next_comm=swapper/0 next_pid=0 next_prio=120\n"
		 "other-300 (  300) [003] d.h2. 10.005000: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n"
		 "<idle>-0 (-------) [000] d..2. 10.005200: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.010000: swap: (0x1)\n",
		 R"j("states":[)j"
		 R"j({"pid":101,"comm":"render","running_ns":5800000,"runnable_ns":200000,"blocked_ns":0,"sleeping_ns":4000000,"unknown_ns":0,"runnable_behind":[)j"
		 R"j({"pid":0,"comm":"\u003cidle>","ns":200000}]})j"
		 R"j(],"critical_path":[)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":10000000000,"dur_ns":1000000,"cpu":0,"woken":null},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"sleeping","start_ns":10001000000,"dur_ns":4000000,"cpu":null,"woken":null},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"runnable","start_ns":10005000000,"dur_ns":200000,"cpu":0,"woken":{"by":"interrupt","cpu":3,"from":"sleeping"}},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":10005200000,"dur_ns":4800000,"cpu":0,"woken":null}])j"
		 R"j(,"cause":"render thread ran 5.8 ms (58%), slept 4.0 ms (40%) until woken from an interrupt on CPU 3","explanation_complete":true)j"},
		{"a sched_waking stamped while the render thread still runs, just before its switch off with S: runnable from that switch off, not asleep",
		 "<idle>-0 (-------) [000] d..2. 9.999000: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "<idle>-0 (-------) [001] d..2. 9.999500: sched_switch: prev_comm=swapper/1 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=waker next_pid=102 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.000000: swap: (0x1)\n"
		 "waker-102 (  100) [001] d..2. 10.003000: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n"
		 "render-101 (  100) [000] d..2. 10.003001: sched_switch: prev_comm=render prev_pid=101 prev_prio=120 prev_state=S ==> next_comm=swapper/0 next_pid=0 next_prio=120\n"
		 "<idle>-0 (-------) [000] d..2. 10.004000: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.010000: swap: (0x1)\n",
		 R"j("states":[)j"
		 R"j({"pid":101,"comm":"render","running_ns":9001000,"runnable_ns":999000,"blocked_ns":0,"sleeping_ns":0,"unknown_ns":0,"runnable_behind":[)j"
		 R"j({"pid":0,"comm":"\u003cidle>","ns":999000}]},)j"
		 R"j({"pid":102,"comm":"waker","running_ns":10000000,"runnable_ns":0,"blocked_ns":0,"sleeping_ns":0,"unknown_ns":0,"runnable_behind":[]})j"
		 R"j(],"critical_path":[)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":10000000000,"dur_ns":3001000,"cpu":0,"woken":null},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"runnable","start_ns":10003001000,"dur_ns":999000,"cpu":0,"woken":null},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":10004000000,"dur_ns":6000000,"cpu":0,"woken":null}])j"
		 R"j(,"cause":"render thread ran 9.0 ms (90%), runnable 1.0 ms (10%) on CPU 0 while it was idle","explanation_complete":true)j"},
		{"a waking that found it running, after which it ran on (an event of its own) and then slept: that sleep is its own",
		 "<idle>-0 (-------) [000] d..2. 9.999000: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "<idle>-0 (-------) [001] d..2. 9.999500: sched_switch: prev_comm=swapper/1 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=waker next_pid=102 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.000000: swap: (0x1)\n"
		 "waker-102 (  100) [001] d..2. 10.002000: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n"
		 "render-101 (  100) [000] ..... 10.002500: tracing_mark_write: B|100|work\n"
		 "render-101 (  100) [000] d..2. 10.003000: sched_switch: prev_comm=render prev_pid=101 prev_prio=120 prev_state=S ==> next_comm=swapper/0 next_pid=0 next_prio=120\n"
		 "waker-102 (  100) [001] d..2. 10.006000: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n"
		 "<idle>-0 (-------) [000] d..2. 10.006500: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.010000: swap: (0x1)\n",
		 R"j("states":[)j"
		 R"j({"pid":101,"comm":"render","running_ns":6500000,"runnable_ns":500000,"blocked_ns":0,"sleeping_ns":3000000,"unknown_ns":0,"runnable_behind":[)j"
		 R"j({"pid":0,"comm":"\u003cidle>","ns":500000}]},)j"
		 R"j({"pid":102,"comm":"waker","running_ns":10000000,"runnable_ns":0,"blocked_ns":0,"sleeping_ns":0,"unknown_ns":0,"runnable_behind":[]})j"
		 R"j(],"critical_path":[)j"
		 R"j({"pid":102,"comm":"waker","tgid":100,"state":"running","start_ns":10000000000,"dur_ns":6000000,"cpu":1,"woken":null},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"runnable","start_ns":10006000000,"dur_ns":500000,"cpu":0,"woken":{"by":"thread","cpu":1,"from":"sleeping"}},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":10006500000,"dur_ns":3500000,"cpu":0,"woken":null}])j"
		 R"j(,"cause":"waited 6.0 ms (60%) on waker/102 (ran 6.0 ms (60%)); render thread ran 3.5 ms (35%), runnable 0.5 ms (5%) on CPU 0 while it was idle","explanation_complete":true)j"},
		{"a waking that found it running 1.5 ms before its switch off with S (beyond kEarlyWakeNs): that sleep is its own",
		 "<idle>-0 (-------) [000] d..2. 9.999000: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "<idle>-0 (-------) [001] d..2. 9.999500: sched_switch: prev_comm=swapper/1 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=waker next_pid=102 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.000000: swap: (0x1)\n"
		 "waker-102 (  100) [001] d..2. 10.002000: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n"
		 "render-101 (  100) [000] d..2. 10.003500: sched_switch: prev_comm=render prev_pid=101 prev_prio=120 prev_state=S ==> next_comm=swapper/0 next_pid=0 next_prio=120\n"
		 "waker-102 (  100) [001] d..2. 10.006000: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n"
		 "<idle>-0 (-------) [000] d..2. 10.006500: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.010000: swap: (0x1)\n",
		 R"j("states":[)j"
		 R"j({"pid":101,"comm":"render","running_ns":7000000,"runnable_ns":500000,"blocked_ns":0,"sleeping_ns":2500000,"unknown_ns":0,"runnable_behind":[)j"
		 R"j({"pid":0,"comm":"\u003cidle>","ns":500000}]},)j"
		 R"j({"pid":102,"comm":"waker","running_ns":10000000,"runnable_ns":0,"blocked_ns":0,"sleeping_ns":0,"unknown_ns":0,"runnable_behind":[]})j"
		 R"j(],"critical_path":[)j"
		 R"j({"pid":102,"comm":"waker","tgid":100,"state":"running","start_ns":10000000000,"dur_ns":6000000,"cpu":1,"woken":null},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"runnable","start_ns":10006000000,"dur_ns":500000,"cpu":0,"woken":{"by":"thread","cpu":1,"from":"sleeping"}},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":10006500000,"dur_ns":3500000,"cpu":0,"woken":null}])j"
		 R"j(,"cause":"waited 6.0 ms (60%) on waker/102 (ran 6.0 ms (60%)); render thread ran 3.5 ms (35%), runnable 0.5 ms (5%) on CPU 0 while it was idle","explanation_complete":true)j"},
		{"events lost on the render thread's CPU: its state is unknown from the CPU's last event before the loss to its next switch",
		 "<idle>-0 (-------) [000] d..2. 9.999000: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.000000: swap: (0x1)\n"
		 "render-101 (  100) [000] ..... 10.002000: tracing_mark_write: B|100|work\n"
		 "CPU:0 [LOST 5 EVENTS]\n"
		 "<idle>-0 (-------) [000] d..2. 10.006000: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.010000: swap: (0x1)\n",
		 R"j("states":[)j"
		 R"j({"pid":101,"comm":"render","running_ns":6000000,"runnable_ns":0,"blocked_ns":0,"sleeping_ns":0,"unknown_ns":4000000,"runnable_behind":[]})j"
		 R"j(],"critical_path":[)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":10000000000,"dur_ns":2000000,"cpu":0,"woken":null},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"unknown","start_ns":10002000000,"dur_ns":4000000,"cpu":null,"woken":null},)j"
		 R"j({"pid":101,"comm":"render","tgid":100,"state":"running","start_ns":10006000000,"dur_ns":4000000,"cpu":0,"woken":null}])j"
		 R"j(,"cause":"render thread ran 6.0 ms (60%), state unknown 4.0 ms (40%)","explanation_complete":true)j"},
		{"a marker at the instant of the one before: an empty window, an empty path (a fuzzer's find: the cause read "
		 "past its parts)",
		 "<idle>-0 (-------) [000] d..2. 9.999000: sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=render next_pid=101 next_prio=120\n"
		 "render-101 (  100) [000] ..... 10.000000: swap: (0x1)\n"
		 "render-101 (  100) [000] ..... 10.000000: swap: (0x1)\n",
		 R"j("states":[)j"
		 R"j({"pid":101,"comm":"render","running_ns":0,"runnable_ns":0,"blocked_ns":0,"sleeping_ns":0,"unknown_ns":0,"runnable_behind":[]})j"
		 R"j(],"critical_path":[])j"
		 R"j(,"cause":"none: the frame's marker came at the instant of the one before","explanation_complete":true)j"},
	};
	// Each case is replayed from scratch, so no state passes from one to the next and rows can be
	// added, moved or removed freely.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// EXPECT, not ASSERT: a rule that breaks often changes several cases at once, and seeing
		// which ones fail together helps to find it.
		EXPECT_EQ(explained(c.trace), c.want);
	}
}

// What every replay of a committed trace or fixture must hold, frame by
// frame: each thread's five states sum exactly to the window; the path
// starts at the window's start, its segments follow each other with no gap
// and none empty, two of one thread in one state are one, and they end at
// the frame's query (an empty window has none); the render thread comes
// first.
std::vector<std::string> check_frames(const std::string &path)
{
	// The replay runs in a process of its own, so a crash on one file costs that file's result and
	// not the whole test. What the child found has to come back as plain strings: on a finished
	// check the first is the number of frames explained and the others are complaints, one each.
	return fixtures::in_child([&] {
		io::Input in;
		std::string err;
		std::vector<std::string> bad;
		if (!in.open(path, err))
			return std::vector<std::string>{"cannot open: " + err};
		// Handed to run() as its only sink. The frames are there to be read once run() has
		// returned, which is why the checks below come after the replay and not during it.
		FrameList list;
		Info info;
		// A replay that fails is marked by the word "skipped" where the frame count would be, with
		// the error after it. The caller passes over such a file, and the floor on the total
		// number of frames there keeps the test from succeeding when the large traces are skipped.
		if (!run(in, Options{}, {&list}, info, err))
			return std::vector<std::string>{"skipped", err};
		// Counts only the frames that get past the first test below, so a frame without a full
		// explanation does not add to the total.
		uint64_t explained = 0;
		for (const Frame &f : list.frames) {
			const Explanation &x = f.explained;
			const std::string at = "frame " + std::to_string(f.n) + ": ";
			// The path must be empty exactly when the window is: with a window of 0 ns both sides
			// are true and the frame passes, while an empty path over a window of 10 ms gives true
			// against false and is reported.
			if (!x.made || !x.complete || x.cause.empty() || x.states.empty() || x.path.empty() != (f.window_ns == 0)) {
				bad.push_back(at + "not explained whole");
				// The checks that follow read states[0] and compare sums and path with the window.
				// On a frame that is not explained whole they would read past an empty list or
				// only repeat the same complaint in other words.
				continue;
			}
			explained++;
			// The order matters, not just the presence: the last test of this file also reads
			// states[0] when it looks at a single thread's time.
			if (x.states[0].who.pid != info.render_tid)
				bad.push_back(at + "the render thread is not first");
			for (const ThreadStates &t : x.states) {
				// The sum is compared to the nanosecond, with no tolerance, because the states
				// divide the window between them and time with no known state counts as unknown.
				// The thread born inside a window shows it in the table above: 5000000 running,
				// 900000 runnable, 3000000 sleeping and 1100000 unknown make 10000000.
				uint64_t sum = 0;
				for (uint64_t ns : t.ns)
					sum += ns;
				if (sum != f.window_ns)
					bad.push_back(at + "thread " + std::to_string(t.who.pid) + "'s states sum to " + std::to_string(sum));
			}
			// From here t is the instant the next segment must start at. It begins at the window's
			// start, which is the marker's time less the window's length: 10.010 s less 10 ms is
			// 10.000 s.
			uint64_t t = f.ts_ns - f.window_ns;
			for (size_t i = 0; i < x.path.size(); i++) {
				const PathSegment &p = x.path[i];
				// A start later than t is a gap and one earlier is an overlap; both are reported.
				// A segment of zero length would keep the chain unbroken, so it needs the test of
				// its own.
				if (p.start_ns != t || p.dur_ns == 0)
					bad.push_back(at + "segment " + std::to_string(i) + " does not follow the one before");
				// The test on i keeps the first segment from looking at one before it. Neighbours
				// of the same thread are fine when their states differ, as running then runnable;
				// the same thread in the same state twice in a row should have been merged into
				// one segment.
				if (i && p.who.pid == x.path[i - 1].who.pid && p.state == x.path[i - 1].state)
					bad.push_back(at + "segments " + std::to_string(i - 1) + " and " + std::to_string(i) + " are one");
				// Goes on from the segment's own end even if its start was wrong, so a single gap
				// gives a single complaint and not one for each segment after it.
				t = p.start_ns + p.dur_ns;
			}
			// Catches a path that stops short of the marker or runs past it, which the loop cannot
			// see. An empty window passes: the loop does not run, and t is still the marker's time
			// less zero.
			if (t != f.ts_ns)
				bad.push_back(at + "the path ends at " + std::to_string(t));
			// One broken rule can fail on hundreds of frames, and the first few are enough to find
			// it. The limit is looked at after a frame's checks, so the last frame's complaints
			// are all kept and the list may end a little longer than eleven.
			if (bad.size() > 10)
				break;
		}
		// A replay that succeeds but yields no frames would pass every check above without testing
		// anything, so it counts as a failure here. When there are complaints already, they say
		// enough.
		if (bad.empty() && explained == 0)
			bad.push_back("no frame");
		// Put in front only now, since the test just above takes an empty list to mean that
		// nothing was wrong. The caller relies on this place: it parses element 0 as a number and
		// reports the elements from 1 on as failures.
		bad.insert(bad.begin(), std::to_string(explained));
		return bad;
	});
}

// Broad where the table above is narrow: no expected output is stored, only rules that hold for
// any trace, so a new trace put into either directory is covered without a change here.
TEST(Explain, StatesSumAndThePathTilesOnEveryCommittedTrace)
{
	// Gathered before any replay starts, so that the number of files can be checked first. The
	// directories are not searched below their top level, and their entries come in no fixed
	// order, so nothing below may depend on which file is first.
	std::vector<std::string> files;
	for (const char *dir : {"traces", "tests/tools/fixtures"})
		for (const auto &e : std::filesystem::directory_iterator(fixtures::source(dir)))
			if (e.is_regular_file() && e.path().filename() != "README.md")
				files.push_back(e.path().string());
	// Guards against a loop over too few files, as after a move of the fixtures, which would
	// otherwise succeed having checked little. It is fatal because the frame count below would
	// then only fail for the same reason.
	ASSERT_GE(files.size(), 12u);
	uint64_t frames = 0;
	for (const std::string &f : files) {
		// check_frames() names frames by their number alone; this adds the file they belong to.
		SCOPED_TRACE(f);
		std::vector<std::string> r = check_frames(f);
		// An empty list is how a child that died shows itself, since one that lives returns at
		// least one string. The check must come before r[0] is read.
		ASSERT_FALSE(r.empty()) << "the replay's process died";
		if (r[0] == "skipped")
			continue; // a fixture with no render thread
		// Adds this file's frames to the total that is held against the floor at the end.
		frames += std::stoull(r[0]);
		// Starts at 1 to leave out the count. Each complaint becomes a failure that does not stop
		// the loop, so the other files are still checked.
		for (size_t i = 1; i < r.size(); i++)
			ADD_FAILURE() << r[i];
	}
	EXPECT_GT(frames, 1300u) << "the three committed traces' frames at least";
}

// The explanations of a text's frames, made by an Explainer fed as the
// replay feeds it, keeping `history` records a window.
std::vector<Explanation> explain_text(const std::string &text, size_t history)
{
	// Passes each event to the model and keeps a copy. The events are needed twice: the model has
	// to see the whole trace before the render thread can be chosen, and only then can the
	// Explainer be fed from the first event on.
	struct Keep : trace::Consumer {
		Model &m;
		std::vector<trace::Event> events;
		explicit Keep(Model &m) : Consumer(Reads{false, true}), m(m) {}
		void event(const trace::Event &e) override
		{
			// Each event is added and kept once, in the same order, so position i in the list is
			// also the i-th event the model was given. The loop below passes i to ids.refs() along
			// with the event, so leaving an event out of either one would put the two out of step.
			m.add(e);
			events.push_back(e);
		}
		// Dumps are dropped, so the model here knows its threads from the events alone.
		void dump_thread(pid_t, pid_t, const trace::Comm &) override {}
		void dump_process(pid_t, std::string_view) override {}
	};
	// Built from the last stage to the first, because each stage is given a reference to the one
	// it feeds: the reader passes to the time order, that to Keep, and Keep to the model. They are
	// destroyed the other way round, so no stage outlives the one it refers to.
	Model m{RenderPick{}};
	Keep keep(m);
	trace::TimeOrder order(keep);
	const trace::Markers markers; // the reader keeps a reference
	trace::TextReader reader(order, markers);
	// The stages are then finished from the first to the last, so whatever one still holds reaches
	// the next before that one is closed. Finishing the model earlier would leave it without the
	// events that come out last.
	reader.feed(text);
	reader.finish();
	order.finish();
	m.finish();
	std::string err;
	// Comes after m.finish(), with every event in the model. The result is compared with
	// Refs::self below, so the two use the same numbering of tasks.
	const uint32_t render = m.choose_render(err);
	trace::Notes warnings;
	HostTasks tasks(m, 0, warnings); // names only: no host task is made
	Explainer x(m, tasks, 4, history);
	TaskIds ids(m);
	std::vector<Explanation> out;
	// False until the render thread's first marker, which has no frame before it to explain. N
	// markers therefore give N - 1 explanations: the two in kChain give the one that the test
	// below insists on.
	bool open = false;
	// The second pass over the trace, now from the kept copies, which are already in the order
	// that the time order gave them.
	for (size_t i = 0; i < keep.events.size(); i++) {
		const trace::Event &e = keep.events[i];
		Refs r;
		// Stops at the first event whose tasks cannot be resolved and returns what was explained
		// so far. The caller sees it as a missing explanation, as it asserts how many there are.
		if (!ids.refs(e, i, r))
			break;
		// Every event is fed, the marker included, and before the marker is acted on, so the
		// Explainer has seen everything up to the window's end when it is asked to explain it.
		x.event(e, r, e.ts_ns);
		// A frame marker from another thread is an ordinary event here and closes no window.
		if (!trace::frame_marker(e) || r.self != render)
			continue;
		if (open) {
			// The empty entry is added first and filled in place by explain(). open() is called at
			// the first marker only; from the second on, explain() is the one call made for each
			// marker.
			out.emplace_back();
			x.explain(render, {}, e.ts_ns, out.back());
		} else {
			x.open(e.ts_ns);
			open = true;
		}
	}
	return out;
}

// A window that held more changes than are kept: the path's latest part
// is the whole path's, the rest of the window is unknown, and the frame
// says it is incomplete; each thread's states still sum to the window.
TEST(Explain, AWindowBeyondItsHistoryIsSaidIncomplete)
{
	// Between its two markers kChain has ten scheduler events, seven switches and three wakings,
	// and a path of seven segments over four threads: enough for a small history to lose the start
	// and still keep an end to compare.
	const std::string trace = kHeader + kChain;
	const std::vector<Explanation> whole = explain_text(trace, kMaxWindowHistory);
	// The same text with a history of 8; nothing else differs between the two runs, so a
	// difference in the results comes from the limit.
	const std::vector<Explanation> cut = explain_text(trace, 8);
	// Fatal, because element 0 of both lists is read next.
	ASSERT_EQ(whole.size(), 1u);
	ASSERT_EQ(cut.size(), 1u);
	const Explanation &w = whole[0], &c = cut[0];
	// The control: with the usual history the same window is complete, so the trace itself is not
	// what makes the other one incomplete.
	EXPECT_TRUE(w.complete);
	EXPECT_FALSE(c.complete);
	EXPECT_NE(c.cause.find("the window's earliest part is unknown"), std::string::npos) << c.cause;
	// One unknown segment in front and at least one known after it. With fewer, the loop below
	// would compare nothing.
	ASSERT_GE(c.path.size(), 2u);
	// The lost part is covered by an unknown segment, not left off, so the cut path still begins
	// where the whole one does, at the window's start, and has no hole.
	EXPECT_EQ(c.path.front().state, ThreadState::Unknown);
	EXPECT_EQ(c.path.front().start_ns, w.path.front().start_ns);
	// The rest is the whole path's end, segment for segment.
	ASSERT_LE(c.path.size(), w.path.size() + 1);
	// Here i counts from the end of both paths, since their ends line up and their starts do not.
	// If the cut path had 4 segments, i would run from 1 to 3 and match its segments 3, 2 and 1
	// with 6, 5 and 4 of the whole path's seven; segment 0, the unknown one, is left out. The size
	// check above keeps w.path.size() - i from going below zero.
	for (size_t i = 1; i < c.path.size(); i++) {
		SCOPED_TRACE(i);
		const PathSegment &a = c.path[c.path.size() - i], &b = w.path[w.path.size() - i];
		EXPECT_EQ(a.who.pid, b.who.pid);
		EXPECT_EQ(a.state, b.state);
		// The ends are compared, not the durations, because the earliest known segment may have
		// lost its beginning.
		EXPECT_EQ(a.start_ns + a.dur_ns, b.start_ns + b.dur_ns);
		// Starts must agree too, except at the last step of the loop: that segment comes right
		// after the unknown one, and the cut may fall inside it, so it may start later than in the
		// whole path.
		if (i + 1 < c.path.size()) {
			EXPECT_EQ(a.start_ns, b.start_ns);
		}
	}
	uint64_t sum = 0;
	// at(0) throws on an empty list, which gtest reports as a failure, so the plain states[0]
	// further down is reached only when there is an entry.
	for (uint64_t ns : c.states.at(0).ns)
		sum += ns;
	// The whole window, 10.000 to 10.010 s: time lost from the history must move to unknown, not
	// vanish from the sum.
	EXPECT_EQ(sum, 10000000u);
	// Shows where the lost time went. The table's chain case expects 0 ns unknown for the render
	// thread with the whole history, so with the short one it has to be above that.
	EXPECT_GT(c.states[0].ns[static_cast<size_t>(ThreadState::Unknown)], w.states[0].ns[static_cast<size_t>(ThreadState::Unknown)]);
}

} // namespace
} // namespace tavrik::replay
