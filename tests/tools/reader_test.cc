// SPDX-License-Identifier: GPL-2.0
//
// The readers: one line, whole tracefs and systrace texts, the file's bytes
// (gzip, truncation, pipes) and the time order.  No host kernel here.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <tuple>

#include "tests/tools/fixtures.h"
#include "tools/tavrik/io/input.h"
#include "tools/tavrik/trace/event_table.h"
#include "tools/tavrik/trace/event_spool.h"
#include "tools/tavrik/trace/read.h"
#include "tools/tavrik/trace/text/reader.h"
#include "tools/tavrik/trace/time_order.h"

namespace tavrik::trace {
namespace {

using fixtures::read_text;
using namespace std::string_literals;

// The fields after kind have defaults, so a row for an ignored or malformed line can stop at its
// kind. For an Event row a field left out is still compared, against the default here.
struct LineCase {
	const char *name;
	const char *text;
	LineKind kind;
	const char *comm = "";
	pid_t pid = 0;
	// kNoTgid is expected both where the line has no tgid column and where the column holds dashes
	// instead of a number.
	pid_t tgid = kNoTgid;
	int cpu = 0;
	uint64_t ts_ns = 0;
	const char *event = "";
	const char *payload = "";
};

TEST(ParseLine, HeaderVariants)
{
	// A stamp with a point is in seconds, and its decimals are scaled by their count: 1.5 gives
	// 1500000000 and 5.000000001 gives 5000000001. Without a point the number is already ns. After
	// "name:" the payload keeps its parentheses, as in "(0x7f00)", while "sys_futex(...)" ends the
	// event name at the parenthesis and yields what stands between the two.
	const LineCase cases[] = {
		{"tgid column, idle task", "          <idle>-0       (-------) [000] d..2.  1709.642481: sched_switch: prev_comm=swapper/4 prev_pid=0",
		 LineKind::Event, "<idle>", 0, kNoTgid, 0, 1709642481000, "sched_switch", "prev_comm=swapper/4 prev_pid=0"},
		{"tgid column, numeric", "        xvfb-run-28156   (  28156) [004] d..2.  1709.643289: sched_waking: comm=a pid=5",
		 LineKind::Event, "xvfb-run", 28156, 28156, 4, 1709643289000, "sched_waking", "comm=a pid=5"},
		{"no tgid, four flag characters", "   etr-123 [003] d..2 12.345678: sched_waking: comm=a pid=5", LineKind::Event,
		 "etr", 123, kNoTgid, 3, 12345678000, "sched_waking", "comm=a pid=5"},
		{"unknown name, ns stamp", "  <...>-1234 (1200) [001] .... 5.000000001: task_rename: pid=1", LineKind::Event, "<...>",
		 1234, 1200, 1, 5000000001, "task_rename", "pid=1"},
		{"name with blanks and dashes", "Thread Pool-x-77 (   70) [002] ..s1 1.5: sched_waking: pid=2", LineKind::Event,
		 "Thread Pool-x", 77, 70, 2, 1500000000, "sched_waking", "pid=2"},
		{"name with brackets", "kworker/[1]-9 [010] dN.3. 2.000001: sched_switch: x=1", LineKind::Event, "kworker/[1]", 9,
		 kNoTgid, 10, 2000001000, "sched_switch", "x=1"},
		{"name holding a CPU field", "a [1] (2) [3]-9 [004] .... 2.0: x: y", LineKind::Event, "a [1] (2) [3]", 9, kNoTgid,
		 4, 2000000000, "x", "y"},
		{"uprobe line, no flags field", "glxgears-40 [000] 3.000000: swap: (0x7f00)", LineKind::Event, "glxgears", 40, kNoTgid,
		 0, 3000000000, "swap", "(0x7f00)"},
		{"uprobe line with tgid", "             etr-28179   (  28179) [004] DBZff  1710.131558: swap: (0x7f1a8a704c00)",
		 LineKind::Event, "etr", 28179, 28179, 4, 1710131558000, "swap", "(0x7f1a8a704c00)"},
		{"integer stamp is ns", "a-1 [000] d..1 12345678901: x: y", LineKind::Event, "a", 1, kNoTgid, 0, 12345678901, "x", "y"},
		{"empty payload", "a-1 [000] .... 1.000000: sys_enter_sched_yield:", LineKind::Event, "a", 1, kNoTgid, 0,
		 1000000000, "sys_enter_sched_yield", ""},
		{"a system call's entry, as tracefs prints it", "tavrik_fuzz_ops-28044 (28044) [009] ..... 4400.359080: sys_sched_yield()",
		 LineKind::Event, "tavrik_fuzz_ops", 28044, 28044, 9, 4400359080000, "sys_sched_yield", ""},
		{"and with arguments", "a-1 [000] .... 1.0: sys_futex(uaddr: 7f00, op: 81)", LineKind::Event, "a", 1, kNoTgid, 0,
		 1000000000, "sys_futex", "uaddr: 7f00, op: 81"},
		{"system call exit", "a-1 [000] .... 1.0: sys_sched_yield -> 0x0", LineKind::Malformed},
		{"the largest id a kernel gives", "a-4194303 (4194303) [255] .... 1.0: x: y", LineKind::Event, "a", 4194303, 4194303,
		 255, 1000000000, "x", "y"},
		{"comment", "# tracer: nop", LineKind::Ignored},
		{"blank", "   ", LineKind::Ignored},
		{"lost events", "CPU:3 [LOST 123 EVENTS]", LineKind::Ignored},
		{"garbage", "hello world", LineKind::Malformed},
		{"bad stamp", "a-1 [000] d..2 12.x: sched_switch: y", LineKind::Malformed},
		{"no pid", "abc [000] d..2 1.0: x: y", LineKind::Malformed},
		{"no event name", "a-1 [000] d..2 1.000000: ", LineKind::Malformed},
		{"stamp with ten decimals", "a-1 [000] d..2 1.0000000001: x: y", LineKind::Malformed},
		// What no kernel writes: ids at or past pid_max's limit, CPUs the
		// host cannot model, stamps that would wrap.
		{"pid beyond pid_max", "a-4194304 [000] d..2 1.0: x: y", LineKind::Malformed},
		{"pid of 2^31-1", "a-2147483647 (2147483647) [000] d..2 1.0: x: y", LineKind::Malformed},
		{"tgid beyond pid_max", "a-1 (4194304) [000] d..2 1.0: x: y", LineKind::Malformed},
		{"CPU 256", "a-1 [256] d..2 1.0: x: y", LineKind::Malformed},
		{"stamp at 2^64 ns", "a-1 [000] d..2 18446744073.709551616: x: y", LineKind::Malformed},
		{"stamp at 2^62 ns", "a-1 [000] d..2 4611686018.427387904: x: y", LineKind::Malformed},
		{"integer stamp at 2^62", "a-1 [000] d..2 4611686018427387904: x: y", LineKind::Malformed},
		{"twenty-digit seconds", "a-1 [000] d..2 12345678901234567890.5: x: y", LineKind::Malformed},
	};
	for (const LineCase &c : cases) {
		SCOPED_TRACE(c.name);
		// A fresh Line for each row, so that values left by the row before cannot make a
		// comparison pass.
		Line l;
		// An ASSERT, because the fields compared below mean something only if the line was taken
		// for what the row says.
		ASSERT_EQ(parse_line(c.text, l), c.kind);
		// Rows of the other kinds state no fields, so there is nothing to compare for them.
		if (c.kind != LineKind::Event)
			continue;
		EXPECT_EQ(l.comm, c.comm);
		EXPECT_EQ(l.pid, c.pid);
		EXPECT_EQ(l.tgid, c.tgid);
		EXPECT_EQ(l.cpu, c.cpu);
		EXPECT_EQ(l.ts_ns, c.ts_ns);
		EXPECT_EQ(l.event, c.event);
		EXPECT_EQ(l.payload, c.payload);
	}
}

// Every "[digits]" after a blank is a candidate for the CPU field; the
// header in front of each is checked with bounded work.  A line made of
// nothing but candidates once took a minute for 1.5 MB.
TEST(ParseLine, ManyCandidatesParseInOnePass)
{
	// Each copy is six characters, so 250000 of them make 1.5 MB. The ")" before each candidate
	// looks like the end of a tgid column, but no "(" exists anywhere in the line: a parser that
	// searched back for one would cross all the text before it for each candidate.
	std::string junk;
	for (int i = 0; i < 250000; i++)
		junk += ") [0] ";
	Line l;
	EXPECT_EQ(parse_line(junk, l), LineKind::Malformed);
	// The opposite case: each candidate has an open parenthesis before it that is never closed. No
	// clock is read in this test, so a parser with quadratic work shows itself by a very long run,
	// not by a failed check.
	std::string open_parens;
	for (int i = 0; i < 250000; i++)
		open_parens += "( [0] ";
	EXPECT_EQ(parse_line(open_parens, l), LineKind::Malformed);
	// The same candidates in a name, then a real header.
	std::string line = junk.substr(0, 60000) + "x-42 (40) [003] .... 7.5: ev: p";
	// 60000 is a multiple of six, so the cut leaves 10000 whole copies and a blank before "x".
	// None of those candidates has a name, a dash and a pid before it, so "[003]" is the CPU
	// field.
	ASSERT_EQ(parse_line(line, l), LineKind::Event);
	EXPECT_EQ(l.pid, 42);
	EXPECT_EQ(l.tgid, 40);
	EXPECT_EQ(l.cpu, 3);
	// The name is all that stands before "-42", 60001 characters here: parse_line does not shorten
	// names. The cut to 15 characters shows up in the events that the text reader hands out.
	EXPECT_EQ(l.comm, junk.substr(0, 60000) + "x");
}

TEST(PayloadField, ValuesWithBlanksAndTheSwitchArrow)
{
	// A value may hold blanks, so it cannot end at the first one. "Thread Pool" ends where "
	// prev_pid=" begins, and the state "S" ends at the arrow, which is no part of either side's
	// values.
	const std::string_view p =
		"prev_comm=Thread Pool prev_pid=5 prev_prio=120 prev_state=S ==> next_comm=swapper/1 next_pid=0 next_prio=120";
	struct {
		const char *key;
		const char *value;
	} const cases[] = {{"prev_comm", "Thread Pool"}, {"prev_pid", "5"}, {"prev_state", "S"}, {"next_comm", "swapper/1"},
			   {"next_pid", "0"}, {"next_prio", "120"}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.key);
		std::string_view v;
		// If the key is not found, v holds nothing worth comparing, so the test stops here.
		ASSERT_TRUE(payload_field(p, c.key, v));
		EXPECT_EQ(v, c.value);
	}
	std::string_view v;
	EXPECT_FALSE(payload_field(p, "pid", v)) << "a key only matches whole"; // prev_pid, next_pid are other keys
	int64_t n;
	EXPECT_TRUE(payload_int("comm=a pid=42 prio=1", "pid", n));
	EXPECT_EQ(n, 42);
	// The key is there but its value is no number, which is reported in the same way as a missing
	// key: by false.
	EXPECT_FALSE(payload_int("comm=a pid=x4", "pid", n));
}

TEST(TextReader, DecodesTheEventsTheReplayUses)
{
	auto r = read_text(
		"# entries-in-buffer/entries-written: 9/9   #P:4\n"
		"a-10 (10) [001] d..2 1.000000: sched_switch: prev_comm=a prev_pid=10 prev_prio=120 prev_state=S ==> next_comm=b c next_pid=11 next_prio=120\n"
		"a-10 (10) [001] d..2 1.000001: sched_waking: comm=b c pid=11 prio=120 target_cpu=002\n"
		"a-10 (10) [001] .... 1.000002: task_newtask: pid=12 comm=a clone_flags=3d0f00 oom_score_adj=0\n"
		"a-10 (10) [001] d..2 1.000003: sched_wakeup_new: comm=a pid=12 prio=120 target_cpu=000\n"
		"a-12 (10) [000] .... 1.000004: task_rename: pid=12 oldcomm=a newcomm=worker oom_score_adj=0\n"
		"a-12 (10) [000] .... 1.000005: tracing_mark_write: B|10|dequeueBuffer\n"
		"a-12 (10) [000] .... 1.000006: print: tracing_mark_write: E|10\n"
		"a-12 (10) [000] .... 1.000007: sched_process_exit: comm=worker pid=12 prio=120\n"
		"a-12 (10) [000] .... 1.000008: sched_wakeup: comm=b pid=11 prio=120 target_cpu=002\n"
		"a-12 (10) [000] .... 1.000009: swap: (0x1)\n"
		"a-12 (10) [000] .... 1.000010: tracing_mark_write: B|10|eglSwapBuffersWithDamageKHR\n"
		"a-12 (10) [000] ...1 1.000011: sys_sched_yield()\n"
		"a-12 (10) [000] ...1 1.000012: sys_enter_sched_yield: ()\n"
		"a-12 (10) [000] ...1 1.000013: sys_sched_yieldx()\n"
		"sf-20 (20) [001] ...1 1.000014: tracing_mark_write: C|20|HW_VSYNC_0|1\n"
		"sf-20 (20) [001] ...1 1.000015: tracing_mark_write: C|20|VSYNC-sf|0\n"
		"sf-20 (20) [001] ...1 1.000016: tracing_mark_write: C|20|HW_VSYNC_ON_0|1\n");
	EXPECT_EQ(r.stats.header_cpus, 4);
	EXPECT_EQ(r.stats.malformed, 0u);
	ASSERT_EQ(r.got.events.size(), 17u);
	const Event *e = r.got.events.data();
	EXPECT_EQ(e[0].type, EventType::Switch);
	EXPECT_EQ(e[0].a, 10);
	EXPECT_EQ(e[0].b, 11);
	EXPECT_EQ(e[0].name_b.view(), "b c");
	EXPECT_EQ(e[1].type, EventType::Waking);
	EXPECT_EQ(e[1].a, 11);
	EXPECT_EQ(e[2].type, EventType::NewTask);
	EXPECT_EQ(e[2].a, 12);
	EXPECT_EQ(e[2].arg, 0x3d0f00u);
	EXPECT_EQ(e[3].type, EventType::WakeupNew);
	EXPECT_EQ(e[4].type, EventType::Rename);
	EXPECT_EQ(e[4].name_a.view(), "worker");
	EXPECT_EQ(e[5].type, EventType::SliceBegin);
	EXPECT_EQ(e[5].a, 10);
	EXPECT_EQ(e[5].mark, Mark::Dequeue);
	EXPECT_EQ(e[6].type, EventType::SliceEnd);
	EXPECT_EQ(e[7].type, EventType::ProcessExit);
	EXPECT_EQ(e[8].type, EventType::Wakeup) << "carried, not used for attribution";
	EXPECT_EQ(e[8].mark, Mark::None);
	EXPECT_EQ(e[9].mark, Mark::Frame) << "the recorder's uprobe";
	EXPECT_EQ(e[10].mark, Mark::Frame) << "an eglSwapBuffers slice";
	EXPECT_EQ(e[10].line, 12u);
	EXPECT_EQ(e[11].type, EventType::Yield) << "the syscall entry as tracefs prints it";
	EXPECT_EQ(e[12].type, EventType::Yield) << "as a live recording writes it";
	EXPECT_EQ(e[13].type, EventType::Named);
	// A display's vsync ticks: atrace counters of their names.
	EXPECT_EQ(e[14].mark, Mark::Vsync);
	EXPECT_EQ(e[14].arg, static_cast<uint64_t>(VsyncCounter::Hardware));
	EXPECT_EQ(e[14].a, 0) << "a counter claims no process";
	EXPECT_EQ(e[15].mark, Mark::Vsync);
	EXPECT_EQ(e[15].arg, static_cast<uint64_t>(VsyncCounter::Compositor));
	EXPECT_EQ(e[16].mark, Mark::None) << "whether vsync is on is no tick";
}

// What the replay does not read is carried where the line gives it, and
// where a value is absent, garbled or beyond what a kernel writes it is
// not given; the line is not malformed for it.
TEST(TextReader, CarriesTheValuesTheReplayDoesNotRead)
{
	constexpr int kNone = -99999; // not given
	struct {
		const char *name;
		const char *line;
		EventType type;
		int prio = kNone, next_prio = kNone, state = kNone, target_cpu = kNone, oom = kNone, context = kNone;
		const char *old_name = nullptr;
	} const cases[] = {
		{"a switch", "d..2. 1.0: sched_switch: prev_comm=a prev_pid=10 prev_prio=120 prev_state=D|P ==> next_comm=b next_pid=11 next_prio=98",
		 EventType::Switch, 120, 98, 0x2 | 0x40, kNone, kNone, 0},
		{"preempted", "dN.3. 1.0: sched_switch: prev_comm=a prev_pid=10 prev_prio=-1 prev_state=R+ ==> next_comm=b next_pid=11 next_prio=120",
		 EventType::Switch, -1, 120, 0x100, kNone, kNone, 0},
		{"a prio beyond 16 bits and no state", "1.0: sched_switch: prev_comm=a prev_pid=10 prev_prio=70000 ==> next_comm=b next_pid=11 next_prio=x",
		 EventType::Switch},
		{"a waking in a hard interrupt", "d.h2. 1.0: sched_waking: comm=b pid=11 prio=120 target_cpu=002", EventType::Waking, 120,
		 kNone, kNone, 2, kNone, kInHardirq},
		{"a new task woken in a soft interrupt", "..s1 1.0: sched_wakeup_new: comm=b pid=11 prio=100 target_cpu=-1", EventType::WakeupNew, 100,
		 kNone, kNone, -1, kNone, kInSoftirq},
		{"a hard interrupt in a soft one", "d.H2. 1.0: sched_waking: comm=b pid=11", EventType::Waking, kNone, kNone, kNone, kNone,
		 kNone, kInHardirq | kInSoftirq},
		{"an NMI", "..z.. 1.0: sched_waking: comm=b pid=11", EventType::Waking, kNone, kNone, kNone, kNone, kNone, kInNmi},
		{"an NMI in a hard interrupt", "..Z.. 1.0: sched_waking: comm=b pid=11", EventType::Waking, kNone, kNone, kNone, kNone,
		 kNone, kInNmi | kInHardirq},
		{"a flags byte of no kernel's", "..q.. 1.0: sched_waking: comm=b pid=11", EventType::Waking},
		{"sched_wakeup: its own kind", "d..3. 1.0: sched_wakeup: comm=b pid=11 prio=120 target_cpu=003", EventType::Wakeup, 120,
		 kNone, kNone, 3, kNone, 0},
		{"a sched_wakeup without its pid: a named event", "d..3. 1.0: sched_wakeup: comm=b prio=120", EventType::Named, kNone,
		 kNone, kNone, kNone, kNone, 0},
		{"task_newtask", "1.0: task_newtask: pid=12 comm=a clone_flags=3d0f00 oom_score_adj=-1000", EventType::NewTask, kNone,
		 kNone, kNone, kNone, -1000},
		{"task_rename", "1.0: task_rename: pid=12 oldcomm=a b newcomm=worker oom_score_adj=0", EventType::Rename, kNone, kNone,
		 kNone, kNone, kNone, kNone, "a b"},
		{"an exit", "1.0: sched_process_exit: comm=w pid=12 prio=120 group_dead=true", EventType::ProcessExit, 120},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto r = read_text(std::string("a-10 (10) [001] ") + c.line + "\n");
		EXPECT_EQ(r.stats.malformed, 0u);
		ASSERT_EQ(r.got.events.size(), 1u);
		const Event &e = r.got.events[0];
		EXPECT_EQ(e.type, c.type);
		auto given = [&](Slot s, int v) {
			SCOPED_TRACE(static_cast<int>(s));
			EXPECT_EQ(e.has(s), v != kNone);
			if (e.has(s) && v != kNone) {
				EXPECT_EQ(s == Slot::Context ? e.context : e.value(s), v);
			}
		};
		given(Slot::Prio, c.prio);
		given(Slot::NextPrio, c.next_prio);
		given(Slot::PrevState, c.state);
		given(Slot::TargetCpu, c.target_cpu);
		given(Slot::OomScoreAdj, c.oom);
		given(Slot::Context, c.context);
		EXPECT_EQ(e.has(Slot::NameB) && e.type == EventType::Rename, c.old_name != nullptr);
		if (c.old_name) {
			EXPECT_EQ(e.name_b.view(), c.old_name);
		}
	}
	// A sched_wakeup names no task for the replay, and marks a frame by its
	// name as any other event does.
	auto r = read_text("a-10 (10) [001] d..3. 1.0: sched_wakeup: comm=b pid=11 prio=120 target_cpu=003\n", "sched_wakeup");
	ASSERT_EQ(r.got.events.size(), 1u);
	EXPECT_EQ(r.got.events[0].mark, Mark::Frame);
	EXPECT_TRUE(frame_marker(r.got.events[0]));
	int names = 0;
	for_each_payload_name(r.got.events[0], 0, 0, [&](int, const Comm &) { names++; });
	EXPECT_EQ(names, 0);
	// Through the time order too, for a consumer that reads them (only
	// those get them: the replay's pay nothing for them).
	fixtures::Collected got;
	TimeOrder order(got);
	Markers markers;
	TextReader reader(order, markers);
	reader.feed("a-10 (10) [001] d.s2. 1.0: sched_waking: comm=b pid=11 prio=120 target_cpu=002\n");
	reader.finish();
	order.finish();
	ASSERT_EQ(got.events.size(), 1u);
	EXPECT_TRUE(got.events[0].has(Slot::TargetCpu) && got.events[0].has(Slot::Context));
}

TEST(TextReader, CountsMalformedLinesWithTheirNumbersEscaped)
{
	auto r = read_text("# tracer: nop\n"
			   "a-1 [000] d..2 1.0: sched_waking: comm=x prio=1\n" // no pid
			   "not a \x1b[31mtrace\x1b[0m line\n"
			   "a-1 [002] d..2 1.1: sched_switch: prev_pid=1 next_pid=0\n");
	EXPECT_EQ(r.stats.malformed, 2u);
	ASSERT_EQ(r.stats.malformed_first.size(), 2u);
	// Line numbers start at 1 and include comment lines, so the first bad line, right after "#
	// tracer", is 2.
	EXPECT_EQ(r.stats.malformed_first[0].line, 2u);
	EXPECT_EQ(r.stats.malformed_first[1].line, 3u);
	EXPECT_EQ(r.stats.malformed_first[1].text, "not a \\x1b[31mtrace\\x1b[0m line") << "no escape reaches a terminal";
	// The switch line gives no names, yet it is an event: the two pids are enough.
	ASSERT_EQ(r.got.events.size(), 1u);
	// The highest CPU number seen, not a number of CPUs.
	EXPECT_EQ(r.stats.max_cpu, 2);
}

// Lines that look like events but say what no kernel would: they are
// malformed, and the rest of the file reads on.
TEST(TextReader, LinesNoKernelWrites)
{
	const std::string ok = "a-1 [000] .... 2.0: x: y\n";
	struct {
		const char *name;
		std::string text;
		uint64_t malformed, events, names_cut;
	} const cases[] = {
		{"a CPU at the header's #P", "# entries-in-buffer/entries-written: 1/1   #P:2\na-1 [002] .... 1.0: x: y\n" + ok, 1, 1, 0},
		{"a line of 64 KiB and more", "a-1 [000] .... 1.0: x: " + std::string(70000, 'y') + "\n" + ok, 1, 1, 0},
		{"a payload pid beyond pid_max", "a-1 [000] .... 1.0: sched_waking: comm=b pid=4194304 prio=1\n" + ok, 1, 1, 0},
		{"an atrace tgid beyond pid_max", "a-1 [000] .... 1.0: tracing_mark_write: B|99999999|x\n" + ok, 1, 1, 0},
		{"a payload of more fields than an event has, its own beyond them",
		 "a-1 [000] .... 1.0: sched_waking: a=1 b=2 c=3 d=4 e=5 f=6 g=7 h=8 i=9 j=10 k=11 l=12 comm=b pid=5 prio=1\n" + ok,
		 1, 1, 0},
		{"a name of 60 KiB is cut, not refused",
		 "a-1 [000] .... 1.0: sched_waking: comm=" + std::string(60000, 'n') + " pid=5 prio=1\n" + ok, 0, 2, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto r = read_text(c.text);
		EXPECT_EQ(r.stats.malformed, c.malformed);
		EXPECT_EQ(r.got.events.size(), c.events);
		EXPECT_EQ(r.stats.names_cut, c.names_cut);
		for (const Event &e : r.got.events)
			EXPECT_LE(e.name_a.view().size(), 15u);
	}
}

TEST(TextReader, CrOnlyLineEndsAreReadAndSaid)
{
	auto r = read_text("# tracer: nop\ra-1 [000] .... 1.0: x: y\rb-2 [001] .... 1.5: x: y\r");
	// The lines are split correctly, and the flag tells the caller about the unusual line ends as
	// well. The comment line yields no event, hence two events from three lines.
	EXPECT_TRUE(r.stats.cr_only);
	EXPECT_EQ(r.got.events.size(), 2u);
	EXPECT_EQ(r.stats.malformed, 0u);
}

// What is not text is refused at once, not read on: a device of zeros has
// no line end to wait for (the replay once spooled /dev/zero to disk until
// the disk was full).
TEST(TextReader, RefusesWhatIsNotText)
{
	// The last row is 20 MiB of printable characters. It holds no zero byte that would give it
	// away as binary, so it has to be refused for its length alone.
	struct {
		const char *name;
		std::string bytes;
		const char *why;
	} const cases[] = {
		{"zeros", std::string(100000, '\0'), "binary data"},
		{"zeros after a line of text", "# tracer: nop\n" + std::string(100000, '\0'), "binary data"},
		{"a line without end", std::string(20 << 20, 'x'), "without a line end"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto r = read_text(c.bytes);
		// The reason is searched for a part of its wording, so the rest of the message may change
		// without breaking this test.
		EXPECT_NE(r.stats.refused.find(c.why), std::string::npos) << r.stats.refused;
		EXPECT_TRUE(r.got.events.empty());
	}
}

TEST(TextReader, SystraceHtmlWithProcessDump)
{
	// Three trace-data blocks with different content: JSON, a process dump and the trace. The
	// reader has to tell them apart by what is in them, as their script tags are identical.
	auto r = read_text("<!DOCTYPE html>\n<html><head></head><body>\n"
			   "<script class=\"trace-data\" type=\"application/text\">{\"traceEvents\": []}</script>\n"
			   "<script class=\"trace-data\" type=\"application/text\">\n"
			   "PROCESS DUMP\n"
			   "USER           PID   TID CMD\n"
			   "u0_a1          300   300 com.game\n"
			   "u0_a1          300   301 RenderThread\n"
			   "\n"
			   "</script>\n"
			   "<script class=\"trace-data\" type=\"application/text\">\n"
			   "TRACE:\n"
			   "# tracer: nop\n"
			   "  RenderThread-301   ( 300) [002] ...1 10.000001: tracing_mark_write: B|300|eglSwapBuffersWithDamageKHR\n"
			   "  RenderThread-301   [002] ...1 10.000002: bogus\n"
			   "</script></body></html>\n");
	EXPECT_TRUE(r.stats.systrace_html);
	ASSERT_EQ(r.got.events.size(), 1u);
	EXPECT_EQ(r.got.events[0].type, EventType::SliceBegin);
	EXPECT_EQ(r.got.events[0].line, 14u) << "line numbers count from the top of the file";
	using T = std::tuple<pid_t, pid_t, std::string>;
	// The tuples are thread id, process id, name. The dump's columns stand the other way round,
	// PID before TID.
	EXPECT_EQ(r.got.threads, (std::vector<T>{{300, 300, "com.game"}, {301, 300, "RenderThread"}}));
	// Only the line with "bogus" counts, which has no colon after its event name. The markup, the
	// JSON and the dump rows are not taken for broken trace lines.
	EXPECT_EQ(r.stats.malformed, 1u);
	EXPECT_EQ(r.stats.malformed_first.at(0).line, 15u);
}

// Phones dump a process table and a thread table one after the other, with
// no blank line between, sometimes twice.  Each heading row says what its
// table's columns are; only a table with a TID column names threads.
TEST(TextReader, ProcessDumpTablesOneAfterAnother)
{
	auto r = read_text("PROCESS DUMP\n"
			   "USER           PID  PPID     VSZ    RSS WCHAN            ADDR S NAME\n"
			   "root             1     0 10803968 4028 0                   0 S init\n"
			   "u0_a1          300     1  1000000  100 0                   0 S com.example.game\n"
			   "USER           PID   TID CMD\n"
			   "root             1     1 init\n"
			   "u0_a1          300   300 com.example.gam\n"
			   "u0_a1          300   301 RenderThread\n"
			   "u0_a1          300   302 Thread Pool 2\n"
			   "USER           PID  PPID     VSZ    RSS WCHAN            ADDR S NAME\n"
			   "u0_a1          400   300  1000000  100 0                   0 S com.other\n"
			   "USER           PID   TID CMD\n"
			   "u0_a1          400   401 worker\n"
			   "\n"
			   "r-301 (300) [000] .... 1.0: x: y\n");
	using T = std::tuple<pid_t, pid_t, std::string>;
	// A thread's name is the rest of its row, blanks included. Process 300 appears here as
	// "com.example.gam", the 15 characters the kernel keeps, while the process table below has the
	// full name of 16.
	EXPECT_EQ(r.got.threads, (std::vector<T>{{1, 1, "init"},
						 {300, 300, "com.example.gam"},
						 {301, 300, "RenderThread"},
						 {302, 300, "Thread Pool 2"},
						 {401, 400, "worker"}}));
	using P = std::pair<pid_t, std::string>;
	// The process table's third column is PPID. If it were read as a thread id, process 400 with
	// parent 300 would turn up as a thread 300 in the list above.
	EXPECT_EQ(r.got.processes, (std::vector<P>{{1, "init"}, {300, "com.example.game"}, {400, "com.other"}}));
	// A heading row in the middle of the dump starts a new table and is not counted as a bad row.
	EXPECT_EQ(r.stats.dump_bad_rows, 0u);
	EXPECT_EQ(r.got.events.size(), 1u);
}

// The viewer's own scripts are not trace text: neither their lines nor the
// words "PROCESS DUMP" in them change what is read.
TEST(TextReader, OnlyTraceDataBlocksAreRead)
{
	auto r = read_text("<!DOCTYPE html>\n<html><head>\n"
			   "<script>\n"
			   "  var x = 'PROCESS DUMP';\n"
			   "PROCESS DUMP\n"
			   "USER PID TID CMD\n"
			   "u 1 2 bogus\n"
			   "  v-9 [000] .... 1.0: not_trace: data\n"
			   "  function f() { return 1; }\n"
			   "</script>\n" +
			   std::string(100000, 'j') + "\n" // a minified line longer than any trace line
			   "</head><body>\n"
			   "<script class=\"trace-data\" type=\"application/text\">\n"
			   "# tracer: nop\n"
			   "  r-5 [001] .... 2.0: x: y\n"
			   "  </script>\n"
			   "<script>PROCESS DUMP</script>\n"
			   "</body></html>\n");
	// The script lines and the line of 100000 characters would be malformed in trace text, but
	// they stand outside the trace-data block. The closing tag is recognised even with blanks in
	// front of it.
	EXPECT_EQ(r.stats.malformed, 0u);
	ASSERT_EQ(r.got.events.size(), 1u);
	// Pid 5 is from the trace-data block. Pid 9 would mean that the line inside the viewer's
	// script had been read.
	EXPECT_EQ(r.got.events[0].pid, 5);
	// Had the "PROCESS DUMP" in the script been obeyed, its row "u 1 2 bogus" would have given a
	// thread 2 here.
	EXPECT_TRUE(r.got.threads.empty());
}

// A phone's systrace page: the viewer's script holds the data block's tag
// inside a regular expression (a block once opened there, and every line
// of script after it was a malformed trace line), and its process table
// has a NAME column (the app's package) before COMM (the binary, the same
// for every app).
TEST(TextReader, PhoneSystracePage)
{
	auto r = read_text(fixtures::fixture("systrace-phone.html"));
	EXPECT_TRUE(r.stats.systrace_html);
	EXPECT_EQ(r.stats.malformed, 0u);
	ASSERT_EQ(r.got.events.size(), 6u) << "the trace-data block's events, none of the script's";
	EXPECT_EQ(r.got.events[0].ts_ns, 10000001000u);
	using P = std::pair<pid_t, std::string>;
	EXPECT_EQ(r.got.processes, (std::vector<P>{{1, "init"}, {300, "com.example.game"}}));
	using T = std::tuple<pid_t, pid_t, std::string>;
	EXPECT_EQ(r.got.threads.at(2), (T{302, 300, "Thread Pool 2"})) << "a thread table's name is still its last column";
}

TEST(TextReader, LostDataGoesWithTheCpusNextEvent)
{
	auto r = read_text("# entries-in-buffer/entries-written: 5/9   #P:2\n"
			   "##### CPU 1 buffer started ####\n"
			   "a-1 [000] .... 1.0: x: y\n"
			   "CPU:0 [LOST 7 EVENTS]\n"
			   "b-2 [001] .... 1.1: x: y\n"
			   "a-1 [000] .... 1.2: x: y\n"
			   "a-1 [000] .... 1.3: x: y\n");
	EXPECT_TRUE(r.stats.header_counts);
	EXPECT_EQ(r.stats.header_in_buffer, 5u);
	EXPECT_EQ(r.stats.header_written, 9u);
	EXPECT_EQ(r.stats.lost_lines, 1u);
	// This is the sum of the LOST lines. The header's own difference, 9 written less 5 in the
	// buffer, is not added to it.
	EXPECT_EQ(r.stats.lost_events, 7u);
	EXPECT_EQ(r.stats.buffer_started, 1u);
	ASSERT_EQ(r.got.events.size(), 4u);
	// The "buffer started" line names CPU 1, and this event is on CPU 0. The flag waits for the
	// next event of its own CPU, at index 1.
	EXPECT_FALSE(r.got.events[0].buffer_started);
	EXPECT_TRUE(r.got.events[1].buffer_started);
	// The loss on CPU 0 passes over the event of CPU 1 that follows it in the file and goes to CPU
	// 0's next one.
	EXPECT_EQ(r.got.events[2].lost, 7u);
	// A loss is handed out once; the CPU's following event starts from zero again.
	EXPECT_EQ(r.got.events[3].lost, 0u);
}

// A file read in batches, their lines decoded in any number of threads,
// gives what a line by line reading gives: the same events in the same
// order with the same line numbers and values, the same figures and the
// same malformed samples, whatever lines the file mixes and wherever its
// chunks end.  (The first chunk of a file is read line by line: one chunk
// of the whole file is the reference.)
TEST(TextReader, BatchesDecodedInThreadsReadAsLineByLine)
{
	struct Everything : Consumer {
		Everything() : Consumer(Reads{true, true}) {}
		std::vector<std::string> calls;
		void event(const Event &) override { calls.push_back("event without its text"); }
		void event_with_text(const Event &e, const EventText &t) override
		{
			std::string s;
			for (int64_t v : {int64_t(e.ts_ns), int64_t(e.arg), int64_t(e.line), int64_t(e.lost), int64_t(e.cpu),
					  int64_t(e.pid), int64_t(e.tgid), int64_t(e.a), int64_t(e.b), int64_t(e.prio),
					  int64_t(e.next_prio), int64_t(e.target_cpu), int64_t(e.oom_score_adj),
					  int64_t(e.prev_state), int64_t(e.given), int64_t(e.context), int64_t(e.type),
					  int64_t(e.mark), int64_t(e.buffer_started), int64_t(e.lost_unknown)})
				s += std::to_string(v) + ",";
			s += std::string(e.comm.view()) + "|" + std::string(e.name_a.view()) + "|" + std::string(e.name_b.view());
			calls.push_back(s + "|" + std::string(t.name) + "|" + std::string(t.print) + (t.is_print ? "|p" : ""));
		}
		void dump_thread(pid_t tid, pid_t tgid, const Comm &n) override
		{
			calls.push_back("t" + std::to_string(tid) + "/" + std::to_string(tgid) + std::string(n.view()));
		}
		void dump_process(pid_t pid, std::string_view n) override { calls.push_back("p" + std::to_string(pid) + std::string(n)); }
	};
	// Some 700 KiB of lines: events of every form, and among them each kind
	// of line the reader judges by the lines before it.
	std::string text = "# tracer: nop\n# entries-in-buffer/entries-written: 9/9   #P:6\n";
	const std::string long_name(40, 'n');
	for (int i = 0; i < 6000; i++) {
		const std::string head = "  task-" + std::to_string(100 + i % 7) + " (  100) [00" + std::to_string(i % 5) +
					 "] d.h2. " + std::to_string(1000 + i) + ".000001: ";
		switch (i % 6) {
		case 0:
			text += head + "sched_switch: prev_comm=a b prev_pid=" + std::to_string(100 + i % 7) +
				" prev_prio=120 prev_state=D|K ==> next_comm=" + (i % 12 ? "c" : long_name) + " next_pid=7 next_prio=99\r\n";
			break;
		case 1: text += head + "sched_waking: comm=w pid=" + std::to_string(200 + i % 9) + " prio=-2 target_cpu=003\n"; break;
		case 2: text += head + "tracing_mark_write: B|100|eglSwapBuffers\n"; break;
		case 3: text += "   <...>-" + std::to_string(300 + i % 3) + " (-----) [001] .... " + std::to_string(1000 + i) + ".5: swap: (0x1)\n"; break;
		case 4: text += head + "sched_waking: comm=x prio=1\n"; break; // no pid: malformed
		default: text += head + "task_newtask: pid=12 comm=" + long_name + " clone_flags=3d0f00 oom_score_adj=-1000\n"; break;
		}
		if (i % 1000 == 500)
			text += "CPU:2 [LOST 5 EVENTS]\n##### CPU 3 buffer started ####\nnot a trace line\n\n";
		if (i == 2500)
			text += "PROCESS DUMP\nUSER PID TID CMD\nu0 100 101 render\nu0 100 102 Thread Pool\n\n";
		if (i == 3000)
			text += "  task-1 [005] .... 3999.0: x: " + std::string(70000, 'y') + "\n" // too long
				"  task-1 [007] .... 3999.1: x: y\n"                                     // beyond #P
				"  task-1 [001] .... 3999.2: x: \0y\n"s;                                  // a NUL byte
	}
	ASSERT_GT(text.size(), size_t(2) << 18);
	auto read = [&](size_t chunk, int helpers, ReadStats &st) {
		Everything got;
		Markers markers;
		TextReader reader(got, markers, helpers);
		for (size_t at = 0; at < text.size(); at += chunk)
			EXPECT_TRUE(reader.feed(std::string_view(text).substr(at, chunk)));
		reader.finish();
		st = reader.stats();
		return got.calls;
	};
	auto figures = [](const ReadStats &s) {
		return std::tuple(s.lines, s.event_lines, s.malformed, s.names_cut, s.lost_lines, s.lost_events,
				  s.buffer_started, s.dump_rows, s.max_cpu, s.header_cpus);
	};
	ReadStats want;
	const std::vector<std::string> line_by_line = read(text.size(), 0, want);
	EXPECT_EQ(want.malformed, 1000u + 6 + 3);
	EXPECT_EQ(want.malformed_first.size(), ReadStats::kSamples);
	for (const auto &[chunk, helpers] : {std::pair<size_t, int>{size_t(1) << 18, 3}, {size_t(1) << 18, 0}, {100003, 5}, {4093, 2}, {61, 1}}) {
		SCOPED_TRACE("chunks of " + std::to_string(chunk) + ", " + std::to_string(helpers) + " helpers");
		ReadStats st;
		const std::vector<std::string> got = read(chunk, helpers, st);
		ASSERT_EQ(got.size(), line_by_line.size());
		for (size_t i = 0; i < got.size(); i++)
			ASSERT_EQ(got[i], line_by_line[i]) << "call " << i;
		EXPECT_EQ(figures(st), figures(want));
		ASSERT_EQ(st.malformed_first.size(), want.malformed_first.size());
		for (size_t i = 0; i < st.malformed_first.size(); i++) {
			EXPECT_EQ(st.malformed_first[i].line, want.malformed_first[i].line);
			EXPECT_EQ(st.malformed_first[i].text, want.malformed_first[i].text);
		}
	}
}

// Payloads are split faster when their keys come in the kernel's order;
// any other order or content must decode as the general split says.
TEST(TextReader, PayloadsOffTheUsualFormatDecodeAlike)
{
	// A key counts at its first place after a blank. So "prev_comm=x prev_pid=7 prev_pid=10" gives
	// the name "x" and pid 7, even if a name held the first one, while in "aprev_pid=9" no blank
	// stands before the key and the text stays part of the name.
	struct {
		const char *name;
		const char *payload;
		bool ok;
		pid_t a = 0, b = 0;
		const char *name_a = "", *name_b = "";
	} const cases[] = {
		{"usual", "prev_comm=a prev_pid=10 prev_prio=120 prev_state=S ==> next_comm=b next_pid=11 next_prio=120", true, 10, 11,
		 "a", "b"},
		{"keys reordered", "next_pid=11 prev_pid=10 next_comm=b prev_comm=a", true, 10, 11, "a", "b"},
		{"a name holding a key", "prev_comm=x prev_pid=7 prev_pid=10 prev_prio=1 prev_state=R ==> next_comm=b next_pid=11",
		 true, 7, 11, "x", "b"},
		{"a name holding '=' and blanks", "prev_comm=a=b c prev_pid=10 prev_prio=1 prev_state=S ==> next_comm=d e next_pid=11",
		 true, 10, 11, "a=b c", "d e"},
		{"an extra field first", "cpu=3 prev_comm=a prev_pid=10 prev_state=S ==> next_comm=b next_pid=11", true, 10, 11, "a",
		 "b"},
		{"a key glued to a name", "prev_comm=aprev_pid=9 prev_pid=10 next_comm=b next_pid=11", true, 10, 11, "aprev_pid=9",
		 "b"},
		{"no next_pid", "prev_comm=a prev_pid=10 prev_prio=120 prev_state=S ==> next_comm=b", false},
		{"a pid that is not a number", "prev_comm=a prev_pid=1x next_comm=b next_pid=11", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		auto r = read_text(std::string("a-10 (10) [001] d..2 1.000000: sched_switch: ") + c.payload + "\n");
		if (!c.ok) {
			// A switch that lacks one of its pids, or has one that is not a number, is dropped
			// whole. No event with half its fields is handed on.
			EXPECT_EQ(r.got.events.size(), 0u);
			EXPECT_EQ(r.stats.malformed, 1u);
			continue;
		}
		ASSERT_EQ(r.got.events.size(), 1u);
		const Event &e = r.got.events[0];
		EXPECT_EQ(e.a, c.a);
		EXPECT_EQ(e.b, c.b);
		EXPECT_EQ(e.name_a.view(), c.name_a);
		EXPECT_EQ(e.name_b.view(), c.name_b);
	}
}

// ---- the file's bytes -------------------------------------------------------------

using fixtures::write_file;
const auto all_text = fixtures::text_of;

TEST(Input, GzipZstdOrPlainByContentOneMemberOrSeveral)
{
	std::string big;
	for (int i = 0; i < 20000; i++)
		big += "a-" + std::to_string(i) + " [000] d..2 1.000000: x: y\n";
	const std::string small = "b-1 [001] d..2 2.000000: x: z\n";
	struct {
		const char *name;
		std::string bytes, text;
	} const cases[] = {
		{"plain", big, big},
		{"gzip", fixtures::gzip(big), big},
		{"two members (cat a.gz b.gz)", fixtures::gzip(big) + fixtures::gzip(small), big + small},
		{"zstd", fixtures::zstd(big), big},
		{"two zstd frames with a skippable one between", fixtures::zstd(big) + std::string("\x5a\x2a\x4d\x18\x03\0\0\0abc", 11) + fixtures::zstd(small),
		 big + small},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		io::Input in;
		std::string err;
		ASSERT_TRUE(in.open(write_file("input.trace", c.bytes), err)) << err;
		EXPECT_TRUE(all_text(in) == c.text);
		EXPECT_TRUE(in.complete()) << in.problem();
	}
}

// A gzip or zstd file cut short is not a whole trace: the text read so far
// is handed out, and the end says what happened.
TEST(Input, DamagedCompressionEndsEarlyAndSaysSo)
{
	std::string text;
	for (int i = 0; i < 50000; i++)
		text += "a-" + std::to_string(i % 977) + " [000] d..2 " + std::to_string(i) + ".5: x: y\n";
	std::string gz = fixtures::gzip(text), zst = fixtures::zstd(text);
	auto corrupted = [](std::string b) {
		for (size_t i = b.size() / 2; i < b.size() / 2 + 64; i++)
			b[i] = static_cast<char>(b[i] ^ 0x5a);
		return b;
	};
	// A truncated file gives a start of the text; a corrupt one may give
	// garbage before the damage is found (at the latest by the check sum
	// at the member's end): either way the end says the data is not whole.
	struct {
		const char *name;
		std::string bytes;
		bool complete, prefix;
		const char *problem;
	} const cases[] = {
		{"truncated", gz.substr(0, gz.size() / 2), false, true, "the gzip data ends early (a truncated file?)"},
		{"without its trailer", gz.substr(0, gz.size() - 4), false, true, "truncated"},
		{"corrupt", corrupted(gz), false, false, "corrupt gzip data"},
		{"data after the stream", gz + "trailing junk", true, true, "data after the end of the gzip stream"},
		{"zstd, truncated", zst.substr(0, zst.size() / 2), false, true, "the zstd data ends early (a truncated file?)"},
		{"zstd, corrupt", corrupted(zst), false, false, "corrupt zstd data"},
		{"zstd, data after the stream", zst + "trailing junk", false, true, "corrupt zstd data"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		io::Input in;
		in.open_memory(c.bytes, "game.trace");
		std::string got = all_text(in);
		EXPECT_EQ(in.complete(), c.complete);
		EXPECT_NE(in.problem().find(c.problem), std::string::npos) << in.problem();
		if (c.prefix) {
			EXPECT_TRUE(text.starts_with(got)) << "what was read is the file's start";
		}
	}
}

// A gzip or zstd file inflates to io::inflate_bound() of its size at most
// (1 GiB for a small one): a bomb's text is read to the bound, and the end
// says the data was not read whole.  Members (frames) that each stay small
// count together.  Read from a file, the thread that decompresses ahead
// applies the bound as the caller's would.  (zstd frames: zlib inflates
// such a bomb at a quarter of the speed, through the same steps.)
TEST(Input, InflatingPastTheBoundEndsTheText)
{
	const std::string lines(size_t(64) << 20, '\n'), frame = fixtures::zstd(lines);
	std::string zst;
	for (int i = 0; i < 17; i++) // 17 * 64 MiB: past 1 GiB
		zst += frame;
	ASSERT_LT(zst.size(), io::kInflateFloor / io::kInflateRatio) << "small enough for the 1 GiB floor";
	const struct {
		const char *name;
		std::string bytes;
		bool from_file;
	} cases[] = {{"zstd frames", zst, false}, {"zstd frames, from a file", zst, true}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		io::Input in;
		std::string err;
		if (c.from_file)
			ASSERT_TRUE(in.open(write_file("bomb.trace", c.bytes), err)) << err;
		else
			in.open_memory(c.bytes, "bomb.trace");
		std::string_view chunk;
		uint64_t n = 0;
		while (in.next(chunk))
			n += chunk.size();
		EXPECT_EQ(n, io::kInflateFloor);
		EXPECT_FALSE(in.complete());
		EXPECT_NE(in.problem().find("data inflates past 1073741824 bytes (1 GiB, or 256 times the file's " +
					    std::to_string(c.bytes.size()) + " bytes"),
			  std::string::npos)
			<< in.problem();
	}
	// One gzip member alone is within the bound: read whole.
	io::Input whole;
	whole.open_memory(fixtures::gzip(lines), "fine.trace");
	EXPECT_EQ(all_text(whole).size(), lines.size());
	EXPECT_TRUE(whole.complete());
}

TEST(Input, ErrorsNameTheFile)
{
	io::Input in;
	std::string err;
	EXPECT_FALSE(in.open(::testing::TempDir() + "/absent.trace", err));
	EXPECT_NE(err.find("absent.trace"), std::string::npos) << err;
	io::Input dir;
	EXPECT_FALSE(dir.open(::testing::TempDir(), err));
	EXPECT_NE(err.find("directory"), std::string::npos) << err;
}

// A pipe is read as a file is, gzip by content, with no copy of its bytes
// anywhere (no temporary file is needed: none can be made here).
TEST(Input, APipeIsReadAsAFileIs)
{
	std::string text;
	for (int i = 0; i < 100000; i++)
		text += "line " + std::to_string(i) + "\n";
	std::string gz = fixtures::gzip(text);
	int p[2];
	ASSERT_EQ(pipe(p), 0);
	pid_t child = fork();
	if (child == 0) {
		close(p[0]);
		size_t off = 0;
		while (off < gz.size()) {
			ssize_t w = write(p[1], gz.data() + off, gz.size() - off);
			if (w <= 0)
				_exit(1);
			off += static_cast<size_t>(w);
		}
		_exit(0);
	}
	close(p[1]);
	ASSERT_EQ(setenv("TMPDIR", "/nonexistent/tavrik", 1), 0);
	io::Input in;
	std::string err;
	ASSERT_TRUE(in.open("/dev/fd/" + std::to_string(p[0]), err)) << err;
	EXPECT_TRUE(all_text(in) == text);
	EXPECT_TRUE(in.complete()) << in.problem();
	EXPECT_TRUE(in.gzip());
	unsetenv("TMPDIR");
	close(p[0]);
	waitpid(child, nullptr, 0);
}

// Reading in a thread of its own makes the same calls in the same order
// (many batches and chunks' worth, the header's and the dump's calls among
// the events), and stops when asked.
TEST(ReadBeside, MakesTheCallsOfAPassInTheirOrder)
{
	struct Log : Consumer {
		std::vector<std::string> calls;
		void event(const Event &e) override
		{
			calls.push_back("e" + std::to_string(e.line) + ":" + std::to_string(e.ts_ns) + std::string(e.comm.view()));
		}
		void dump_thread(pid_t tid, pid_t tgid, const Comm &n) override
		{
			calls.push_back("t" + std::to_string(tid) + "/" + std::to_string(tgid) + std::string(n.view()));
		}
		void dump_process(pid_t pid, std::string_view n) override { calls.push_back("p" + std::to_string(pid) + std::string(n)); }
		void live_facts(const LiveFacts &f) override { calls.push_back("f" + std::to_string(f.tgid)); }
		void live_task(pid_t tid, pid_t tgid, const Comm &n) override
		{
			calls.push_back("k" + std::to_string(tid) + "/" + std::to_string(tgid) + std::string(n.view()));
		}
	};
	std::string text = "# tavrik-live: tgid=100 render_tid=0 frame_period_ns=0 render_comm=\n"
			   "# tavrik-live-task: 101 100 render\n";
	for (int i = 0; i < 20000; i++) {
		text += "  task-" + std::to_string(100 + i % 7) + " [00" + std::to_string(i % 4) + "] d..2. " +
			std::to_string(1000 + i) + ".000001: sched_waking: comm=w pid=" + std::to_string(200 + i % 9) +
			" prio=120 target_cpu=001\n";
		if (i == 9000)
			text += "PROCESS DUMP\nUSER PID TID CMD\nu0 100 101 render\n\n";
	}
	const std::string path = write_file("beside.trace.gz", fixtures::gzip(text));
	auto pass = [&](bool beside, int stop_after) {
		Log log;
		io::Input in;
		std::string err;
		EXPECT_TRUE(in.open(path, err)) << err;
		int chunks = 0;
		if (beside)
			read_beside(in, log, Markers(), [&](uint64_t) { return ++chunks == stop_after; });
		else
			read_through(in, log, Markers(), [&] { return ++chunks == stop_after; });
		return log.calls;
	};
	const std::vector<std::string> serial = pass(false, 0), beside = pass(true, 0);
	ASSERT_EQ(serial.size(), 20000u + 3);
	EXPECT_TRUE(serial == beside);
	const std::vector<std::string> stopped = pass(true, 1);
	ASSERT_LT(stopped.size(), serial.size()) << "a pass asked to stop reads no further";
	// (the last may be the chunk's cut line, read as the end of the file)
	EXPECT_TRUE(std::equal(stopped.begin(), stopped.end() - 1, serial.begin()));

	// A consumer of the carried values gets them through the thread too.
	fixtures::Collected carried;
	io::Input in;
	std::string err;
	ASSERT_TRUE(in.open(path, err)) << err;
	read_beside(in, carried, Markers());
	ASSERT_EQ(carried.events.size(), 20000u);
	EXPECT_TRUE(carried.events[0].has(Slot::Prio) && carried.events[0].has(Slot::TargetCpu) &&
		    carried.events[0].has(Slot::Context));
	EXPECT_EQ(carried.events[0].target_cpu, 1);
}

// The reading thread decodes the values the replay does not read for a
// consumer that reads them, and for no other.
TEST(ReadBeside, DecodesWhatItsConsumerReads)
{
	struct Plain : Consumer {
		std::vector<Event> events;
		void event(const Event &e) override { events.push_back(e); }
		void dump_thread(pid_t, pid_t, const Comm &) override {}
		void dump_process(pid_t, std::string_view) override {}
	};
	const std::string path = write_file("carried.trace", "  w-7 [001] d.h2. 1.000001: sched_waking: comm=r pid=8 prio=120 target_cpu=003\n");
	auto read = [&](Consumer &c) {
		io::Input in;
		std::string err;
		ASSERT_TRUE(in.open(path, err)) << err;
		read_beside(in, c, Markers());
	};
	fixtures::Collected carried;
	Plain plain;
	read(carried);
	read(plain);
	ASSERT_EQ(carried.events.size(), 1u);
	ASSERT_EQ(plain.events.size(), 1u);
	EXPECT_TRUE(carried.events[0].has(Slot::TargetCpu));
	EXPECT_EQ(carried.events[0].target_cpu, 3);
	EXPECT_EQ(carried.events[0].context, kInHardirq);
	EXPECT_FALSE(plain.events[0].has(Slot::TargetCpu));
	EXPECT_FALSE(plain.events[0].has(Slot::Context));
}

// ---- time order -------------------------------------------------------------------

struct Stamp {
	int cpu;
	// The stamp in seconds; order() turns it into ns.
	double s;
};

struct Ordered {
	std::vector<uint64_t> lines; // handed on, in order
	uint64_t outliers = 0, too_old = 0, reordered = 0, too_old_for_room = 0;
	std::vector<Loss> losses;
};

Ordered order(const std::vector<Stamp> &in, const std::vector<std::pair<size_t, uint64_t>> &lost = {})
{
	fixtures::Collected out;
	TimeOrder o(out);
	for (size_t i = 0; i < in.size(); i++) {
		Event e;
		e.cpu = in[i].cpu;
		e.ts_ns = static_cast<uint64_t>(in[i].s * 1e9 + 0.5);
		e.line = i + 1;
		for (auto [at, n] : lost)
			if (at == i)
				e.lost = n;
		o.event(e);
	}
	o.finish();
	Ordered r;
	for (const Event &e : out.events)
		r.lines.push_back(e.line);
	r.outliers = o.outliers();
	r.too_old = o.too_old();
	r.too_old_for_room = o.too_old_for_room();
	r.reordered = o.reordered();
	r.losses = o.losses();
	for (size_t i = 1; i < out.events.size(); i++)
		EXPECT_LE(out.events[i - 1].ts_ns, out.events[i].ts_ns) << "handed on in time order";
	return r;
}

TEST(TimeOrder, MergesNearDisorderAndDropsWhatCannotBeTrusted)
{
	using V = std::vector<uint64_t>;
	struct {
		const char *name;
		std::vector<Stamp> in;
		V lines;
		uint64_t outliers, too_old, reordered;
	} const cases[] = {
		{"in order", {{0, 1.0}, {1, 1.1}, {0, 1.2}, {1, 1.3}}, {1, 2, 3, 4}, 0, 0, 0},
		{"CPUs interleaved slightly out of order", {{0, 1.0}, {1, 1.2}, {0, 1.1}, {1, 1.3}}, {1, 3, 2, 4}, 0, 0, 1},
		{"equal stamps keep file order", {{1, 1.0}, {0, 1.0}, {1, 1.0}}, {1, 2, 3}, 0, 0, 0},
		{"a line far in the future", {{0, 1.0}, {0, 1.1}, {1, 99999.0}, {0, 1.2}, {0, 1.3}}, {1, 2, 4, 5}, 1, 0, 0},
		{"a line far in the past", {{0, 10.0}, {0, 10.1}, {1, 0.000001}, {0, 10.2}, {0, 10.3}}, {1, 2, 4, 5}, 1, 0, 0},
		{"the first line far off", {{0, 5000.0}, {0, 1.0}, {0, 1.1}, {0, 1.2}}, {2, 3, 4}, 1, 0, 0},
		{"the last line far off", {{0, 1.0}, {0, 1.1}, {0, 1.2}, {0, 7777.0}}, {1, 2, 3}, 1, 0, 0},
		{"real gaps between sparse events", {{0, 1.0}, {0, 3.0}, {0, 5.0}, {0, 5.1}, {0, 9.0}}, {1, 2, 3, 4, 5}, 0, 0, 0},
		{"a reversed trace", {{0, 9.0}, {0, 7.5}, {0, 6.0}, {0, 4.5}, {0, 3.0}, {0, 1.5}}, {2, 1}, 0, 4, 1},
		{"a CPU's lines later than the window", {{0, 1.0}, {0, 2.0}, {0, 3.0}, {0, 3.1}, {1, 1.5}, {1, 1.6}, {0, 3.2}},
		 {1, 2, 3, 4, 7}, 0, 2, 0},
		{"a last line after a gap is kept", {{0, 1.0}, {0, 1.1}, {0, 30.0}}, {1, 2, 3}, 0, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Ordered r = order(c.in);
		EXPECT_EQ(r.lines, c.lines);
		EXPECT_EQ(r.outliers, c.outliers);
		EXPECT_EQ(r.too_old, c.too_old);
		EXPECT_EQ(r.reordered, c.reordered);
		EXPECT_EQ(r.too_old_for_room, 0u);
	}
	// More than kMaxPending events within a second: the oldest go on
	// early, and an event older than those, though well within the window,
	// is dropped for want of room (which the answer says apart).
	std::vector<Stamp> busy;
	for (size_t i = 0; i < TimeOrder::kMaxPending + 100; i++)
		busy.push_back({0, 1.0 + static_cast<double>(i) * 1e-9});
	busy.push_back({1, 1.0});
	busy.push_back({0, 1.001});
	Ordered r = order(busy);
	EXPECT_EQ(r.too_old, 1u);
	EXPECT_EQ(r.too_old_for_room, 1u);
	EXPECT_EQ(r.lines.size(), busy.size() - 1);
}

// A live run's CPUs, pushed as their buffers give them: a watermark lets
// through, in stamp order (the lower CPU first at equal stamps), what lies
// before it, but on a CPU with more waiting in the kernel only what lies
// before its last event read; the tap sees them in that order and may
// leave one out; the end lets the rest through.
TEST(TimeOrder, PerCpuPushesEnterUnderTheWatermark)
{
	fixtures::Collected out;
	TimeOrder o(out);
	std::vector<uint64_t> tapped; // lines, in the order the tap saw them
	const TimeOrder::Tap tap = [&](const Event &e) {
		tapped.push_back(e.line);
		return e.line != 6; // line 6 is before the run's start, say
	};
	auto push = [&](int cpu, double s, uint64_t line) {
		Event e;
		e.cpu = cpu;
		e.ts_ns = static_cast<uint64_t>(s * 1e9 + 0.5);
		e.line = line;
		o.push(e);
	};
	push(1, 1.0, 1);
	push(1, 1.3, 2);
	push(0, 1.0, 3);
	push(0, 1.1, 4);
	push(2, 1.05, 5);
	push(2, 1.2, 6);
	// CPU 2 has more waiting: up to 1.2 s at most, whatever the watermark.
	o.watermark(2000000000, {true, true, false}, tap);
	EXPECT_EQ(tapped, (std::vector<uint64_t>{3, 1, 5, 4}));
	o.watermark(1250000000, {true, true, true}, tap);
	EXPECT_EQ(tapped, (std::vector<uint64_t>{3, 1, 5, 4, 6}));
	push(0, 1.4, 7);
	o.finish(tap);
	EXPECT_EQ(tapped, (std::vector<uint64_t>{3, 1, 5, 4, 6, 2, 7}));
	std::vector<uint64_t> lines;
	for (const Event &e : out.events)
		lines.push_back(e.line);
	EXPECT_EQ(lines, (std::vector<uint64_t>{3, 1, 5, 4, 2, 7})) << "in time order, without the one left out";

	// Beyond kMaxHeld pushed events the oldest go on whatever the watermark.
	fixtures::Collected out2;
	TimeOrder full(out2);
	Event e;
	for (size_t i = 0; i < TimeOrder::kMaxHeld + 5; i++, e.ts_ns += 1000)
		full.push(e);
	size_t entered = 0;
	full.watermark(0, {true}, [&](const Event &) { return ++entered; });
	EXPECT_EQ(entered, 5u);
}

TEST(TimeOrder, LossesSpanFromTheCpusPreviousEvent)
{
	Ordered r = order({{0, 1.0}, {1, 1.1}, {0, 1.2}, {1, 1.3}, {0, 1.4}}, {{3, 12}, {4, 5}});
	ASSERT_EQ(r.losses.size(), 2u);
	EXPECT_EQ(r.losses[0].cpu, 1);
	EXPECT_EQ(r.losses[0].from_ns, 1100000000u);
	EXPECT_EQ(r.losses[0].to_ns, 1300000000u);
	EXPECT_EQ(r.losses[0].events, 12u);
	EXPECT_EQ(r.losses[1].cpu, 0);
	EXPECT_EQ(r.losses[1].from_ns, 1200000000u);
	EXPECT_EQ(r.losses[1].to_ns, 1400000000u);

	// Past kMaxLosses places the last grows to cover the rest (on any CPU):
	// every loss still reaches the frames it touches, and none is uncounted.
	std::vector<Stamp> many;
	std::vector<std::pair<size_t, uint64_t>> lost;
	const size_t n = TimeOrder::kMaxLosses + 10;
	for (size_t i = 0; i < n; i++) {
		many.push_back({static_cast<int>(i % 2), 1.0 + static_cast<double>(i) * 0.001});
		if (i >= 2)
			lost.push_back({i, 1});
	}
	Ordered capped = order(many, lost);
	ASSERT_EQ(capped.losses.size(), TimeOrder::kMaxLosses);
	uint64_t events = 0;
	for (const Loss &l : capped.losses)
		events += l.events;
	EXPECT_EQ(events, n - 2);
	const Loss &last = capped.losses.back();
	EXPECT_EQ(last.cpu, -1);
	EXPECT_EQ(last.to_ns, static_cast<uint64_t>(many.back().s * 1e9 + 0.5));
}

// Events of every shape, many more than one buffer holds (so they go
// through the file), read back with every field as it was: names given
// again, changed, or shared by ids that meet in the name table; stamps and
// lines that go back; the rare fields; the carried values.
TEST(EventSpool, EveryFieldReadsBackAsItWas)
{
	std::mt19937_64 rng(7);
	auto pick = [&](uint64_t n) { return rng() % n; };
	const std::string names[] = {"", "a", "render", "Thread Pool 12", "fifteen-bytes!!"};
	std::vector<Event> in;
	for (int i = 0; i < 60000; i++) {
		Event e;
		e.ts_ns = pick(8) ? 1000000000ull + i * 1000 + pick(3) : pick(uint64_t(1) << 62);
		e.line = pick(10) ? static_cast<uint64_t>(i) : pick(~0ull);
		e.cpu = static_cast<int32_t>(pick(256));
		e.pid = static_cast<pid_t>(pick(4) ? pick(5000) : pick(kMaxPid + 1));
		e.tgid = pick(3) ? kNoTgid : static_cast<pid_t>(pick(5000));
		e.a = pick(2) ? 0 : static_cast<pid_t>(pick(5000)) - 2;
		e.b = pick(3) ? 0 : e.pid + 1024; // the same slot of the name table as the line's task, another id
		e.comm = Comm(names[pick(5)]);
		e.name_a = Comm(names[pick(5)]);
		e.name_b = Comm(names[pick(5)]);
		e.type = static_cast<EventType>(pick(static_cast<uint64_t>(EventType::Named) + 1));
		e.mark = static_cast<Mark>(pick(static_cast<uint64_t>(Mark::Vsync) + 1));
		e.arg = pick(4) ? 0 : rng();
		e.lost = pick(5) ? 0 : rng();
		e.buffer_started = pick(7) == 0;
		e.lost_unknown = pick(7) == 0;
		// The carried values, given or not, in their whole ranges.
		if (pick(2)) {
			e.given = static_cast<uint16_t>(pick(1u << 13));
			e.prio = static_cast<int16_t>(pick(3) ? 0 : rng());
			e.next_prio = static_cast<int16_t>(pick(3) ? 0 : rng());
			e.target_cpu = static_cast<int16_t>(pick(3) ? 0 : rng());
			e.oom_score_adj = static_cast<int16_t>(pick(3) ? 0 : rng());
			e.prev_state = static_cast<uint16_t>(pick(3) ? 0 : rng());
			e.context = static_cast<uint8_t>(pick(3) ? 0 : rng());
		}
		in.push_back(e);
	}
	EventSpool s;
	for (const Event &e : in)
		s.put(e);
	ASSERT_TRUE(s.end_writing()) << s.error();
	EXPECT_GT(s.bytes(), EventSpool::kBlock) << "through the file";
	auto fields = [](const Event &e) {
		return std::tie(e.ts_ns, e.arg, e.line, e.cpu, e.pid, e.tgid, e.a, e.b, e.comm, e.name_a, e.name_b, e.type,
				e.mark, e.buffer_started, e.lost, e.lost_unknown, e.given, e.prio, e.next_prio, e.target_cpu,
				e.oom_score_adj, e.prev_state, e.context);
	};
	Event got;
	for (size_t i = 0; i < in.size(); i++) {
		ASSERT_TRUE(s.next(got)) << i << ": " << s.error();
		ASSERT_TRUE(fields(got) == fields(in[i])) << i;
	}
	EXPECT_FALSE(s.next(got));
	EXPECT_EQ(s.error(), "");
	EXPECT_EQ(s.bytes_read(), s.bytes());
}

// What fits in the buffer needs no file; beyond it, a folder where none
// can be made is said, and nothing is read back.
TEST(EventSpool, SaysWhenItsFileCannotBeMade)
{
	ASSERT_EQ(setenv("TMPDIR", "/nonexistent/tavrik", 1), 0);
	for (int n : {100, 100000}) {
		SCOPED_TRACE(n);
		EventSpool s;
		Event e;
		e.comm = Comm("x");
		for (int i = 0; i < n; i++, e.ts_ns += 1000)
			s.put(e);
		const bool fits = n == 100;
		EXPECT_EQ(s.end_writing(), fits);
		EXPECT_EQ(s.error(), fits ? "" : "cannot make a temporary file in /nonexistent/tavrik: No such file or directory");
		Event got;
		EXPECT_EQ(s.next(got), fits);
	}
	unsetenv("TMPDIR");
}

} // namespace
} // namespace tavrik::trace
