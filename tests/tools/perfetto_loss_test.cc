// SPDX-License-Identifier: GPL-2.0
//
// What a Perfetto trace says of its own losses: where each CPU's data
// starts (a first bundle's previous_bundle_end_timestamp), each CPU's count
// (ftrace_stats), the tracing service's counts (trace_stats) and the
// packets a sequence lost (previous_packet_dropped).  Each signal in a small
// trace, replayed: the exact lost-data lines, JSON header and marked
// frames; then how the reader reads them, how the time order places the
// counts, and what a conversion of a text trace writes of its losses.
// Field numbers are written as the format defines them, not through the
// reader's own table.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/tools/fixtures.h"
#include "tools/tavrik/trace/perfetto/writer.h"
#include "tools/tavrik/trace/time_order.h"

namespace tavrik::trace {
namespace {

using fixtures::pf::Msg;
namespace pft = fixtures::pf;

// A packet field on a packet Msg: trusted_packet_sequence_id and
// previous_packet_dropped.
Msg on_sequence(Msg packet, uint64_t seq, bool dropped = false)
{
	packet.u(10, seq);
	if (dropped)
		packet.u(42, 1);
	return packet;
}

Msg marker(uint64_t ts) { return pft::print_event(ts, 101, "I|100|swap"); }

// ftrace_stats of one phase (1 START_OF_TRACE, 2 END_OF_TRACE): per CPU
// {cpu, overrun, dropped_events}.
Msg ftrace_stats(uint64_t phase, const std::vector<std::array<uint64_t, 3>> &cpus)
{
	Msg fs;
	fs.u(1, phase);
	for (const auto &[cpu, overrun, dropped] : cpus) {
		Msg row;
		row.u(1, cpu).u(2, 100).u(3, overrun);
		if (dropped)
			row.u(8, dropped);
		fs.m(2, row);
	}
	return Msg().u(8, 1).m(34, fs);
}

// trace_stats: per buffer {chunks_overwritten, chunks_discarded,
// trace_writer_packet_loss}, with a count of chunks written beside them.
Msg trace_stats(const std::vector<std::array<uint64_t, 3>> &buffers)
{
	Msg ts;
	for (const auto &[overwritten, discarded, packets] : buffers)
		ts.m(1, Msg().u(2, 50).u(3, overwritten).u(18, discarded).u(19, packets));
	return Msg().m(35, ts);
}

constexpr uint64_t us(uint64_t n) { return n * 1000; }

// A game on CPU 0: the render thread runs from 1000 us and marks frames at
// 1100 (INIT), 2100, 3100 and 4100 us.
const Msg kTree = pft::threads({{101, "render", 100}, {102, "worker", 100}});
Msg game_bundle() { return pft::bundle(0, {pft::switch_event(us(1000), 0, "swapper/0", 0, "render", 101), marker(us(1100))}); }
Msg game_bundle2() { return pft::bundle(0, {marker(us(2100)), marker(us(3100)), marker(us(4100))}); }
Msg worker_print(int cpu, uint64_t ts, bool lost = false) { return pft::bundle(cpu, {pft::print_event(ts, 102, "x")}, lost); }

// The lost-data lines of a text report, and its start line.
std::string lost_block(const std::string &report)
{
	std::string out;
	size_t at = report.find("\n  lost data");
	if (at == std::string::npos)
		return out;
	for (size_t p = at + 1; p < report.size();) {
		const size_t e = report.find('\n', p);
		const std::string line = report.substr(p, e - p);
		if (!out.empty() && line.rfind("              ", 0) != 0)
			break;
		out += line + "\n";
		p = e + 1;
	}
	return out;
}
std::string start_line(const std::string &report)
{
	const size_t at = report.find("\n  start");
	return at == std::string::npos ? "" : report.substr(at + 1, report.find('\n', at + 1) - at - 1);
}

// Each signal: the lost-data lines, the JSON header and which frames are
// marked.  Times are the host clock's: the trace's first event at 1 s.
TEST(PerfettoLosses, EachSignalIsPlacedCountedAndSaid)
{
	const struct {
		const char *name;
		std::vector<Msg> packets;
		const char *lost;   // the lost-data lines
		const char *start;  // the start line
		const char *header; // the JSON header
		std::vector<bool> frames_lost;
	} cases[] = {
		{"a crop stamp on one CPU, as the format's own test has it: CPU 3's data starts at 1000, CPU 6's at 0",
		 {kTree,
		  Msg().m(1, Msg().u(1, 3).u(10, 1000).m(4, pft::compact_sched({"worker", "swapper/3"}, {1100, 100}, {102, 0}, {0, 1}))),
		  Msg().m(1, Msg().u(1, 6).u(10, 0).m(2, marker(550)).m(2, marker(1150)).m(2, marker(1190))
				 .m(4, pft::compact_sched({"render", "swapper/6"}, {500, 100, 500, 100}, {101, 0, 101, 0},
							  {0, 1, 0, 1})))},
		 "  lost data   0 events; 1 of 2 frames hold a loss and are marked [lost data]\n"
		 "              CPU 3: events (overwritten) between t=0.000000 and 0.000000 s\n"
		 "              the trace is whole from t=0.000000 s on: CPU 3's data starts late, at t=0.000000 s\n",
		 "  start       INIT_RENDER_PID ok at marker 1, t=0.000000 s: 3 threads tracked [lost data: before t=0.000000 s, "
		 "where the trace is whole]",
		 R"({"type":"replay","render_tid":101,"tgid":100,"init_ret":0,"init_attempts":1,"init_ts_ns":1000000050,)"
		 R"("threads":3,"cpus":7,"complete":true,"dropped_events":0,"lost_events":0,)"
		 R"("losses":[{"cpu":3,"from_ns":1000000000,"to_ns":1000000500,"events":0}]})",
		 {true, false}},
		{"START and END ftrace_stats with overruns: CPU 1's count is its flagged loss's, CPU 2's has no place",
		 {kTree, game_bundle(), worker_print(1, us(1500)), worker_print(1, us(2500), true), game_bundle2(),
		  ftrace_stats(1, {{1, 5, 0}, {2, 0, 0}, {4, 1, 0}}), ftrace_stats(2, {{1, 12, 1}, {2, 4, 0}, {3, 9, 0}})},
		 "  lost data   12 events; 2 of 3 frames hold a loss and are marked [lost data]\n"
		 "              CPU 1: 8 events between t=0.000500 and 0.001500 s\n"
		 "              ftrace_stats counts 4 events lost on CPU 2 during the trace, which no one place above holds\n"
		 "              ftrace_stats gives the counters of CPU 3 at the trace's end only; of CPU 4 at its start only: "
		 "how many events they lost during the trace is not known\n",
		 "  start       INIT_RENDER_PID ok at marker 1, t=0.000100 s: 3 threads tracked",
		 R"({"type":"replay","render_tid":101,"tgid":100,"init_ret":0,"init_attempts":1,"init_ts_ns":1000100000,)"
		 R"("threads":3,"cpus":2,"complete":true,"dropped_events":0,"lost_events":12,)"
		 R"("losses":[{"cpu":1,"from_ns":1000500000,"to_ns":1001500000,"events":8}]})",
		 {true, true, false}},
		{"trace_stats with overwritten chunks: the largest counts, said, not placed",
		 {kTree, trace_stats({{1, 0, 0}}), game_bundle(), game_bundle2(), trace_stats({{3, 1, 2}, {1, 0, 0}})},
		 "  lost data   0 events; 0 of 3 frames hold a loss and are marked [lost data]\n"
		 "              the tracing service's buffer lost 5 chunks: 4 overwritten (its oldest data), 1 discarded (it was "
		 "full)\n"
		 "              2 packets were lost by the tracing service's writers\n",
		 "  start       INIT_RENDER_PID ok at marker 1, t=0.000100 s: 2 threads tracked",
		 R"({"type":"replay","render_tid":101,"tgid":100,"init_ret":0,"init_attempts":1,"init_ts_ns":1000100000,)"
		 R"("threads":2,"cpus":1,"complete":true,"dropped_events":0,"lost_events":0,"lost_chunks":5,"lost_packets":2,)"
		 R"("losses":[]})",
		 {false, false, false}},
		{"a dropped-packet flag: each sequence's first packet has it anyway; later, on the bundles' sequence, every "
		 "CPU lost data there",
		 {on_sequence(kTree, 2, true), on_sequence(game_bundle(), 1, true), on_sequence(worker_print(1, us(1500)), 1),
		  on_sequence(pft::bundle(0, {marker(us(2100))}), 1),
		  on_sequence(pft::bundle(0, {marker(us(3100)), marker(us(4100))}), 1, true),
		  on_sequence(worker_print(1, us(2600)), 1), on_sequence(kTree, 2, true)},
		 "  lost data   0 events; 2 of 3 frames hold a loss and are marked [lost data]\n"
		 "              CPU 1: events (overwritten) between t=0.000500 and 0.001600 s\n"
		 "              CPU 0: events (overwritten) between t=0.001100 and 0.002100 s\n"
		 "              1 packet of the scheduler's data follows packets lost (previous_packet_dropped): lost data on "
		 "every CPU there; 1 packet of other data follows packets lost (previous_packet_dropped)\n",
		 "  start       INIT_RENDER_PID ok at marker 1, t=0.000100 s: 3 threads tracked",
		 R"({"type":"replay","render_tid":101,"tgid":100,"init_ret":0,"init_attempts":1,"init_ts_ns":1000100000,)"
		 R"("threads":3,"cpus":2,"complete":true,"dropped_events":0,"lost_events":0,)"
		 R"("losses":[{"cpu":1,"from_ns":1000500000,"to_ns":1001600000,"events":0},)"
		 R"({"cpu":0,"from_ns":1001100000,"to_ns":1002100000,"events":0}]})",
		 {true, true, false}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fixtures::Replayed r = fixtures::replay(pft::trace(c.packets));
		ASSERT_TRUE(r.ok) << r.err;
		EXPECT_EQ(lost_block(r.text), c.lost) << r.text;
		EXPECT_EQ(start_line(r.text), c.start);
		const std::vector<std::string> lines = fixtures::lines_of(r.json);
		ASSERT_EQ(lines.size(), c.frames_lost.size() + 1);
		EXPECT_EQ(lines[0], c.header);
		for (size_t i = 0; i < c.frames_lost.size(); i++)
			EXPECT_NE(lines[i + 1].find(c.frames_lost[i] ? R"("lost":true)" : R"("lost":false)"), std::string::npos)
				<< "frame " << i + 1;
		EXPECT_EQ(r.malformed, 0u);
	}
}

// The committed fuzzing seed (tests/tools/fixtures/losses.pftrace): every
// signal in one small trace, made here.
std::string loss_seed()
{
	return pft::trace({
		on_sequence(kTree, 2, true),
		on_sequence(Msg().m(1, Msg().u(1, 3).u(10, us(1050)).m(4, pft::compact_sched({"worker", "swapper/3"},
									       {us(1100), us(100)}, {102, 0}, {0, 1}))),
			    1, true),
		on_sequence(Msg().m(1, Msg().u(1, 2).u(9, us(900)).m(2, pft::print_event(us(950), 102, "x"))), 1),
		on_sequence(game_bundle(), 1),
		on_sequence(ftrace_stats(1, {{1, 5, 0}, {2, 0, 0}}), 1),
		on_sequence(trace_stats({{1, 0, 0}}), 3),
		on_sequence(worker_print(1, us(1500)), 1),
		on_sequence(worker_print(1, us(2500), true), 1),
		on_sequence(game_bundle2(), 1, true),
		on_sequence(ftrace_stats(2, {{1, 12, 1}, {2, 4, 0}, {4, 9, 0}}), 1),
		on_sequence(trace_stats({{3, 1, 2}}), 3),
		on_sequence(kTree, 2, true),
	});
}

TEST(PerfettoLosses, TheCommittedSeedIsEverySignal)
{
	const std::string seed = loss_seed();
	EXPECT_EQ(fixtures::fixture("losses.pftrace"), seed) << "write it again from loss_seed()";
	fixtures::Read r = fixtures::read_any(seed);
	EXPECT_EQ(r.stats.malformed, 0u);
	EXPECT_EQ(r.stats.data_starts.size(), 2u);
	EXPECT_EQ(r.stats.cpu_lost.size(), 2u);
	EXPECT_EQ(r.stats.stats_end_only.size(), 1u);
	EXPECT_TRUE(r.stats.service_stats);
	EXPECT_EQ(r.stats.dropped_before_bundles, 1u);
	EXPECT_EQ(r.stats.dropped_before_other, 1u);
}

// How the reader reads the signals: a CPU's stamp from its first bundle
// only (the newer field before the older), ftrace_stats's earliest START
// and latest END, and a counter that went back as none lost.
TEST(PerfettoLosses, TheReaderTakesEachSignalWhereItMeansALoss)
{
	auto stamped = [](int cpu, std::vector<std::pair<uint32_t, uint64_t>> stamps, uint64_t ts) {
		Msg b;
		b.u(1, static_cast<uint64_t>(cpu));
		for (auto [field, v] : stamps)
			b.u(field, v);
		b.m(2, pft::print_event(ts, 5, "x"));
		return Msg().m(1, b);
	};
	const std::string file = pft::trace({
		stamped(0, {{9, 700}}, 800),                 // the older field alone
		stamped(1, {{9, 300}, {10, 800}}, 900),      // both: the newer one
		stamped(2, {{10, 0}}, 900),                  // read from the start
		stamped(0, {{10, 5000}}, 6000),              // not CPU 0's first bundle
		ftrace_stats(1, {{1, 5, 0}, {2, 10, 0}}),
		ftrace_stats(1, {{1, 7, 0}}),                // a later START: the first stands
		ftrace_stats(2, {{1, 6, 0}, {2, 3, 0}}),
		ftrace_stats(2, {{1, 9, 2}, {2, 4, 0}}),     // the latest END stands; CPU 2 went back
		ftrace_stats(0, {{3, 50, 0}}),               // no phase: not read
	});
	fixtures::Read r = fixtures::read_any(file);
	ASSERT_EQ(r.stats.malformed, 0u);
	ASSERT_EQ(r.stats.data_starts.size(), 2u);
	EXPECT_EQ(r.stats.data_starts[0].cpu, 0);
	EXPECT_EQ(r.stats.data_starts[0].ns, 700u);
	EXPECT_EQ(r.stats.data_starts[1].cpu, 1);
	EXPECT_EQ(r.stats.data_starts[1].ns, 800u);
	ASSERT_EQ(r.stats.cpu_lost.size(), 1u);
	EXPECT_EQ(r.stats.cpu_lost[0].cpu, 1);
	EXPECT_EQ(r.stats.cpu_lost[0].events, 6u) << "9 - 5 overruns, 2 dropped";
	EXPECT_EQ(r.stats.lost_events, 6u);
	EXPECT_TRUE(r.stats.stats_end_only.empty());
	EXPECT_TRUE(r.stats.stats_start_only.empty());
	for (const Event &e : r.got.events)
		EXPECT_FALSE(e.lost_unknown || e.buffer_started) << "a stamp is no mark on an event";

	// previous_packet_dropped: not on a sequence's first packet, nor on
	// compressed packets, which hold packets of their own sequences.
	const std::string seqs = pft::trace({on_sequence(kTree, 2, true), on_sequence(pft::bundle(0, {marker(10)}), 1, true),
					     on_sequence(pft::bundle(1, {marker(20)}), 1, true)});
	for (const std::string &f : {seqs, pft::compressed(seqs, false, 3)}) {
		SCOPED_TRACE(f == seqs ? "plain" : "compressed");
		fixtures::Read d = fixtures::read_any(f);
		EXPECT_EQ(d.stats.dropped_before_bundles, 1u);
		EXPECT_EQ(d.stats.dropped_before_other, 0u);
		ASSERT_EQ(d.got.events.size(), 2u);
		EXPECT_FALSE(d.got.events[0].lost_unknown);
		EXPECT_TRUE(d.got.events[1].lost_unknown);
	}
}

// Loss signals that cannot be trusted are malformed records, and a bundle
// whose stamp is none a kernel gives is lost data on its CPU.
TEST(PerfettoLosses, HostileSignalsAreMalformed)
{
	const Msg good = pft::bundle(0, {pft::print_event(10, 5, "x")});
	const struct {
		const char *name;
		Msg packet;
		const char *why;
	} cases[] = {
		{"ftrace_stats of CPU 256", ftrace_stats(2, {{256, 1, 0}}), "ftrace_stats of a CPU beyond 255"},
		{"an overrun that is a string", Msg().m(34, Msg().u(1, 2).m(2, Msg().u(1, 0).s(3, "many"))),
		 "a field of ftrace_stats's cpu_stats is not a varint"},
		{"a phase that is a string", Msg().m(34, Msg().s(1, "END")), "ftrace_stats's phase is not a varint"},
		{"ftrace_stats cut inside", Msg().s(34, "\x08\x02\x12\x09\x08\x01"), "a field of ftrace_stats runs past its end"},
		{"ftrace_stats that is a varint", Msg().u(34, 1), "ftrace_stats is not a message"},
		{"buffer_stats that is a varint", Msg().m(35, Msg().u(1, 3)), "trace_stats's buffer_stats is not a message"},
		{"chunks_overwritten that is a string", Msg().m(35, Msg().m(1, Msg().s(3, "x"))),
		 "a count of trace_stats's buffer_stats is not a varint"},
		{"previous_packet_dropped that is a string", Msg().s(42, "yes"), "previous_packet_dropped is not a varint"},
		{"a stamp at 2^62", Msg().m(1, Msg().u(1, 1).u(10, uint64_t(1) << 62).m(2, pft::print_event(20, 5, "y"))),
		 "a bundle's previous_bundle_end_timestamp or last_read_event_timestamp is not a stamp"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fixtures::Read r = fixtures::read_any(pft::trace({good, c.packet, pft::bundle(1, {pft::print_event(30, 5, "z")})}));
		EXPECT_EQ(r.stats.malformed, 1u);
		ASSERT_FALSE(r.stats.malformed_first.empty());
		EXPECT_EQ(r.stats.malformed_first[0].text, c.why);
		EXPECT_TRUE(r.stats.cpu_lost.empty());
		EXPECT_TRUE(r.stats.data_starts.empty());
		EXPECT_FALSE(r.stats.service_stats);
		ASSERT_FALSE(r.got.events.empty());
		EXPECT_EQ(r.got.events.back().lost_unknown, std::string_view(c.name) == "a stamp at 2^62")
			<< "only the untrusted bundle is lost data";
	}
}

// The time order gives a CPU's count to its one loss of unknown size, and
// only then; a late start is a loss from the trace's start, in order of
// the losses' ends.
TEST(PerfettoLosses, TheTimeOrderPlacesCountsWhereThereIsOnePlace)
{
	auto ev = [](uint64_t ts, int cpu, bool lost = false, uint64_t count = 0) {
		Event e;
		e.ts_ns = ts;
		e.cpu = cpu;
		e.pid = 5;
		e.lost_unknown = lost;
		e.lost = count;
		return e;
	};
	fixtures::Collected out;
	TimeOrder order(out);
	for (const Event &e : {ev(100, 0), ev(200, 1), ev(300, 2), ev(400, 0, true), ev(500, 1, true), ev(600, 1, true),
			       ev(700, 2, false, 9), ev(800, 2, true), ev(900, 0)})
		order.event(e);
	order.finish();
	ReadStats s;
	s.data_starts = {{3, 450}, {4, 50}, {5, 5000}};     // inside; before the first event; after the last
	s.cpu_lost = {{0, 4}, {1, 6}, {2, 3}, {6, 2}}; // one unknown place; two; one beside a counted one; none
	const std::vector<ReadStats::CpuCount> unplaced = order.add_reader_losses(s);
	const struct {
		int cpu;
		uint64_t from, to, events;
		bool start;
	} want[] = {
		{0, 100, 400, 4, false}, {3, 100, 450, 0, true},  {1, 200, 500, 0, false}, {1, 500, 600, 0, false},
		{2, 300, 700, 9, false}, {2, 700, 800, 3, false}, {5, 100, 900, 0, true},
	};
	const std::vector<Loss> &got = order.losses();
	ASSERT_EQ(got.size(), std::size(want));
	for (size_t i = 0; i < got.size(); i++) {
		SCOPED_TRACE("loss " + std::to_string(i));
		EXPECT_EQ(got[i].cpu, want[i].cpu);
		EXPECT_EQ(got[i].from_ns, want[i].from);
		EXPECT_EQ(got[i].to_ns, want[i].to);
		EXPECT_EQ(got[i].events, want[i].events);
		EXPECT_EQ(got[i].start, want[i].start);
	}
	ASSERT_EQ(unplaced.size(), 2u);
	EXPECT_EQ(unplaced[0].cpu, 1);
	EXPECT_EQ(unplaced[1].cpu, 6);
}

// ---- a conversion's losses -----------------------------------------------------

std::string convert(const std::string &text, bool compact, ConvertStats &st)
{
	io::Input in;
	in.open_memory(text);
	std::string out, err;
	ConvertOptions o;
	o.compact = compact;
	EXPECT_TRUE(convert_to_perfetto(in, o, [&](std::string_view s) { out.append(s); }, st, err)) << err;
	return out;
}

// A text trace's losses, converted: a CPU whose data starts late starts
// there again, each loss is marked where it was and each CPU's LOST count
// is its ftrace_stats; the frames and the losses come back as the text
// gives them, but for what the format cannot say: the header's count of
// overwritten events (the whole machine's), and each of several counted
// losses of one CPU (their sum is the CPU's).
TEST(PerfettoLosses, AConversionKeepsTheLossesItCanSay)
{
	const std::string two_on_cpu1 = [] {
		std::string t = fixtures::fixture("systrace.html");
		const std::string after = "10.016100: tracing_mark_write: E|300\n";
		t.insert(t.find(after) + after.size(), "CPU:1 [LOST 4 EVENTS]\n Thread Pool 2-302   [001] d..2 10.020000: "
							 "sched_waking: comm=RenderThread pid=301 prio=120 target_cpu=000\n");
		return t;
	}();
	ASSERT_NE(two_on_cpu1, fixtures::fixture("systrace.html"));
	const struct {
		const char *name;
		std::string text;
		uint64_t overwritten, merged;
		std::vector<std::pair<std::string, std::string>> header_changes; // text's, the conversion's
	} cases[] = {
		{"systrace.html: a CPU that starts late, a LOST count, the header's overwritten count",
		 fixtures::fixture("systrace.html"), 3, 0, {{R"("lost_events":20)", R"("lost_events":17)"}}},
		{"two LOST counts on one CPU", two_on_cpu1, 3, 1,
		 {{R"("lost_events":24)", R"("lost_events":21)"}, {R"("events":17})", R"("events":0})"},
		  {R"("events":4})", R"("events":0})"}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		fixtures::Replayed a = fixtures::replay(c.text);
		ASSERT_TRUE(a.ok) << a.err;
		for (bool compact : {false, true}) {
			SCOPED_TRACE(compact ? "compact" : "whole events");
			ConvertStats st;
			fixtures::Replayed b = fixtures::replay(convert(c.text, compact, st));
			ASSERT_TRUE(b.ok) << b.err;
			EXPECT_EQ(st.overwritten, c.overwritten);
			EXPECT_EQ(st.counts_merged, c.merged);
			std::vector<std::string> la = fixtures::lines_of(a.json), lb = fixtures::lines_of(b.json);
			ASSERT_EQ(la.size(), lb.size());
			for (size_t i = 1; i < la.size(); i++)
				EXPECT_EQ(la[i], lb[i]) << "frame " << i;
			std::string header = la[0];
			for (const auto &[from, to] : c.header_changes) {
				ASSERT_NE(header.find(from), std::string::npos) << header;
				header.replace(header.find(from), from.size(), to);
			}
			EXPECT_EQ(header, lb[0]);
			const std::string whole = "              the trace is whole from t=0.001999 s on: CPU 1's data starts late, "
						  "at t=0.001999 s\n";
			EXPECT_NE(lost_block(a.text).find(whole), std::string::npos) << a.text;
			EXPECT_NE(lost_block(b.text).find(whole), std::string::npos) << b.text;
		}
	}
}

// A converted trace read by protoc with the messages' published field
// numbers (tests/tools/proto/perfetto): the losses are where the format puts them.
TEST(PerfettoLosses, ProtocReadsAConversionsLosses)
{
	ConvertStats st;
	const fixtures::Protoc out = fixtures::protoc_decode(convert(fixtures::fixture("systrace.html"), false, st));
	if (out.status == 127)
		GTEST_SKIP() << "no protoc (Debian's protobuf-compiler; scripts/setup installs it)";
	ASSERT_EQ(out.status, 0) << out.text;
	const std::string &decoded = out.text;
	for (const char *want : {
		     "    previous_bundle_end_timestamp: 10002000000\n",
		     "    lost_events: true\n",
		     "  ftrace_stats {\n    phase: START_OF_TRACE\n    cpu_stats {\n      cpu: 1\n      overrun: 0\n    }\n  }\n",
		     "  ftrace_stats {\n    phase: END_OF_TRACE\n    cpu_stats {\n      cpu: 1\n      overrun: 17\n    }\n  }\n",
	     }) {
		EXPECT_NE(decoded.find(want), std::string::npos) << want << "\nin:\n" << decoded;
	}
}

} // namespace
} // namespace tavrik::trace
