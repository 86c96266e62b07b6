// SPDX-License-Identifier: GPL-2.0
#include <gtest/gtest.h>

#include <string>

#include "tools/tavrik/trace.h"

namespace tavrik::trace {
namespace {

// Checks the text trace reader in layers: single lines through parse_line, single payloads through
// payload_field and payload_int, whole texts through TraceBuilder into a Trace, and files on disk
// through read_file. The lower layers are mostly driven by tables that pair an input with its
// expected fields, and SCOPED_TRACE names the row that failed. Whole texts go through build(),
// which gives each call a fresh Trace, so counts and line numbers start anew. The file tests write
// plain text to the temporary directory, pack it with gzip and expect the same bytes back.
struct LineCase {
	const char *name;
	const char *text;
	LineKind kind;
	// The defaults from here down let an Ignored or Malformed row stop after its kind; the loop
	// compares these members for Event rows only.
	const char *comm = "";
	pid_t pid = 0;
	// kNoTgid stands both for a header without the tgid column and for one filled with dashes, as
	// on the idle task's line.
	pid_t tgid = kNoTgid;
	int cpu = 0;
	// A stamp with a decimal point is seconds and is scaled by its number of decimals: 1.5 gives
	// 1500000000 and 5.000000001 gives 5000000001. A stamp without a point is taken as nanoseconds
	// unchanged.
	uint64_t ts_ns = 0;
	const char *event = "";
	const char *payload = "";
};

// The task name may itself hold blanks, dashes and brackets, so the pid is what follows the last
// dash before the tgid or CPU column: "Thread Pool-x-77" splits into "Thread Pool-x" and 77. The
// tgid and flags columns may each be absent. An empty payload is valid but an empty event name is
// not, and a tenth decimal makes the stamp malformed, being finer than a nanosecond.
TEST(ParseLine, HeaderVariants)
{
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
		{"uprobe line, no flags field", "glxgears-40 [000] 3.000000: swap: (0x7f00)", LineKind::Event, "glxgears", 40, kNoTgid,
		 0, 3000000000, "swap", "(0x7f00)"},
		{"uprobe line with tgid", "             etr-28179   (  28179) [004] DBZff  1710.131558: swap: (0x7f1a8a704c00)",
		 LineKind::Event, "etr", 28179, 28179, 4, 1710131558000, "swap", "(0x7f1a8a704c00)"},
		{"integer stamp is ns", "a-1 [000] d..1 12345678901: x: y", LineKind::Event, "a", 1, kNoTgid, 0, 12345678901, "x", "y"},
		{"empty payload", "a-1 [000] .... 1.000000: sys_enter_sched_yield:", LineKind::Event, "a", 1, kNoTgid, 0,
		 1000000000, "sys_enter_sched_yield", ""},
		{"comment", "# tracer: nop", LineKind::Ignored},
		{"blank", "   ", LineKind::Ignored},
		{"lost events", "CPU:3 [LOST 123 EVENTS]", LineKind::Ignored},
		{"garbage", "hello world", LineKind::Malformed},
		{"bad stamp", "a-1 [000] d..2 12.x: sched_switch: y", LineKind::Malformed},
		{"no pid", "abc [000] d..2 1.0: x: y", LineKind::Malformed},
		{"no event name", "a-1 [000] d..2 1.000000: ", LineKind::Malformed},
		{"stamp with ten decimals", "a-1 [000] d..2 1.0000000001: x: y", LineKind::Malformed},
	};
	for (const LineCase &c : cases) {
		SCOPED_TRACE(c.name);
		Line l;
		// ASSERT leaves the whole test at the first wrong kind, so the rows after it do not run;
		// the EXPECT checks below let the loop go on.
		ASSERT_EQ(parse_line(c.text, l), c.kind);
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

// A value extends to the next " key=" or to the arrow, not to the next blank. That keeps "Thread
// Pool" whole and ends prev_state at "S", before " ==> ".
TEST(PayloadField, ValuesWithBlanksAndTheSwitchArrow)
{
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
		ASSERT_TRUE(payload_field(p, c.key, v));
		EXPECT_EQ(v, c.value);
	}
	std::string_view v;
	EXPECT_FALSE(payload_field(p, "pid", v)) << "a key only matches whole"; // prev_pid, next_pid are other keys
	int64_t n;
	EXPECT_TRUE(payload_int("comm=a pid=42 prio=1", "pid", n));
	EXPECT_EQ(n, 42);
	// The key is present here, so the refusal comes from the value: text that is not a number
	// fails just as a missing key does.
	EXPECT_FALSE(payload_int("comm=a pid=x4", "pid", n));
}

// The text is handed over in one piece, so line numbers in the result count from the start of this
// string.
Trace build(const std::string &text)
{
	Trace t;
	TraceBuilder b(t);
	b.add_text(text);
	return t;
}

// Nine event lines follow one comment line, and the events must come out in text order, because
// the checks address them by position.
TEST(TraceBuilder, DecodesTheEventsTheReplayUses)
{
	Trace t = build(
		"# entries-in-buffer/entries-written: 9/9   #P:4\n"
		"a-10 (10) [001] d..2 1.000000: sched_switch: prev_comm=a prev_pid=10 prev_prio=120 prev_state=S ==> next_comm=b c next_pid=11 next_prio=120\n"
		"a-10 (10) [001] d..2 1.000001: sched_waking: comm=b c pid=11 prio=120 target_cpu=002\n"
		"a-10 (10) [001] .... 1.000002: task_newtask: pid=12 comm=a clone_flags=3d0f00 oom_score_adj=0\n"
		"a-10 (10) [001] d..2 1.000003: sched_wakeup_new: comm=a pid=12 prio=120 target_cpu=000\n"
		"a-12 (10) [000] .... 1.000004: task_rename: pid=12 oldcomm=a newcomm=worker oom_score_adj=0\n"
		"a-12 (10) [000] .... 1.000005: tracing_mark_write: B|10|dequeueBuffer\n"
		"a-12 (10) [000] .... 1.000006: print: tracing_mark_write: E|10\n"
		"a-12 (10) [000] .... 1.000007: sched_process_exit: comm=worker pid=12 prio=120\n"
		"a-12 (10) [000] .... 1.000008: sched_wakeup: comm=b pid=11 prio=120 target_cpu=002\n");
	EXPECT_EQ(t.header_cpus, 4);
	EXPECT_EQ(t.malformed, 0u);
	// ASSERT rather than EXPECT, since e[0] to e[8] would be read out of bounds if fewer events
	// were decoded.
	ASSERT_EQ(t.events.size(), 9u);
	const Event *e = t.events.data();
	EXPECT_EQ(e[0].type, EventType::Switch);
	// For a switch, a is the thread that leaves the CPU and b the one that comes on. Names are
	// stored as indexes into t.names.
	EXPECT_EQ(e[0].a, 10);
	EXPECT_EQ(e[0].b, 11);
	EXPECT_EQ(t.names[e[0].name_b], "b c");
	EXPECT_EQ(e[1].type, EventType::Waking);
	// The thread being woken, 11, not thread 10, whose line header carries the event.
	EXPECT_EQ(e[1].a, 11);
	EXPECT_EQ(e[2].type, EventType::NewTask);
	EXPECT_EQ(e[2].a, 12);
	// clone_flags is printed in hexadecimal without a prefix, so the digits must not be read as
	// decimal.
	EXPECT_EQ(e[2].arg, 0x3d0f00u);
	EXPECT_EQ(e[3].type, EventType::WakeupNew);
	EXPECT_EQ(e[4].type, EventType::Rename);
	// A rename keeps newcomm, so name_a is the name that holds from this event on.
	EXPECT_EQ(t.names[e[4].name_a], "worker");
	EXPECT_EQ(e[5].type, EventType::SliceBegin);
	// The pid comes from the marker text "B|10|", although thread 12 wrote the line. The end
	// marker below arrives under the event name print and must decode to a slice event all the
	// same.
	EXPECT_EQ(e[5].a, 10);
	EXPECT_EQ(t.names[e[5].name_a], "dequeueBuffer");
	EXPECT_EQ(e[6].type, EventType::SliceEnd);
	EXPECT_EQ(e[7].type, EventType::ProcessExit);
	EXPECT_EQ(e[8].type, EventType::Named) << "sched_wakeup is not used for attribution";
	EXPECT_EQ(t.names[e[8].name_a], "sched_wakeup");
	// The bracketed CPUs go no higher than 1, so the 4 has to come from "#P:4" in the header
	// comment.
	EXPECT_EQ(t.nr_cpu_ids(), 4);
}

TEST(TraceBuilder, CountsMalformedLinesWithTheirNumbers)
{
	Trace t = build("# tracer: nop\n"
			"a-1 [000] d..2 1.0: sched_waking: comm=x prio=1\n" // no pid
			"not a trace line\n"
			"a-1 [002] d..2 1.1: sched_switch: prev_pid=1 next_pid=0\n");
	EXPECT_EQ(t.malformed, 2u);
	ASSERT_EQ(t.malformed_first.size(), 2u);
	EXPECT_EQ(t.malformed_first[0].line, 2u);
	EXPECT_EQ(t.malformed_first[1].line, 3u);
	ASSERT_EQ(t.events.size(), 1u);
	EXPECT_EQ(t.nr_cpu_ids(), 3) << "no #P: the highest CPU id plus one";
}

TEST(TraceBuilder, SystraceHtmlWithProcessDump)
{
	Trace t = build("<!DOCTYPE html>\n<html><head></head><body>\n"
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
	EXPECT_TRUE(t.systrace_html);
	ASSERT_EQ(t.events.size(), 1u);
	EXPECT_EQ(t.events[0].type, EventType::SliceBegin);
	EXPECT_EQ(t.events[0].line, 14u) << "line numbers count from the top of the file";
	// The dump maps each TID to its PID, so thread 301 belongs to process 300. The map's at()
	// throws on a missing key, which fails the test.
	EXPECT_EQ(t.dump_tgid.at(301), 300);
	EXPECT_EQ(t.dump_tgid.at(300), 300);
	EXPECT_EQ(t.names[t.dump_name.at(301)], "RenderThread");
	// Only the bogus line counts. The markup, the JSON block and the process dump are passed over
	// without being taken for bad trace lines.
	EXPECT_EQ(t.malformed, 1u);
	EXPECT_EQ(t.malformed_first.at(0).line, 15u);
}

// Payloads are split faster when their keys come in the kernel's order;
// any other order or content must decode as the general split says.
TEST(TraceBuilder, PayloadsOffTheUsualFormatDecodeAlike)
{
	// A key counts only at the start or after a blank, and its first occurrence wins. So "x
	// prev_pid=7 prev_pid=10" gives name "x" and pid 7, while in "aprev_pid=9 prev_pid=10" the
	// glued text stays part of the name and the pid is 10.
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
		Trace t = build(std::string("a-10 (10) [001] d..2 1.000000: sched_switch: ") + c.payload + "\n");
		if (!c.ok) {
			// A refused payload must leave no half-filled event behind, only the count.
			EXPECT_EQ(t.events.size(), 0u);
			EXPECT_EQ(t.malformed, 1u);
			continue;
		}
		ASSERT_EQ(t.events.size(), 1u);
		const Event &e = t.events[0];
		EXPECT_EQ(e.a, c.a);
		EXPECT_EQ(e.b, c.b);
		EXPECT_EQ(t.names[e.name_a], c.name_a);
		EXPECT_EQ(t.names[e.name_b], c.name_b);
	}
}

TEST(ReadFile, ReadsGzipAndPlainAlike)
{
	const std::string text = "a-1 [000] d..2 1.000000: x: y\n";
	std::string dir = ::testing::TempDir();
	std::string plain = dir + "/plain.trace", gz = dir + "/packed.trace.gz";
	{
		FILE *f = std::fopen(plain.c_str(), "w");
		std::fputs(text.c_str(), f);
		// Closing flushes the buffered text; gzip, run next as a separate process, would otherwise
		// find the file empty.
		std::fclose(f);
	}
	ASSERT_EQ(std::system(("gzip -c " + plain + " > " + gz).c_str()), 0);
	for (const std::string &p : {plain, gz}) {
		SCOPED_TRACE(p);
		std::string out, err;
		ASSERT_TRUE(read_file(p, out, err)) << err;
		EXPECT_EQ(out, text);
	}
	std::string out, err;
	EXPECT_FALSE(read_file(dir + "/absent.trace", out, err));
	// The error text has to name the path that could not be opened.
	EXPECT_NE(err.find("absent.trace"), std::string::npos);
}

// The reader sizes its buffer from the gzip trailer, which only knows the
// last member: a file of several members (what `cat a.gz b.gz` makes) must
// still come out whole.
TEST(ReadFile, GzipOfSeveralMembersComesOutWhole)
{
	// The large member comes first so that the trailer misleads: it reports the 30 bytes of the
	// small text, while the whole is 668890 + 30 = 668920 bytes.
	std::string big;
	for (int i = 0; i < 20000; i++)
		big += "a-" + std::to_string(i) + " [000] d..2 1.000000: x: y\n";
	const std::string small = "b-1 [001] d..2 2.000000: x: z\n";
	std::string dir = ::testing::TempDir();
	std::string a = dir + "/member-a.trace", b = dir + "/member-b.trace", gz = dir + "/members.trace.gz";
	for (auto [path, text] : {std::pair{a, big}, std::pair{b, small}}) {
		FILE *f = std::fopen(path.c_str(), "w");
		std::fwrite(text.data(), 1, text.size(), f);
		std::fclose(f);
	}
	// The second gzip appends with >>, which yields one file with two complete members.
	ASSERT_EQ(std::system(("gzip -c " + a + " > " + gz + " && gzip -c " + b + " >> " + gz).c_str()), 0);
	Text t;
	std::string err;
	ASSERT_TRUE(read_file(gz, t, err)) << err;
	EXPECT_EQ(t.view().size(), big.size() + small.size());
	// Compared inside EXPECT_TRUE so that a mismatch does not print both texts in full; the size
	// check above already gives useful numbers.
	EXPECT_TRUE(t.view() == big + small);
}

} // namespace
} // namespace tavrik::trace
