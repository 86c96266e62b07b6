// SPDX-License-Identifier: GPL-2.0
//
// Perfetto traces: the wire format, the reader against the text reader on
// the same events, both event forms, compressed packets, lost data and
// hostile files; then the conversion round trip: every committed text
// trace replays to byte-identical JSON Lines from its Perfetto form, with
// the compact form and without.  Fixtures are encoded here
// (fixtures::pf); field numbers are written as the format defines them,
// not through the reader's own table.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <map>
#include <regex>
#include <cstdlib>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/tools/fixtures.h"
#include "tools/tavrik/report/report.h"
#include "tools/tavrik/trace/event_table.h"
#include "tools/tavrik/trace/read.h"
#include "tools/tavrik/trace/perfetto/reader.h"
#include "tools/tavrik/trace/perfetto/wire.h"
#include "tools/tavrik/trace/perfetto/writer.h"
#include "tools/tavrik/trace/time_order.h"

namespace tavrik::trace {
namespace {

using fixtures::pf::Msg;
namespace pft = fixtures::pf;

// ---- the wire format -------------------------------------------------------------

TEST(PerfettoWire, KnownEncodingsBothWays)
{
	// The protobuf documentation's own example: field 1, varint 150.
	std::string b;
	pb::put_uint(b, 1, 150);
	EXPECT_EQ(b, "\x08\x96\x01");
	pb::Message m(b);
	pb::Field f;
	ASSERT_TRUE(m.next(f));
	EXPECT_EQ(f.number, 1u);
	EXPECT_EQ(f.wire, pb::kVarint);
	EXPECT_EQ(f.value, 150u);
	EXPECT_FALSE(m.next(f));
	EXPECT_TRUE(m.ok());
	b.clear();
	pb::put_bytes(b, 2, "testing");
	EXPECT_EQ(b, "\x12\x07testing");
	b.clear();
	pb::put_int(b, 2, -1); // an int32 -1: ten bytes of two's complement
	EXPECT_EQ(b, "\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01");
	pb::Message neg(b);
	ASSERT_TRUE(neg.next(f));
	EXPECT_EQ(static_cast<int64_t>(f.value), -1);
	// The largest varint, and fixed fields little-endian.
	const std::string fixed_bytes("\x09\x01\x02\x03\x04\x05\x06\x07\x08\x15\x01\x02\x03\x04", 14);
	pb::Message fixed(fixed_bytes);
	ASSERT_TRUE(fixed.next(f));
	EXPECT_EQ(f.value, 0x0807060504030201u);
	ASSERT_TRUE(fixed.next(f));
	EXPECT_EQ(f.value, 0x04030201u);
}

TEST(PerfettoWire, HostileEncodingsBreakTheMessage)
{
	const struct {
		const char *name;
		std::string bytes;
	} cases[] = {
		{"a varint of eleven bytes", "\x08" + std::string(10, '\xff') + "\x01"},
		{"a tenth byte beyond 64 bits", "\x08" + std::string(9, '\xff') + "\x02"},
		{"a varint cut", "\x08\x96"},
		{"a length past the end", "\x12\x08" "abc"},
		{"a length of 2^63", "\x12" + std::string(9, '\x80') + "\x01"},
		{"field number 0", std::string("\x00\x01", 2)},
		{"a group start", "\x0b"},
		{"a group end", "\x0c"},
		{"wire type 6", "\x0e\x00"},
		{"wire type 7", "\x0f\x00"},
		{"a fixed64 cut", "\x09\x01\x02"},
		{"a tag beyond field 2^29-1", "\x80\x80\x80\x80\x10\x00"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		pb::Message m(c.bytes);
		pb::Field f;
		while (m.next(f)) {
		}
		EXPECT_FALSE(m.ok());
	}
	const std::string max_bytes = "\x08" + std::string(9, '\xff') + "\x01";
	pb::Message max(max_bytes);
	pb::Field f;
	ASSERT_TRUE(max.next(f));
	EXPECT_EQ(f.value, UINT64_MAX);
}

// ---- the reader ------------------------------------------------------------------

struct Got {
	fixtures::Collected got;
	ReadStats stats;
};

Got read(const std::string &bytes, const std::string &frame_event = {})
{
	fixtures::Read r = fixtures::read_any(bytes, frame_event);
	EXPECT_STREQ(r.stats.at, "packet") << "not read as a Perfetto trace";
	return {r.got, r.stats};
}

// The values the replay does not read: given alike, and alike where given
// (`except`: slots one side cannot carry).
void expect_same_carried(const Event &w, const Event &g, uint16_t except = 0)
{
	for (Slot s : {Slot::Prio, Slot::NextPrio, Slot::PrevState, Slot::TargetCpu, Slot::OomScoreAdj, Slot::NameB, Slot::Context}) {
		if (except & bit(s))
			continue;
		SCOPED_TRACE("slot " + std::to_string(static_cast<int>(s)));
		EXPECT_EQ(w.has(s), g.has(s));
		if (s == Slot::NameB) {
			EXPECT_EQ(w.name_b.view(), g.name_b.view());
		} else if (s == Slot::Context) {
			EXPECT_EQ(w.context, g.context);
		} else {
			EXPECT_EQ(w.value(s), g.value(s));
		}
	}
}

void expect_same_events(const std::vector<Event> &want, const std::vector<Event> &got)
{
	ASSERT_EQ(want.size(), got.size());
	for (size_t i = 0; i < want.size(); i++) {
		SCOPED_TRACE("event " + std::to_string(i));
		const Event &w = want[i], &g = got[i];
		EXPECT_EQ(w.ts_ns, g.ts_ns);
		EXPECT_EQ(w.cpu, g.cpu);
		EXPECT_EQ(w.pid, g.pid);
		EXPECT_EQ(w.tgid, g.tgid);
		EXPECT_EQ(w.comm.view(), g.comm.view());
		EXPECT_EQ(static_cast<int>(w.type), static_cast<int>(g.type));
		EXPECT_EQ(w.a, g.a);
		EXPECT_EQ(w.b, g.b);
		EXPECT_EQ(w.name_a.view(), g.name_a.view());
		EXPECT_EQ(w.name_b.view(), g.name_b.view());
		EXPECT_EQ(w.arg, g.arg);
		EXPECT_EQ(static_cast<int>(w.mark), static_cast<int>(g.mark));
		expect_same_carried(w, g);
	}
}

// Every event the replay decodes, in both files: the same Events.  The
// Perfetto file has unknown fields at every level, which are skipped.
TEST(PerfettoReader, GivesTheTextReadersEventsForTheSameEvents)
{
	const std::string text =
		"# tracer: nop\n"
		"  game-100 (100) [000] d..2 10.000000: sched_switch: prev_comm=game prev_pid=100 prev_prio=120 prev_state=S ==> next_comm=render next_pid=101 next_prio=120\n"
		"  render-101 (100) [000] d..2 10.000100: sched_waking: comm=worker pid=102 prio=120 target_cpu=000\n"
		"  render-101 (100) [000] .... 10.000200: task_newtask: pid=103 comm=render clone_flags=3d0f00 oom_score_adj=0\n"
		"  render-101 (100) [000] d..2 10.000300: sched_wakeup_new: comm=render pid=103 prio=120 target_cpu=000\n"
		"  render-101 (100) [000] .... 10.000400: task_rename: pid=103 oldcomm=render newcomm=helper oom_score_adj=0\n"
		"  render-101 (100) [000] .... 10.000500: sched_process_fork: comm=render pid=101 child_comm=render child_pid=104\n"
		"  render-101 (100) [000] .... 10.000600: sched_process_exit: comm=helper pid=103 prio=120\n"
		// A free's prio is at 3 in its message, an exit's at 4.
		"  render-101 (100) [000] .... 10.000700: sched_process_free: comm=helper pid=103 prio=120\n"
		"  render-101 (100) [000] ...1 10.000800: tracing_mark_write: B|100|eglSwapBuffers\n"
		"  render-101 (100) [000] ...1 10.000900: tracing_mark_write: E|100\n"
		"  render-101 (100) [000] ...1 10.001000: tracing_mark_write: I|100|swap\n"
		"  render-101 (100) [000] ...1 10.001100: tracing_mark_write: B|100|dequeueBuffer\n"
		"  render-101 (100) [000] ...1 10.001200: tracing_mark_write: C|100|frames|3\n"
		"  worker-102 (100) [001] d..2 10.001300: sched_waking: comm=render pid=101 prio=120 target_cpu=000\n"
		"  worker-102 (100) [001] d..2 10.001400: sched_wakeup: comm=render pid=101 prio=120 target_cpu=000\n";
	const std::vector<Event> want = fixtures::read_text(text).got.events;
	ASSERT_EQ(want.size(), 15u);
	EXPECT_EQ(want[14].type, EventType::Wakeup);

	auto ev = [](uint64_t us, pid_t pid, uint32_t kind, const Msg &payload) {
		return Msg().u(1, 10000000000 + us * 1000).u(2, static_cast<uint64_t>(pid)).u(5, 7).m(kind, payload).raw(
			std::string("\x41\x01\x02\x03\x04\x05\x06\x07\x08", 9)); // unknown field 8, fixed64
	};
	Msg cpu0;
	cpu0.u(1, 0).u(9, 42); // unknown varint field
	cpu0.m(2, pft::switch_event(10000000000, 100, "game", 100, "render", 101).s(99, "unknown"));
	cpu0.m(2, pft::waking_event(10000100000, 101, "worker", 102));
	cpu0.m(2, ev(200, 101, 235, Msg().i(1, 103).s(2, "render").u(3, 0x3d0f00).i(4, 0)));
	cpu0.m(2, pft::waking_event(10000300000, 101, "render", 103, 114));
	cpu0.m(2, ev(400, 101, 236, Msg().i(1, 103).s(2, "render").s(3, "helper").s(77, "x")));
	cpu0.m(2, ev(500, 101, 239, Msg().s(1, "render").i(2, 101).s(3, "render").i(4, 104)));
	cpu0.m(2, ev(600, 101, 238, Msg().s(1, "helper").i(2, 103).i(3, 100).i(4, 120)));
	cpu0.m(2, ev(700, 101, 240, Msg().s(1, "helper").i(2, 103).i(3, 120)));
	cpu0.m(2, pft::print_event(10000800000, 101, "B|100|eglSwapBuffers"));
	cpu0.m(2, pft::print_event(10000900000, 101, "E|100"));
	cpu0.m(2, pft::print_event(10001000000, 101, "I|100|swap"));
	cpu0.m(2, pft::print_event(10001100000, 101, "B|100|dequeueBuffer"));
	cpu0.m(2, pft::print_event(10001200000, 101, "C|100|frames|3"));
	Msg cpu1 = pft::bundle(1, {pft::waking_event(10001300000, 102, "render", 101),
				   pft::waking_event(10001400000, 102, "render", 101, 17)});
	const std::string file = pft::trace({
		pft::threads({{100, "game", 100}, {101, "render", 100}, {102, "worker", 100}}),
		Msg().m(1, cpu0).u(10, 1).raw("\xd5\x07\x01\x02\x03\x04"), // unknown fixed32 field 122
		Msg().s(45, "a packet of another kind"),
		cpu1,
	}) + std::string("\x10\x05\x1a\x00", 4); // unknown fields of the Trace itself
	Got g = read(file);
	EXPECT_EQ(g.stats.malformed, 0u);
	EXPECT_EQ(g.stats.damaged, "");
	expect_same_events(want, g.got.events);
	EXPECT_EQ(g.stats.max_cpu, 1);

	// An event of a type the replay does not read is its task's, unnamed.
	Got other = read(pft::trace({pft::bundle(0, {Msg().u(1, 5).u(2, 9).m(11, Msg().u(1, 300000).u(2, 0))})}));
	ASSERT_EQ(other.got.events.size(), 1u);
	EXPECT_EQ(other.got.events[0].type, EventType::Named);
	EXPECT_EQ(other.got.events[0].pid, 9);
	EXPECT_EQ(other.got.events[0].mark, Mark::None);
}

// CompactSched: the arrays of one bundle of CPU 0.
Msg compact_bundle(int cpu, const std::vector<std::string> &intern, const std::vector<uint64_t> &sw_ts,
		   const std::vector<uint64_t> &sw_pid, const std::vector<uint64_t> &sw_comm, const std::vector<uint64_t> &wk_ts,
		   const std::vector<uint64_t> &wk_pid, const std::vector<uint64_t> &wk_comm, const std::vector<Msg> &events = {})
{
	Msg b;
	b.u(1, static_cast<uint64_t>(cpu));
	for (const Msg &e : events)
		b.m(2, e);
	b.m(4, pft::compact_sched(intern, sw_ts, sw_pid, sw_comm, wk_ts, wk_pid, wk_comm));
	return Msg().m(1, b);
}

// The compact form's stamps are deltas; a switch's prev_pid and a waking's
// waker are the task the CPU runs, across bundles, whichever form set it;
// a bundle's three streams are merged by stamp (events, wakings, switches
// at equal stamps).
TEST(PerfettoReader, CompactSchedImpliesPrevAndWakerFromTheRunningTask)
{
	const uint64_t t0 = 10000000000;
	const std::string file = pft::trace({
		pft::threads({{101, "render", 100}}),
		compact_bundle(0, {"game", "render", "worker"},
			       {t0, 100000, 100000},    // switches at t0, +100 us, +200 us
			       {101, 100, 102}, {1, 0, 2},
			       {t0 - 1000, 1050, 100000 - 50}, // wakings at t0-1 us, t0+50 ns, t0+100 us
			       {102, 102, 103}, {2, 2, 0}, {pft::print_event(t0 + 100000, 101, "hello")}),
		compact_bundle(0, {"x"}, {}, {}, {}, {t0 + 300000}, {7}, {0}),
		pft::bundle(1, {pft::switch_event(t0, 0, "swapper/1", 0, "worker", 102)}),
		compact_bundle(1, {"render"}, {}, {}, {}, {t0 + 10}, {101}, {0}),
	});
	Got g = read(file);
	EXPECT_EQ(g.stats.malformed, 0u);
	EXPECT_EQ(g.stats.wakers_unknown, 1u) << "the waking before CPU 0's first switch";
	struct Want {
		uint64_t ts;
		int cpu;
		EventType type;
		pid_t pid, a, b;
		const char *name_a, *name_b, *comm;
	};
	const Want want[] = {
		{t0, 0, EventType::Switch, 0, 0, 101, "", "render", ""}, // the CPU's task before: unknown, read as idle
		{t0 + 50, 0, EventType::Waking, 101, 102, 0, "worker", "", "render"},
		{t0 + 100000, 0, EventType::Named, 101, 0, 0, "", "", "render"}, // the print: events first at equal stamps
		{t0 + 100000, 0, EventType::Waking, 101, 103, 0, "game", "", "render"}, // then wakings: render still runs
		{t0 + 100000, 0, EventType::Switch, 101, 101, 100, "", "game", "render"},
		{t0 + 200000, 0, EventType::Switch, 100, 100, 102, "", "worker", ""},
		{t0 + 300000, 0, EventType::Waking, 102, 7, 0, "x", "", ""}, // the next bundle: worker runs
		{t0, 1, EventType::Switch, 0, 0, 102, "swapper/1", "worker", ""},
		{t0 + 10, 1, EventType::Waking, 102, 101, 0, "render", "", ""}, // set by a full switch
	};
	ASSERT_EQ(g.got.events.size(), std::size(want));
	for (size_t i = 0; i < std::size(want); i++) {
		SCOPED_TRACE("event " + std::to_string(i));
		const Event &e = g.got.events[i];
		const Want &w = want[i];
		EXPECT_EQ(e.ts_ns, w.ts);
		EXPECT_EQ(e.cpu, w.cpu);
		EXPECT_EQ(e.type, w.type);
		EXPECT_EQ(e.pid, w.pid);
		EXPECT_EQ(e.a, w.a);
		EXPECT_EQ(e.b, w.b);
		EXPECT_EQ(e.name_a.view(), w.name_a);
		EXPECT_EQ(e.name_b.view(), w.name_b);
		EXPECT_EQ(e.comm.view(), w.comm);
	}
}

// The compact arrays the replay does not read are carried too: a switch's
// prev_state and next_prio, a waking's target CPU and prio, and its common
// flags where the bundle has them; a value no kernel gives is not given.
TEST(PerfettoReader, CompactSchedCarriesStatePrioTargetAndContext)
{
	const uint64_t t0 = 10000000000;
	auto bundle = [&](bool flags) {
		Msg c;
		c.s(5, "render").s(5, "game");
		c.packed(1, {t0, 10}).packed(2, {0x1, 0x100}).packed(3, {101, 100}).packed(4, {120, uint64_t(1) << 20}).packed(6, {0, 1});
		c.packed(7, {t0 + 5}).packed(8, {100}).packed(9, {3}).packed(10, {static_cast<uint64_t>(-1)}).packed(11, {1});
		if (flags)
			c.packed(12, {0x8});
		return Msg().m(1, Msg().u(1, 0).m(4, c));
	};
	for (bool flags : {true, false}) {
		SCOPED_TRACE(flags ? "with common flags" : "without");
		Got g = read(pft::trace({pft::bundle(0, {pft::switch_event(t0 - 1, 0, "swapper/0", 0, "render", 101)}), bundle(flags)}));
		EXPECT_EQ(g.stats.malformed, 0u);
		ASSERT_EQ(g.got.events.size(), 4u);
		const Event &s1 = g.got.events[1], &w = g.got.events[2], &s2 = g.got.events[3];
		ASSERT_EQ(s1.type, EventType::Switch);
		EXPECT_EQ(std::make_tuple(s1.has(Slot::PrevState), s1.prev_state, s1.has(Slot::NextPrio), s1.next_prio),
			  std::make_tuple(true, uint16_t(1), true, int16_t(120)));
		EXPECT_FALSE(s1.has(Slot::Prio)) << "a compact switch has no prev_prio";
		EXPECT_FALSE(s1.has(Slot::Context));
		ASSERT_EQ(w.type, EventType::Waking);
		EXPECT_EQ(std::make_tuple(w.target_cpu, w.prio), std::make_tuple(int16_t(3), int16_t(-1)));
		EXPECT_EQ(w.has(Slot::Context), flags);
		EXPECT_EQ(w.context, flags ? kInHardirq : 0);
		ASSERT_EQ(s2.type, EventType::Switch);
		EXPECT_EQ(s2.prev_state, kStatePreempted);
		EXPECT_FALSE(s2.has(Slot::NextPrio)) << "2^20 is no prio";
	}
}

// A bundle whose compact arrays cannot be trusted is dropped whole (its
// events too) and is lost data on its CPU; the CPU's running task is then
// unknown, so the next compact waking there is skipped.
TEST(PerfettoReader, AMalformedCompactBundleIsLostData)
{
	const uint64_t t0 = 10000000000;
	const Msg print = pft::print_event(t0 + 1, 5, "in the bad bundle");
	const struct {
		const char *name;
		Msg bundle;
		const char *why;
	} cases[] = {
		{"switch arrays of unequal length", compact_bundle(0, {"a"}, {t0, 1}, {5}, {0, 0}, {}, {}, {}, {print}),
		 "compact switch arrays of unequal length"},
		{"waking arrays of unequal length", compact_bundle(0, {"a"}, {}, {}, {}, {t0}, {5, 6}, {0}, {print}),
		 "compact waking arrays of unequal length"},
		{"a comm index outside the table", compact_bundle(0, {"a"}, {t0}, {5}, {1}, {}, {}, {}, {print}),
		 "a compact comm index outside its table"},
		{"an id beyond the kernel's", compact_bundle(0, {"a"}, {t0}, {4194304}, {0}, {}, {}, {}, {print}),
		 "a compact task id beyond the kernel's limit"},
		{"a negative id", compact_bundle(0, {"a"}, {t0}, {static_cast<uint64_t>(-5)}, {0}, {}, {}, {}, {print}),
		 "a compact task id beyond the kernel's limit"},
		{"deltas past 2^62 ns", compact_bundle(0, {"a"}, {t0, uint64_t(1) << 62}, {5, 6}, {0, 0}, {}, {}, {}, {print}),
		 "a compact stamp beyond 2^62 ns"},
		{"an array given twice",
		 Msg().m(1, Msg().u(1, 0).m(4, Msg().s(5, "a").packed(1, {t0}).packed(1, {1}))),
		 "a compact array is not one packed field"},
		{"an array not packed", Msg().m(1, Msg().u(1, 0).m(4, Msg().s(5, "a").u(1, t0))),
		 "a compact array is not one packed field"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		const std::string file = pft::trace({
			pft::bundle(0, {pft::switch_event(t0 - 10, 0, "swapper/0", 0, "a", 5)}),
			c.bundle,
			compact_bundle(0, {"b"}, {}, {}, {}, {t0 + 100}, {6}, {0}, {pft::print_event(t0 + 200, 5, "after")}),
		});
		Got g = read(file);
		EXPECT_EQ(g.stats.malformed, 1u);
		ASSERT_FALSE(g.stats.malformed_first.empty());
		EXPECT_EQ(g.stats.malformed_first[0].text, c.why);
		EXPECT_EQ(g.stats.malformed_first[0].line, 2u) << "the bundle's packet";
		EXPECT_EQ(g.stats.wakers_unknown, 1u);
		ASSERT_EQ(g.got.events.size(), 2u) << "the first switch and the print after";
		EXPECT_FALSE(g.got.events[0].lost_unknown);
		EXPECT_EQ(g.got.events[1].ts_ns, t0 + 200);
		EXPECT_TRUE(g.got.events[1].lost_unknown);
	}
}

// lost_events: the CPU's next event says data was lost since the CPU's
// previous one, how much unknown; the time order makes it a Loss record as
// it does for text.
TEST(PerfettoReader, LostEventsMarkTheCpusNextEvent)
{
	const uint64_t t0 = 10000000000;
	const std::string file = pft::trace({
		pft::bundle(1, {pft::print_event(t0, 5, "a"), pft::print_event(t0 + 10, 5, "b")}),
		pft::bundle(1, {pft::print_event(t0 + 20, 5, "c"), pft::print_event(t0 + 30, 5, "d")}, true),
		pft::bundle(2, {}, true), // nothing in it: the loss waits for CPU 2's next event
		pft::bundle(0, {pft::print_event(t0 + 35, 6, "e")}),
		pft::bundle(2, {pft::print_event(t0 + 40, 7, "f")}),
	});
	Got g = read(file);
	EXPECT_EQ(g.stats.lost_bundles, 2u);
	ASSERT_EQ(g.got.events.size(), 6u);
	const bool lost[] = {false, false, true, false, false, true};
	for (size_t i = 0; i < 6; i++)
		EXPECT_EQ(g.got.events[i].lost_unknown, lost[i]) << i;
	EXPECT_EQ(g.stats.max_cpu, 2);

	fixtures::Collected out;
	TimeOrder order(out);
	for (const Event &e : g.got.events)
		order.event(e);
	order.finish();
	ASSERT_EQ(order.losses().size(), 2u);
	EXPECT_EQ(order.losses()[0].cpu, 1);
	EXPECT_EQ(order.losses()[0].from_ns, t0 + 10);
	EXPECT_EQ(order.losses()[0].to_ns, t0 + 20);
	EXPECT_EQ(order.losses()[0].events, 0u);
	EXPECT_EQ(order.losses()[1].from_ns, t0) << "CPU 2 had no event before: from the trace's start";
}

// The process tree: thread rows are the dump's rows (with a TGID) and the
// name and TGID of the thread's later events; a row that leaves one out
// keeps it, a TGID of 0 is unknown; process rows name processes.
TEST(PerfettoReader, TheProcessTreeIsTheDumpAndTheHeader)
{
	auto thread = [](pid_t tid, const char *name, int64_t tgid) {
		Msg t;
		t.u(1, static_cast<uint64_t>(tid));
		if (name)
			t.s(2, name);
		if (tgid >= 0)
			t.u(3, static_cast<uint64_t>(tgid));
		return t;
	};
	auto ev = [](uint64_t ts) { return pft::print_event(ts, 301, "x"); };
	const std::string file = pft::trace({
		Msg().m(2, Msg().m(1, Msg().u(1, 300).u(2, 1).s(3, "com.example.game").s(3, "--flag"))
				 .m(2, thread(301, "RenderThread", 300))
				 .m(2, thread(0, "bad", 1))
				 .m(2, thread(4194304, "bad", 1))),
		pft::bundle(0, {ev(1)}),
		Msg().m(2, Msg().m(2, thread(301, nullptr, 0))), // TGID no longer known, name kept
		pft::bundle(0, {ev(2)}),
		Msg().m(2, Msg().m(2, thread(301, "renamed-thread-long", -1))), // name cut; TGID not said: unknown still
		pft::bundle(0, {ev(3)}),
	});
	Got g = read(file);
	ASSERT_EQ(g.got.events.size(), 3u);
	EXPECT_EQ(g.got.events[0].comm.view(), "RenderThread");
	EXPECT_EQ(g.got.events[0].tgid, 300);
	EXPECT_EQ(g.got.events[1].comm.view(), "RenderThread");
	EXPECT_EQ(g.got.events[1].tgid, kNoTgid);
	EXPECT_EQ(g.got.events[2].comm.view(), "renamed-thread-");
	EXPECT_EQ(g.got.events[2].tgid, kNoTgid);
	EXPECT_EQ(g.stats.names_cut, 1u);
	EXPECT_EQ(g.stats.dump_rows, 6u);
	EXPECT_EQ(g.stats.dump_bad_rows, 2u);
	ASSERT_EQ(g.got.processes.size(), 1u);
	EXPECT_EQ(g.got.processes[0], std::make_pair(pid_t(300), std::string("com.example.game")));
	ASSERT_EQ(g.got.threads.size(), 1u) << "only rows with a TGID place a thread";
	EXPECT_EQ(g.got.threads[0], std::make_tuple(pid_t(301), pid_t(300), std::string("RenderThread")));
}

// Compressed packets (zlib with either header, zstd) read as if inline.
TEST(PerfettoReader, CompressedPacketsReadAsIfInline)
{
	const std::string plain = pft::trace({
		pft::threads({{101, "render", 100}}),
		pft::bundle(0, {pft::print_event(10, 101, "B|100|eglSwapBuffers"), pft::print_event(20, 101, "E|100")}),
		pft::bundle(1, {pft::waking_event(30, 102, "render", 101)}),
		pft::bundle(0, {pft::switch_event(40, 101, "render", 101, "x", 5)}),
	});
	const std::vector<Event> want = read(plain).got.events;
	ASSERT_EQ(want.size(), 4u);
	std::string inner;
	pb::Message m(plain);
	pb::Field f;
	while (m.next(f))
		pb::put_bytes(inner, 1, f.bytes);
	const struct {
		const char *name;
		std::string file;
	} cases[] = {
		{"zlib, one packet each", pft::compressed(plain, false, 1)},
		{"zlib, all in one", pft::compressed(plain, false, 10)},
		{"zstd, two each", pft::compressed(plain, true, 2)},
		{"deflate with a gzip header", pft::trace({Msg().s(50, fixtures::gzip(inner))})},
		{"mixed with inline packets", pft::trace({pft::threads({{101, "render", 100}})}) +
						      pft::compressed(plain.substr(pft::trace({pft::threads({{101, "render", 100}})}).size()), true, 1)},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Got g = read(c.file);
		EXPECT_EQ(g.stats.malformed, 0u);
		expect_same_events(want, g.got.events);
	}
}

// Compressed data that cannot be trusted is a malformed record; the
// packets it gave whole before the fault are read.
TEST(PerfettoReader, BadCompressedPacketsAreMalformed)
{
	const std::string one = pft::trace({pft::bundle(0, {pft::print_event(10, 5, "x")})});
	std::string z = pft::compressed(one + one + one, false, 3);
	std::string zs = pft::compressed(one + one + one, true, 3);
	// The compressed bytes of z: the packet's field 50.
	auto payload = [](const std::string &file, uint32_t field) {
		pb::Message m(file);
		pb::Field f, g;
		m.next(f);
		pb::Message p(f.bytes);
		while (p.next(g))
			if (g.number == field)
				return std::string(g.bytes);
		return std::string();
	};
	const std::string zb = payload(z, 50), zsb = payload(zs, 133);
	auto zlib = [](const std::string &bytes) {
		uLongf n = compressBound(static_cast<uLong>(bytes.size()));
		std::string c(n, '\0');
		compress2(reinterpret_cast<Bytef *>(c.data()), &n, reinterpret_cast<const Bytef *>(bytes.data()),
			  static_cast<uLong>(bytes.size()), 6);
		c.resize(n);
		return c;
	};
	const struct {
		const char *name;
		std::string file;
		size_t events;
		const char *why;
	} cases[] = {
		{"zlib without its check", pft::trace({Msg().s(50, zb.substr(0, zb.size() - 4))}), 3,
		 "zlib-compressed packets that are corrupt or end early"},
		{"zlib corrupt", pft::trace({Msg().s(50, "\x78\x9c\xff\xff\xff\xff")}), 0,
		 "zlib-compressed packets that are corrupt or end early"},
		{"zstd cut short", pft::trace({Msg().s(133, zsb.substr(0, zsb.size() - 3))}), 0,
		 "zstd-compressed packets that are corrupt or end early"},
		{"zstd corrupt", pft::trace({Msg().s(133, "not zstd at all")}), 0,
		 "zstd-compressed packets that are corrupt or end early"},
		{"empty", pft::trace({Msg().s(50, "")}), 0, "zlib-compressed packets that are corrupt or end early"},
		{"ending inside a packet", pft::trace({Msg().s(50, zlib(one + one.substr(0, one.size() - 2)))}), 1,
		 "compressed packets that end inside a packet"},
		{"nested", pft::compressed(pft::compressed(one, true, 1), false, 1), 0, "compressed packets inside compressed packets"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Got g = read(c.file + one);
		EXPECT_EQ(g.got.events.size(), c.events + 1) << "and the inline packet after";
		EXPECT_EQ(g.stats.malformed, 1u);
		ASSERT_FALSE(g.stats.malformed_first.empty());
		EXPECT_EQ(g.stats.malformed_first[0].text, c.why);
		EXPECT_EQ(g.stats.damaged, "");
	}
}

// zstd frames one after another: `head`, then `frames` frames each of
// `each` inflated (the same frame again: a bomb of any size, made fast).
std::string zstd_frames(const std::string &head, const std::string &each, size_t frames)
{
	std::string out = fixtures::zstd(head), frame = fixtures::zstd(each);
	for (size_t i = 0; i < frames; i++)
		out += frame;
	return out;
}

// What a file's compressed packets inflate to is bounded (1 GiB for a
// small file): past it the file is damaged there, what came before is
// used and the rest is not read.  The bound is the file's, whatever the
// fields: one field, or several that each stay below it, in a file
// compressed itself or not.  Each packet
// counts kPacketCost more than its bytes, so a bomb of empty packets ends
// after some 1 GiB / 66 of them, not 2^29.
TEST(PerfettoReader, InflatingPastTheBoundDamagesTheFile)
{
	const std::string before = pft::trace({pft::bundle(0, {pft::print_event(10, 5, "x")})});
	const std::string after = pft::trace({pft::bundle(1, {pft::print_event(20, 6, "y")})});
	const std::string zeros(size_t(64) << 20, '\0');
	// A packet too long to hold (skipped unread, so the bytes are all
	// that is read of it) of `mib` MiB of zeros.
	auto skipped_packet = [&](size_t mib) {
		std::string head = "\x0a";
		pb::put_varint(head, uint64_t(mib) << 20);
		return pft::trace({Msg().s(133, zstd_frames(head, zeros, mib / 64))});
	};
	std::string empties(size_t(32) << 20, '\0');
	for (size_t i = 0; i < empties.size(); i += 2)
		empties[i] = '\x0a'; // an empty packet: field 1, length 0
	const struct {
		const char *name;
		std::string file;
		size_t events;
	} cases[] = {
		{"one field", before + skipped_packet(1088) + after, 1},
		{"three fields of 384 MiB", before + skipped_packet(384) + before + skipped_packet(384) + before +
						 skipped_packet(384) + after,
		 3},
		{"empty packets", before + pft::trace({Msg().s(133, zstd_frames("", empties, 40))}) + after, 1},
		// The bound is of the file as stored, not of the 8 MiB its own
		// zstd layer gives (which would allow 2 GiB).
		{"in a zstd file", fixtures::zstd(before + pft::trace({Msg().s(999, std::string(size_t(8) << 20, '\0'))}) +
						  skipped_packet(1088) + after),
		 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_LT(c.file.size(), io::kInflateFloor / io::kInflateRatio);
		Got g = read(c.file);
		EXPECT_EQ(g.got.events.size(), c.events) << "the events before, none after";
		EXPECT_EQ(g.stats.damaged.rfind("the trace inflates past the bound at packet ", 0), 0u) << g.stats.damaged;
		EXPECT_NE(g.stats.damaged.find("1073741824 bytes (1 GiB, or 256 times the file's " + std::to_string(c.file.size()) +
						" bytes when that is more)"),
			  std::string::npos)
			<< g.stats.damaged;
		EXPECT_LT(g.stats.packets, io::kInflateFloor / (PerfettoReader::kPacketCost + 2));
	}
	// Within the bound, the same packets are read whole.
	Got fine = read(before + skipped_packet(128) + after);
	EXPECT_EQ(fine.got.events.size(), 2u);
	EXPECT_EQ(fine.stats.damaged, "");
}

// Hostile and damaged files: the framing of the file (damaged: the rest is
// not read, the answer is incomplete), of a packet or a bundle (a
// malformed record), of one event (that event alone).
TEST(PerfettoReader, HostileFilesAreReadSafely)
{
	const std::string good = pft::trace({pft::bundle(0, {pft::print_event(10, 5, "x")})});
	const std::string good2 = pft::trace({pft::bundle(1, {pft::print_event(20, 6, "y")})});
	auto bundle_of = [](const std::string &raw_bundle) { return pft::trace({Msg().s(1, raw_bundle)}); };
	auto one_event = [&](const Msg &ev) { return bundle_of(Msg().u(1, 0).m(2, ev).b); };
	const struct {
		const char *name;
		std::string file;
		size_t events;
		uint64_t malformed;
		const char *damaged; // a prefix, or "" for none
	} cases[] = {
		{"cut inside a packet", good + good2.substr(0, good2.size() - 3), 1, 0, "the file ends inside packet 2"},
		{"cut inside a length", good + "\x0a\x80", 1, 0, "the file ends inside packet 2"},
		{"a broken tag", good + "\x0f" + good2, 1, 0, "the trace's framing breaks after packet 1"},
		{"a varint of eleven bytes at the top", good + "\x10" + std::string(11, '\xff') + good2, 1, 0,
		 "the trace's framing breaks after packet 1"},
		{"a packet of 2^62 bytes", good + "\x0a" + std::string(8, '\x80') + "\x40" + good2, 1, 1,
		 "the file ends inside packet 2"},
		{"unknown fields of the trace", good + std::string("\x10\x01\x19", 3) + std::string(8, 'x') + "\x22\x02zz" + good2,
		 2, 0, ""},
		{"a packet field past its end", good + pft::trace({Msg().raw("\x0a\x05\x08")}) + good2, 2, 1, ""},
		{"a varint of eleven bytes in a packet", good + pft::trace({Msg().raw("\x40" + std::string(11, '\xff'))}) + good2, 2,
		 1, ""},
		{"an event past its bundle", bundle_of(std::string("\x08\x00\x12\x7f", 4) + "short") + good2, 1, 1, ""},
		{"a bundle of CPU 256", bundle_of(Msg().u(1, 256).m(2, pft::print_event(1, 1, "x")).b) + good2, 1, 1, ""},
		{"an event without a stamp", one_event(Msg().u(2, 5).m(3, Msg().s(2, "x"))) + good2, 1, 1, ""},
		{"a stamp at 2^62", one_event(Msg().u(1, uint64_t(1) << 62).u(2, 5)) + good2, 1, 1, ""},
		{"a pid beyond pid_max", one_event(Msg().u(1, 1).u(2, 4194304)) + good2, 1, 1, ""},
		{"a negative next_pid", one_event(pft::switch_event(1, 5, "a", 5, "b", -1)) + good2, 1, 1, ""},
		{"a payload past its event", one_event(Msg().u(1, 1).u(2, 5).raw("\x22\x7f\x08\x01")) + good2, 1, 1, ""},
		{"an atrace begin without a tgid", one_event(pft::print_event(1, 5, "B|x|y")) + good2, 1, 1, ""},
		{"a name that is a varint", one_event(Msg().u(1, 1).u(2, 5).m(4, Msg().u(1, 7))) + good2, 1, 1, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		Got g = read(c.file);
		EXPECT_EQ(g.got.events.size(), c.events);
		EXPECT_EQ(g.stats.malformed, c.malformed);
		if (*c.damaged) {
			EXPECT_EQ(g.stats.damaged.rfind(c.damaged, 0), 0u) << g.stats.damaged;
		} else {
			EXPECT_EQ(g.stats.damaged, "");
		}
	}
	// A packet beyond 16 MiB is skipped unread, and the next one read.
	std::string big = "\x0a";
	pb::put_varint(big, (16 << 20) + 1);
	big += std::string((16 << 20) + 1, '\x08');
	Got g = read(good + big + good2);
	EXPECT_EQ(g.got.events.size(), 2u);
	EXPECT_EQ(g.stats.malformed, 1u);
	ASSERT_FALSE(g.stats.malformed_first.empty());
	EXPECT_EQ(g.stats.malformed_first[0].text, "a packet longer than 16 MiB (skipped unread)");
}

// Which reader a file gets: by its first bytes, never by its name.
TEST(PerfettoReader, IsKnownByItsFirstPacket)
{
	for (const char *f : {"small.trace", "cr-only.trace", "dump-tables.trace", "render-late.trace", "systrace.html"})
		EXPECT_FALSE(is_perfetto(fixtures::fixture(f))) << f;
	EXPECT_FALSE(is_perfetto("\n# tracer: nop\n  a-1 [000] .... 1.0: x: y\n"));
	EXPECT_FALSE(is_perfetto("\n\n\n\n"));
	EXPECT_FALSE(is_perfetto(std::string("\x0a\x05\x00\x00\x00\x00\x00", 7)));
	EXPECT_FALSE(is_perfetto(std::string("\x0a\x00", 2)));
	const std::string t = pft::trace({pft::bundle(0, {pft::print_event(10, 5, "x")})});
	EXPECT_TRUE(is_perfetto(t));
	EXPECT_TRUE(is_perfetto(t.substr(0, 5))) << "a head cut inside the first packet";
	// Gzip is undone before: a gzipped Perfetto trace is read as one.
	Got g = read(fixtures::gzip(t));
	EXPECT_EQ(g.got.events.size(), 1u);
}

// ---- the round trip --------------------------------------------------------------

// `protoc --decode` of a trace by the format's published messages
// (tests/tools/proto): how often each field appears, the frame slices
// ("frame N"), and the fields the messages do not know (which protoc
// prints by number).
struct Decoded {
	bool ran = false;
	std::string error;
	std::map<std::string, uint64_t, std::less<>> fields; // of those asked for
	uint64_t frame_slices = 0, causes = 0, unknown = 0; // causes: frame slices' "cause" arguments
	std::string unknown_first;
	uint64_t operator[](std::string_view name) const
	{
		auto it = fields.find(name);
		return it == fields.end() ? 0 : it->second;
	}
};

const char *const kCounted[] = {"sched_switch", "switch_timestamp", "sched_waking", "waking_timestamp", "sched_wakeup",
				"sched_wakeup_new", "sched_process_exit", "sched_process_free", "sched_process_fork",
				"task_newtask", "task_rename", "flow_ids", "terminating_flow_ids"};

Decoded protoc_decode(const std::string &bytes)
{
	Decoded d;
	for (const char *f : kCounted)
		d.fields[f] = 0;
	const fixtures::Protoc out = fixtures::protoc_decode(bytes);
	d.ran = out.status != 127;
	auto digits = [](std::string_view t) { return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos; };
	const std::string_view frame = "name: \"frame ";
	std::string_view last;
	for (std::string_view rest = out.text; !rest.empty();) {
		std::string_view t = rest.substr(0, rest.find('\n'));
		rest.remove_prefix(std::min(t.size() + 1, rest.size()));
		t.remove_prefix(std::min(t.find_first_not_of(' '), t.size()));
		last = t;
		const std::string_view name = t.substr(0, t.find_first_of(": "));
		if (digits(name)) { // a field by its number: unknown to the messages
			if (d.unknown++ < 3)
				d.unknown_first += std::string(t) + "; ";
			continue;
		}
		if (auto it = d.fields.find(name); it != d.fields.end())
			it->second++;
		d.causes += t == "name: \"cause\"";
		d.frame_slices += t.starts_with(frame) && !t.empty() && t.back() == '"' &&
				  digits(t.substr(frame.size(), t.size() - frame.size() - 1));
	}
	if (d.ran && out.status != 0)
		d.error = "protoc failed: " + std::string(last);
	return d;
}

std::string convert(const std::string &text, bool compact, ConvertStats *st_out = nullptr)
{
	io::Input in;
	in.open_memory(text);
	std::string out, err;
	ConvertStats st;
	ConvertOptions o;
	o.compact = compact;
	EXPECT_TRUE(convert_to_perfetto(in, o, [&](std::string_view s) { out.append(s); }, st, err)) << err;
	if (st_out)
		*st_out = st;
	return out;
}

// The committed text traces, each with options that make it replay (a
// trace without frame markers needs a frame period).
struct Committed {
	const char *file;
	std::vector<replay::Options> options;
};
std::vector<Committed> committed_text_traces()
{
	auto period = [](pid_t tid, const char *comm, uint64_t ns) {
		replay::Options o;
		o.render_tid = tid;
		if (comm)
			o.render_comm = comm;
		o.frame_period_ns = ns;
		return o;
	};
	replay::Options by_comm;
	by_comm.render_comm = "etr";
	return {
		{"traces/ddnet-menu.trace.gz", {{}}},
		{"traces/ddnet-menu-hog.trace.gz", {{}}},
		{"traces/etr-menu.trace.gz", {{}, by_comm}},
		{"tests/tools/fixtures/small.trace", {{}, period(0, "render", 1000000)}},
		{"tests/tools/fixtures/render-late.trace", {period(0, "render", 1000000)}},
		{"tests/tools/fixtures/dump-tables.trace", {{}}},
		{"tests/tools/fixtures/cr-only.trace", {period(11938, nullptr, 500000)}},
		{"tests/tools/fixtures/etr-head.trace.gz", {period(11938, nullptr, 500000)}},
	};
}

// JSON Lines with the loss counts taken out: a Perfetto bundle says that
// data was lost, not how much.
std::string without_loss_counts(const std::string &json)
{
	static const std::regex lost_events(R"("lost_events":[0-9]+)"), events(R"("events":[0-9]+\})");
	std::string header = json.substr(0, json.find('\n'));
	header = std::regex_replace(std::regex_replace(header, lost_events, "\"lost_events\":0"), events, "\"events\":0}");
	return header + json.substr(std::min(json.find('\n'), json.size()));
}

// The scheduler events protoc found, whole or compact, against how many of
// each type there were (`wakeups`: sched_wakeup as its message, which a
// conversion writes as an instant instead).
void expect_scheduler_events(const Decoded &d, const std::array<uint64_t, kEvents.size()> &n, bool wakeups)
{
	const struct {
		EventType type;
		const char *whole, *compact;
	} rows[] = {
		{EventType::Switch, "sched_switch", "switch_timestamp"},
		{EventType::Waking, "sched_waking", "waking_timestamp"},
		{EventType::Wakeup, "sched_wakeup", nullptr},
		{EventType::WakeupNew, "sched_wakeup_new", nullptr},
		{EventType::ProcessExit, "sched_process_exit", nullptr},
		{EventType::ProcessFree, "sched_process_free", nullptr},
		{EventType::ProcessFork, "sched_process_fork", nullptr},
		{EventType::NewTask, "task_newtask", nullptr},
		{EventType::Rename, "task_rename", nullptr},
	};
	for (const auto &r : rows) {
		if (!wakeups && r.type == EventType::Wakeup)
			continue;
		EXPECT_EQ(d[r.whole] + (r.compact ? d[r.compact] : 0), n[static_cast<size_t>(r.type)]) << r.whole;
	}
}

// Every committed text trace, converted with the compact form and without,
// replays to byte-identical JSON Lines.
TEST(PerfettoRoundTrip, CommittedTracesGiveTheSameAnswers)
{
	for (const Committed &c : committed_text_traces()) {
		const std::string text = fixtures::slurp(fixtures::source(c.file));
		ASSERT_FALSE(text.empty()) << c.file;
		ConvertStats st;
		const std::string whole = convert(text, false), compact = convert(text, true, &st);
		if (std::string(c.file).starts_with("traces/")) {
			EXPECT_GT(st.compact_switches + st.compact_wakings, st.events / 2) << c.file << ": mostly compact";
		}
		for (const replay::Options &o : c.options) {
			fixtures::Replayed a = fixtures::replay(text, o);
			ASSERT_TRUE(a.ok) << c.file << ": " << a.err;
			EXPECT_GT(a.frames, 0u) << c.file;
			for (const std::string *pf : {&whole, &compact}) {
				SCOPED_TRACE(std::string(c.file) + (pf == &compact ? " compact" : "") + (o.frame_period_ns ? " period" : ""));
				fixtures::Replayed b = fixtures::replay(*pf, o);
				ASSERT_TRUE(b.ok) << b.err;
				EXPECT_EQ(a.json, b.json);
				EXPECT_EQ(a.incomplete, b.incomplete);
				EXPECT_EQ(b.malformed, 0u);
			}
		}
	}
}

// A text with every field of every scheduler event a conversion writes,
// and an atrace slice.
const char kEveryField[] =
	"# tracer: nop\n"
	"  game-100 (100) [000] d..2 10.000000: sched_switch: prev_comm=game prev_pid=100 prev_prio=110 prev_state=D ==> next_comm=render next_pid=101 next_prio=98\n"
	"  render-101 (100) [000] d.h2 10.000100: sched_waking: comm=worker pid=102 prio=130 target_cpu=003\n"
	"  render-101 (100) [000] d..2 10.000150: sched_wakeup: comm=worker pid=102 prio=130 target_cpu=003\n"
	"  render-101 (100) [000] .... 10.000200: task_newtask: pid=103 comm=render clone_flags=3d0f00 oom_score_adj=-1000\n"
	"  render-101 (100) [000] d..2 10.000300: sched_wakeup_new: comm=render pid=103 prio=120 target_cpu=001\n"
	"  render-101 (100) [000] .... 10.000400: task_rename: pid=103 oldcomm=render newcomm=helper oom_score_adj=0\n"
	"  render-101 (100) [000] .... 10.000500: sched_process_fork: comm=render pid=101 child_comm=render child_pid=104\n"
	"  render-101 (100) [000] .... 10.000600: sched_process_exit: comm=helper pid=103 prio=121\n"
	"  render-101 (100) [000] .... 10.000700: sched_process_free: comm=helper pid=103 prio=121\n"
	"  render-101 (100) [000] ...1 10.000800: tracing_mark_write: B|100|eglSwapBuffers\n"
	"  render-101 (100) [000] ...1 10.000900: tracing_mark_write: E|100\n"
	"  render-101 (100) [000] d..2 10.001000: sched_switch: prev_comm=render prev_pid=101 prev_prio=120 prev_state=R+ ==> next_comm=game next_pid=100 next_prio=110\n";

// The values the replay does not read come back from a conversion as the
// text gave them, but for what a form cannot hold: a compact switch has no
// prev_prio, no event is written with its interrupt context, and an
// instant (what sched_wakeup is written as) holds no values.
TEST(PerfettoRoundTrip, CarriedValuesComeBack)
{
	const std::string text = kEveryField;
	const std::vector<Event> want = fixtures::read_text(text).got.events;
	ASSERT_EQ(want.size(), 12u);
	for (bool compact : {false, true}) {
		SCOPED_TRACE(compact ? "compact" : "whole events");
		ConvertStats st;
		const std::vector<Event> got = read(convert(text, compact, &st)).got.events;
		ASSERT_EQ(got.size(), want.size());
		for (size_t i = 0; i < want.size(); i++) {
			SCOPED_TRACE("event " + std::to_string(i));
			if (want[i].type == EventType::Wakeup) {
				// An instant of its name: a --frame-event of its name
				// finds it in either form.
				EXPECT_EQ(got[i].type, EventType::Named);
				EXPECT_EQ(got[i].given, 0u) << "no values";
				continue;
			}
			const bool compact_switch = compact && want[i].type == EventType::Switch && i > 0;
			expect_same_carried(want[i], got[i], bit(Slot::Context) | (compact_switch ? bit(Slot::Prio) : 0));
			// An interrupt's context comes back (a task's own is the
			// reader's default, left unsaid).
			EXPECT_EQ(got[i].context, want[i].context);
		}
		EXPECT_EQ(st.compact_switches, compact ? 1u : 0u);
		EXPECT_EQ(st.compact_wakings, 0u) << "the one waking is an interrupt's: the compact form cannot say so";
	}
}

// The committed Perfetto seeds of the replay fuzzer (small.trace in each
// form: whole events, compact, its packets zlib- and zstd-compressed;
// dump-tables.trace, whose process trees carry processes and threads)
// replay as their text does, and so does a gzipped conversion.
TEST(PerfettoRoundTrip, CommittedPerfettoFixturesReplayAsTheirText)
{
	const struct {
		const char *file, *text;
	} cases[] = {
		{"small.pftrace", "small.trace"},
		{"small-compact.pftrace", "small.trace"},
		{"small-zlib.pftrace", "small.trace"},
		{"small-zstd.pftrace", "small.trace"},
		{"dump-tables.pftrace", "dump-tables.trace"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.file);
		const fixtures::Replayed want = fixtures::replay(fixtures::fixture(c.text));
		ASSERT_TRUE(want.ok) << want.err;
		const std::string bytes = fixtures::fixture(c.file);
		ASSERT_TRUE(is_perfetto(bytes));
		fixtures::Replayed r = fixtures::replay(bytes);
		ASSERT_TRUE(r.ok) << r.err;
		EXPECT_EQ(r.json, want.json);
	}
	const fixtures::Replayed want = fixtures::replay(fixtures::fixture("small.trace"));
	fixtures::Replayed gz = fixtures::replay(fixtures::gzip(convert(fixtures::fixture("small.trace"), true)));
	ASSERT_TRUE(gz.ok) << gz.err;
	EXPECT_EQ(gz.json, want.json);
}

// A Perfetto trace cut short replays what it holds, and says that its
// answer is incomplete.
TEST(PerfettoRoundTrip, ATruncatedTraceIsIncomplete)
{
	const std::string pf = convert(fixtures::fixture("small.trace"), false);
	fixtures::Replayed r = fixtures::replay(pf.substr(0, pf.size() - 40));
	ASSERT_TRUE(r.ok) << r.err;
	EXPECT_NE(r.incomplete.find("the file ends inside packet"), std::string::npos) << r.incomplete;
	EXPECT_NE(r.json.find("\"complete\":false"), std::string::npos);
}

} // namespace
} // namespace tavrik::trace

namespace tavrik::trace {
namespace {

// ---- the replay's Perfetto output ------------------------------------------------

// What the reader can give back of a stream of events: the count of each
// type and a digest of the events in order, of what a Perfetto trace holds
// of them (not a line number, nor how many events a loss lost, nor the
// values a compact switch or a whole event written back cannot hold; a
// yield, which the format has no event for, as the instant it becomes).
// Reads the carried values, so the names a source may give (a rename's
// oldcomm) are read back as the replay, which explains its frames with
// them, has them.
struct EventDigest : Consumer {
	EventDigest() : Consumer(Reads{false, true}) {}
	std::array<uint64_t, kEvents.size()> counts{}; // a yield's as an unnamed event's
	uint64_t hash = 1469598103934665603ull;
	void mix(uint64_t v)
	{
		for (int i = 0; i < 8; i++)
			hash = (hash ^ ((v >> (8 * i)) & 0xff)) * 1099511628211ull;
	}
	void mix(const Comm &c)
	{
		mix(c.view().size());
		for (char ch : c.view())
			mix(static_cast<unsigned char>(ch));
	}
	// A CPU's late start ("buffer started") is no mark of an event in a
	// Perfetto trace but where its first bundle says the data starts,
	// which the reader makes a loss of its own: the replays' losses show it.
	void event(const Event &e) override
	{
		const EventType type = e.type == EventType::Yield ? EventType::Named : e.type;
		counts[static_cast<size_t>(type)]++;
		if (event_def(e.type).a == Role::Creates)
			borne.erase(e.a);
		if (event_def(e.type).b == Role::Forks)
			borne.erase(e.b);
		for (uint64_t v : {e.ts_ns, static_cast<uint64_t>(e.cpu), static_cast<uint64_t>(e.pid),
				   static_cast<uint64_t>(e.tgid), static_cast<uint64_t>(type), static_cast<uint64_t>(e.mark),
				   static_cast<uint64_t>(e.a), static_cast<uint64_t>(e.b), e.arg,
				   static_cast<uint64_t>(e.lost || e.lost_unknown)})
			mix(v);
		mix(e.comm);
		mix(type != EventType::Switch ? e.name_a : e.a == 0 ? Comm() : e.name_a.empty() ? bears(e.a) : e.name_a);
		mix(e.name_b);
		for_each_payload_name(e, e.a, e.b, [&](pid_t id, const Comm &c) {
			if (id != 0 && !c.empty())
				borne[id] = c;
		});
	}
	// The name a task bears from the payloads so far, which is all that
	// a compact switch's prev_comm (not written) can be; the idle task's
	// is not written.
	std::unordered_map<pid_t, Comm> borne;
	Comm bears(pid_t id) const
	{
		auto it = borne.find(id);
		return it == borne.end() ? Comm() : it->second;
	}
	void dump_thread(pid_t, pid_t, const Comm &) override {}
	void dump_process(pid_t, std::string_view) override {}
	std::string counts_text() const
	{
		std::string s;
		for (size_t i = 0; i < counts.size(); i++)
			s += std::string(event_def(static_cast<EventType>(i)).name.empty() ? "other" : event_def(static_cast<EventType>(i)).name) +
			     (i == size_t(EventType::SliceBegin) ? " B" : i == size_t(EventType::SliceEnd) ? " E" : "") + "=" +
			     std::to_string(counts[i]) + " ";
		return s;
	}
};

// The wake tree's edges in a frame: rows whose parent slot has a row.
uint64_t edges_of(const replay::Frame &f)
{
	bool row_at[report::kSlots] = {};
	for (const replay::Row &r : f.rt)
		if (r.slot >= 0 && r.slot < report::kSlots)
			row_at[r.slot] = true;
	uint64_t n = 0;
	for (const replay::Row &r : f.rt)
		n += r.slot > 0 && r.slot < report::kSlots && row_at[report::parent_of_slot(r.slot)];
	return n;
}

// A sink beside the reports: the events the replay hands on (through the
// one hook for them), and the frames and their edges.
struct Tap : replay::FrameSink {
	EventDigest events;
	uint64_t frames = 0, edges = 0;
	void frame(const replay::Info &, const replay::Frame &f) override
	{
		frames++;
		edges += edges_of(f);
	}
	void event_consumers(std::vector<Consumer *> &to) override { to.push_back(&events); }
};

struct Written {
	bool ok = false;
	std::string err, json, perfetto, counts;
	uint64_t hash = 0, frames = 0, edges = 0;
	std::array<uint64_t, kEvents.size()> by_type{};
};

// Replays `bytes` (in a child: a fresh host world) into JSON Lines and the
// Perfetto output at once, with the tap.
Written replay_to_perfetto(const std::string &bytes, const replay::Options &o)
{
	std::vector<std::string> f = fixtures::in_child([&] {
		io::Input in;
		in.open_memory(bytes, "test.trace");
		std::string json, pf, err;
		io::Output json_out, pf_out;
		json_out.capture(json);
		pf_out.capture(pf);
		report::JsonLines lines(json_out);
		report::PerfettoReport perfetto(pf_out, o.frame_event);
		report::Reports reports({&lines, &perfetto});
		Tap tap;
		replay::Info info;
		const bool ok = replay::run(in, o, {&reports, &tap}, info, err);
		std::vector<std::string> out = {ok ? "1" : "0", err, json, pf, std::to_string(tap.events.hash),
						std::to_string(tap.frames), std::to_string(tap.edges),
						tap.events.counts_text()};
		for (uint64_t n : tap.events.counts)
			out.push_back(std::to_string(n));
		return out;
	});
	Written w;
	if (f.size() != 8 + kEvents.size()) {
		w.err = "the replay's process died";
		return w;
	}
	w.ok = f[0] == "1";
	w.err = f[1];
	w.json = f[2];
	w.perfetto = f[3];
	w.hash = std::stoull(f[4]);
	w.frames = std::stoull(f[5]);
	w.edges = std::stoull(f[6]);
	w.counts = f[7];
	for (size_t i = 0; i < kEvents.size(); i++)
		w.by_type[i] = std::stoull(f[8 + i]);
	return w;
}

// Events in time order come back from the reader's time order as they
// went in, in either form, however their CPUs interleave: events of one
// stamp on several CPUs, a CPU whose one event waits while another CPU
// fills bundles for two seconds, a loss.
TEST(PerfettoOutput, TimeOrderedEventsComeBackInTheirOrder)
{
	std::vector<Event> in;
	auto add = [&](uint64_t ts, int cpu, pid_t pid, EventType type, pid_t a = 0, pid_t b = 0) -> Event & {
		Event e;
		e.ts_ns = ts;
		e.cpu = cpu;
		e.pid = pid;
		e.tgid = pid ? 100 : kNoTgid;
		e.comm = Comm(pid ? "t" + std::to_string(pid) : "");
		e.type = type;
		e.a = a;
		e.b = b;
		if (type == EventType::Switch)
			e.name_b = Comm("t" + std::to_string(b));
		if (type == EventType::Waking)
			e.name_a = Comm("t" + std::to_string(a));
		return in.emplace_back(e);
	};
	const uint64_t t0 = 1000000000;
	add(t0 - 3000, 0, 0, EventType::Switch, 0, 101);
	add(t0 - 2000, 1, 0, EventType::Switch, 0, 102);
	add(t0 - 1000, 0, 101, EventType::Named);
	add(t0 - 1000, 1, 102, EventType::Named);
	// Of one stamp, CPUs taking turns (their headers known: no process
	// tree between them).
	add(t0, 0, 101, EventType::Waking, 103);
	add(t0, 1, 102, EventType::Named);
	add(t0, 0, 101, EventType::Named);
	add(t0, 1, 102, EventType::Waking, 103);
	add(t0 + 1000, 2, 0, EventType::Switch, 0, 103);
	for (uint64_t i = 1; i <= 2000; i++) // two seconds, some 2000 events: bundles cut by size and by age
		add(t0 + i * 1000000, i % 7 ? 0 : 1, i % 7 ? 101 : 102, EventType::Waking, 104);
	add(t0 + 2001000000, 2, 103, EventType::Named).lost_unknown = true;
	add(t0 + 2001000000, 0, 101, EventType::Switch, 101, 0).name_a = Comm("t101");
	for (bool compact : {false, true}) {
		SCOPED_TRACE(compact ? "compact" : "whole events");
		std::string bytes;
		ConvertStats st;
		const Markers markers;
		SchedWriter w(compact, SchedWriter::Order::Time, markers, [&](std::string_view s) { bytes.append(s); }, st);
		for (const Event &e : in)
			w.event(e);
		w.finish(3);
		fixtures::Collected back;
		TimeOrder order(back);
		PerfettoReader r(order, markers);
		r.feed(bytes);
		r.finish();
		order.finish();
		EXPECT_EQ(order.too_old() + order.outliers(), 0u);
		EXPECT_GT(st.packets, 2000u / 1024 + 3) << "bundles cut by size and age";
		ASSERT_EQ(back.events.size(), in.size());
		for (size_t i = 0; i < in.size(); i++) {
			SCOPED_TRACE("event " + std::to_string(i));
			const Event &want = in[i], &got = back.events[i];
			EXPECT_EQ(got.ts_ns, want.ts_ns);
			EXPECT_EQ(got.cpu, want.cpu);
			EXPECT_EQ(static_cast<int>(got.type), static_cast<int>(want.type));
			EXPECT_EQ(got.pid, want.pid);
			EXPECT_EQ(got.tgid, want.tgid);
			EXPECT_EQ(got.a, want.a);
			EXPECT_EQ(got.b, want.b);
			EXPECT_EQ(got.lost_unknown, want.lost_unknown);
		}
		EXPECT_EQ(st.compact_wakings > 1900, compact);
	}
}

// Every field a conversion writes is one of the format's published
// messages, whole or compact (a free's prio at its own field, 3, not at the
// exit's), and every scheduler event of the text is there: a text with
// every field of every event, and the committed traces and fixtures that
// hold every kind (the game traces hold no other).
TEST(PerfettoRoundTrip, ConversionsDecodeWithThePublishedMessages)
{
	std::vector<std::pair<std::string, std::string>> cases = {{"every field", kEveryField}};
	for (const char *f : {"traces/etr-menu.trace.gz", "tests/tools/fixtures/small.trace", "tests/tools/fixtures/systrace.html",
			      "tests/tools/fixtures/live-recording.trace", "tests/tools/fixtures/dump-tables.trace"})
		cases.emplace_back(f, fixtures::slurp(fixtures::source(f)));
	for (const auto &[name, text] : cases) {
		ASSERT_FALSE(text.empty()) << name;
		std::array<uint64_t, kEvents.size()> in{};
		for (const Event &e : fixtures::read_text(text).got.events)
			in[static_cast<size_t>(e.type)]++;
		for (bool compact : {false, true}) {
			SCOPED_TRACE(name + (compact ? " compact" : ""));
			const Decoded d = protoc_decode(convert(text, compact));
			if (!d.ran)
				GTEST_SKIP() << "protoc is not installed (scripts/setup installs protobuf-compiler)";
			EXPECT_EQ(d.error, "");
			EXPECT_EQ(d.unknown, 0u) << d.unknown_first;
			expect_scheduler_events(d, in, false);
		}
	}
}

// Every committed trace and fixture, in every input form (tracefs text,
// systrace, Perfetto), replayed with --perfetto, checked three ways:
//  - the project's Perfetto reader reads the output back to the events the
//    replay played (their digest), and its replay gives the same JSON Lines
//    (but for how many events a loss lost, which a bundle cannot say);
//  - protoc decodes it with the format's published messages, with no field
//    they do not know;
//  - the scheduler events protoc finds, whole or compact, are those the
//    replay played, its "frame N" slices its frames, its flows the edges
//    of its wake trees.
TEST(PerfettoOutput, CommittedTracesComeBackThreeWays)
{
	std::vector<Committed> cases = committed_text_traces();
	// The live recording's header (its one-pass rules) is no part of a
	// Perfetto trace: both replays choose the render thread themselves.
	replay::Options render;
	render.render_tid = 101;
	cases.push_back({"tests/tools/fixtures/live-recording.trace", {render}});
	cases.push_back({"tests/tools/fixtures/systrace.html", {{}}});
	for (const char *f : {"small.pftrace", "small-compact.pftrace", "small-zlib.pftrace", "small-zstd.pftrace"})
		cases.push_back({f, {{}}});
	for (const Committed &c : cases) {
		const std::string path = std::string(c.file).find('/') == std::string::npos ? "tests/tools/fixtures/" + std::string(c.file) : c.file;
		const std::string bytes = fixtures::slurp(fixtures::source(path));
		ASSERT_FALSE(bytes.empty()) << path;
		for (const replay::Options &o : c.options) {
			SCOPED_TRACE(std::string(c.file) + (o.frame_period_ns ? " period" : "") + (o.render_comm.empty() ? "" : " by comm"));
			const Written w = replay_to_perfetto(bytes, o);
			ASSERT_TRUE(w.ok) << w.err;
			ASSERT_TRUE(is_perfetto(w.perfetto));

			// Read back by the reader, in time order: the same events.
			EventDigest back;
			TimeOrder order(back);
			io::Input in;
			in.open_memory(w.perfetto);
			const ReadStats st = read_through(in, order, Markers(o.frame_event));
			order.finish();
			EXPECT_EQ(st.malformed, 0u);
			EXPECT_EQ(st.damaged, "");
			EXPECT_EQ(order.outliers() + order.too_old(), 0u);
			EXPECT_EQ(back.counts_text(), w.counts);
			EXPECT_EQ(back.hash, w.hash) << "the events read back differ";
			// ... and replayed: the same answers.
			const fixtures::Replayed again = fixtures::replay(w.perfetto, o);
			ASSERT_TRUE(again.ok) << again.err;
			if (w.json.substr(0, w.json.find('\n')).find("\"lost_events\":0,") != std::string::npos) {
				EXPECT_EQ(again.json, w.json);
			} else { // the systrace fixture's LOST lines
				EXPECT_EQ(without_loss_counts(again.json), without_loss_counts(w.json));
			}

			// Decoded by protoc with the published messages.
			const Decoded d = protoc_decode(w.perfetto);
			if (!d.ran)
				GTEST_SKIP() << "protoc is not installed (scripts/setup installs protobuf-compiler)";
			EXPECT_EQ(d.error, "");
			EXPECT_EQ(d.unknown, 0u) << d.unknown_first;
			expect_scheduler_events(d, w.by_type, true);
			EXPECT_EQ(d.frame_slices, w.frames);
			EXPECT_EQ(d.causes, w.frames) << "each frame's slice says its cause";
			EXPECT_GT(w.frames, 0u);
			EXPECT_EQ(d["flow_ids"], w.edges);
			EXPECT_EQ(d["terminating_flow_ids"], w.edges);
		}
	}
}

} // namespace
} // namespace tavrik::trace
