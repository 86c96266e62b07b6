// SPDX-License-Identifier: GPL-2.0
//
// The kernel replay check's judge on a small run: a render thread (11) that
// one worker (12) wakes every frame, one CPU, three frame markers (the first
// is INIT_RENDER_PID's).  The module's answers and the replay's start equal;
// each case changes one value on one side and says whether the judge must
// call it a difference.
#include "tests/kernel/frame_compare.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <utility>
#include <string>

namespace tavrik::kcompare {
namespace {

constexpr uint64_t kStart = 1000000000; // 1 s, the trace's first frame
constexpr uint64_t kPeriod = 4000000;   // a frame every 4 ms

std::string stamp(uint64_t ns)
{
	char b[32];
	std::snprintf(b, sizeof(b), "%llu.%06llu", static_cast<unsigned long long>(ns / 1000000000),
		      static_cast<unsigned long long>(ns % 1000000000 / 1000));
	return b;
}

// Frame k: the worker runs from the frame's start, wakes the render
// thread at 0.5 ms, which runs from 0.6 ms, marks the frame at 3 ms and
// goes idle at 3.1 ms.  `skip_waking` drops frame k's wake-up; in frame
// `preempted` the tick hands the CPU to the worker from 3.05 ms to 3.25 ms,
// right after the marker, and the render thread goes idle at 3.3 ms.
std::string trace_text(int skip_waking = -1, int preempted = -1)
{
	std::string t = "# tracer: nop\n";
	for (int k = 0; k < 3; k++) {
		const uint64_t b = kStart + k * kPeriod;
		t += "<idle>-0 (    0) [000] d..2. " + stamp(b) +
		     ": sched_switch: prev_comm=swapper/0 prev_pid=0 prev_prio=120 prev_state=R ==> next_comm=w next_pid=12 next_prio=120\n";
		if (k != skip_waking)
			t += "w-12 (   10) [000] d..2. " + stamp(b + 500000) +
			     ": sched_waking: comm=r pid=11 prio=120 target_cpu=000\n";
		t += "w-12 (   10) [000] d..2. " + stamp(b + 600000) +
		     ": sched_switch: prev_comm=w prev_pid=12 prev_prio=120 prev_state=S ==> next_comm=r next_pid=11 next_prio=120\n";
		t += "r-11 (   10) [000] ..... " + stamp(b + 3000000) + ": tracing_mark_write: B|10|eglSwapBuffers\n";
		if (k == preempted) {
			t += "r-11 (   10) [000] d..2. " + stamp(b + 3050000) +
			     ": sched_switch: prev_comm=r prev_pid=11 prev_prio=120 prev_state=R ==> next_comm=w next_pid=12 next_prio=120\n";
			t += "w-12 (   10) [000] d..2. " + stamp(b + 3250000) +
			     ": sched_switch: prev_comm=w prev_pid=12 prev_prio=120 prev_state=S ==> next_comm=r next_pid=11 next_prio=120\n";
		}
		t += "r-11 (   10) [000] d..2. " + stamp(b + (k == preempted ? 3300000 : 3100000)) +
		     ": sched_switch: prev_comm=r prev_pid=11 prev_prio=120 prev_state=S ==> next_comm=swapper/0 next_pid=0 next_prio=120\n";
	}
	return t;
}

struct Answer {
	int64_t delay_ns = 50000; // the module's: from the marker to the question
	bool lost = false;
	int64_t woken[3] = {0, 1, 1};
	int64_t rt_util[3] = {0, 150, 150};
	int64_t related[3] = {0, 1, 1};
	// Heavy rows, per frame: the worker first, then the render thread (a
	// pid of 0: no row, as for a thread of no load).
	struct Heavy {
		pid_t pid;
		int64_t util;
	} ht[3][2] = {{}, {{12, 150}, {11, 140}}, {{12, 150}, {11, 140}}};
	int64_t cpu[8] = {700, 0, 0, 0, 0, 0, 0, 0};
	int frames = 2;
	std::string cpu_util_extra; // appended to frame 1's cpu_util
	// Frame 2's related rows after the worker's: two wakers of the worker
	// (slots 5 and 6), pid and util each; a pid of 0: none.
	struct Waker {
		pid_t pid;
		int64_t util;
	} wakers[2] = {};
};

std::string answer_text(const Answer &a, bool module)
{
	const int64_t d = module ? a.delay_ns : 0;
	std::string s = "{\"type\":\"replay\",\"render_tid\":11,\"tgid\":10,\"init_ret\":0,\"init_attempts\":1,\"init_ts_ns\":" +
			std::to_string(kStart + 3000000 + d) + ",\"threads\":2,\"cpus\":1,\"complete\":true,\"dropped_events\":0,"
			"\"lost_events\":" + std::string(a.lost ? "5" : "0") + ",\"losses\":[]}\n";
	for (int f = 1; f <= a.frames; f++) {
		const auto row = [&](pid_t pid, const char *comm, int64_t util, int64_t woken, int slot) {
			std::string r = "{";
			if (slot >= 0)
				r += "\"slot\":" + std::to_string(slot) + ",";
			return r + "\"pid\":" + std::to_string(pid) + ",\"comm\":\"" + comm + "\",\"util\":" + std::to_string(util) +
			       ",\"woken_count\":" + std::to_string(woken) + "}";
		};
		const int i = f < 3 ? f : 2;
		const auto heavy = [&](const Answer::Heavy &h) {
			return row(h.pid, h.pid == 12 ? "w" : "r", h.util, h.pid == 12 ? a.woken[i] : 0, -1);
		};
		std::string heavy_rows;
		for (const Answer::Heavy &h : a.ht[i])
			if (h.pid)
				heavy_rows += (heavy_rows.empty() ? "" : ",") + heavy(h);
		std::string cpu;
		for (int c = 0; c < 8; c++)
			cpu += (c ? "," : "") + std::to_string(a.cpu[c]);
		if (f == 1)
			cpu += a.cpu_util_extra;
		s += "{\"frame\":" + std::to_string(f) + ",\"ts_ns\":" + std::to_string(kStart + f * kPeriod + 3000000 + d) +
		     ",\"window_ns\":" + std::to_string(kPeriod) + ",\"lost\":false,\"render_rt\":{\"ret\":0,\"related_thread_nr\":" +
		     std::to_string(a.related[i]) + ",\"rows\":[" + row(12, "w", a.rt_util[i], a.woken[i], 0) +
		     (f == 2 && a.wakers[0].pid ? "," + row(a.wakers[0].pid, "x", a.wakers[0].util, 1, 5) : "") +
		     (f == 2 && a.wakers[1].pid ? "," + row(a.wakers[1].pid, "x", a.wakers[1].util, 1, 6) : "") +
		     "]},\"frame_info\":{\"ret\":0,\"dqb_dur\":0,\"cpu_util\":[" + cpu + "]},\"render_ht\":{\"ret\":0,\"rows\":[" +
		     heavy_rows + "]}}\n";
	}
	return s;
}

class FrameCompare : public ::testing::Test {
protected:
	void SetUp() override
	{
		char dir[] = "/tmp/frame-compare-XXXXXX";
		ASSERT_NE(mkdtemp(dir), nullptr);
		dir_ = dir;
		trace_ = dir_ + "/trace.txt";
	}
	void TearDown() override
	{
		std::remove(trace_.c_str());
		rmdir(dir_.c_str());
	}

	// Compares the module's answer m with the replay's p over `trace`;
	// false (with err_) when the judge has no answer.
	bool run(const Answer &m, const Answer &p, const std::string &trace = trace_text())
	{
		std::ofstream(trace_) << trace;
		const std::string ms = answer_text(m, true), ps = answer_text(p, false);
		std::FILE *fm = fmemopen(const_cast<char *>(ms.data()), ms.size(), "r");
		std::FILE *fp = fmemopen(const_cast<char *>(ps.data()), ps.size(), "r");
		report_ = Report{};
		err_.clear();
		const bool ok = compare(fm, fp, trace_, Bounds{}, report_, err_);
		std::fclose(fm);
		std::fclose(fp);
		return ok;
	}
	std::string firsts() const
	{
		std::string s;
		for (const std::string &f : report_.first)
			s += f + "\n";
		return s;
	}

	std::string dir_, trace_, err_;
	Report report_;
};

TEST_F(FrameCompare, EqualAnswersAgree)
{
	ASSERT_TRUE(run(Answer{}, Answer{})) << err_;
	EXPECT_EQ(report_.frames, 2u);
	EXPECT_EQ(report_.mismatches, 0u) << firsts();
	EXPECT_EQ(report_.near_ties, 0u);
	EXPECT_EQ(report_.max_delay_ns, 50000u);
	EXPECT_NE(summary(report_, Bounds{}).find("no difference"), std::string::npos);
}

// One change on the replay's side (frame 2 unless said), and whether it is
// a difference.  Frame 2's thread loads have a tolerance of a few units
// (a run or two of 5 us over 4 ms); frame 1's sums are whole lives.
TEST_F(FrameCompare, ChangesTheJudgeMustOrMustNotCallDifferences)
{
	struct Case {
		const char *name;
		std::function<void(Answer &)> change;
		bool differs;
		const char *says; // in the first mismatch
	};
	const Case cases[] = {
		{"a woken_count", [](Answer &a) { a.woken[2] = 2; }, true, "woken_count"},
		{"related_thread_nr", [](Answer &a) { a.related[2] = 2; }, true, "related_thread_nr"},
		{"a util within its tolerance", [](Answer &a) { a.rt_util[2] = 151; }, false, ""},
		// Frame 1's sums are whole lives: the module's holds the render
		// thread's 100 us after the marker (25 units), the replay's not.
		{"frame 1: the render thread's run after its marker", [](Answer &a) { a.ht[1][1].util = 115; }, false, ""},
		{"frame 1: a heavy util beyond that", [](Answer &a) { a.ht[1][1].util = 100; }, true, "heavy util of 11"},
		{"a util beyond it", [](Answer &a) { a.rt_util[2] = 190; }, true, "util of 12"},
		{"a heavy util beyond it", [](Answer &a) { a.ht[2][1].util = 100; }, true, "heavy util of 11"},
		{"heavy rows swapped, far apart", [](Answer &a) { std::swap(a.ht[2][0], a.ht[2][1]); }, true, "other order"},
		{"a heavy row's pid", [](Answer &a) { a.ht[2][1].pid = 13; }, true, "heavy thread 11"},
		{"a CPU's load within its tolerance", [](Answer &a) { a.cpu[0] = 701; }, false, ""},
		{"a CPU's load beyond it", [](Answer &a) { a.cpu[0] = 600; }, true, "load of CPU 0"},
		{"a CPU the machine lacks", [](Answer &a) { a.cpu[3] = 1; }, true, "not in the machine"},
		{"a frame fewer", [](Answer &a) { a.frames = 1; }, true, "more frames"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Answer p;
		c.change(p);
		ASSERT_TRUE(run(Answer{}, p)) << err_;
		EXPECT_EQ(report_.mismatches != 0, c.differs) << firsts();
		if (c.differs && !report_.first.empty()) {
			EXPECT_NE(report_.first[0].find(c.says), std::string::npos) << firsts();
		}
	}
}

// Heavy rows of near-equal loads may stand in either order: counted, and
// not a difference.
TEST_F(FrameCompare, NearEqualHeavyRowsInTheOtherOrderAreCounted)
{
	Answer m, p;
	m.ht[2][0].util = 141; // 12 before 11 by one unit
	p.ht[2][0] = {11, 140};
	p.ht[2][1] = {12, 141};
	ASSERT_TRUE(run(m, p)) << err_;
	EXPECT_EQ(report_.near_ties, 1u);
	EXPECT_EQ(report_.mismatches, 0u) << firsts();
}

// A game thread that runs between the marker and the daemon's question
// (the tick preempted the render thread) is in the module's frame 1 and
// the replay's frame 2: 200 us over 4 ms, 51 units, within the tolerance
// the trace gives it, and a difference where the trace shows no such run.
TEST_F(FrameCompare, AGameThreadsRunBetweenTheMarkerAndTheQuestion)
{
	Answer m, p;
	m.rt_util[1] = 201;
	m.ht[1][0].util = 201;
	p.rt_util[2] = 201;
	p.ht[2][0].util = 201;
	ASSERT_TRUE(run(m, p, trace_text(-1, 1))) << err_;
	EXPECT_EQ(report_.mismatches, 0u) << firsts();

	std::vector<Span> spans;
	std::string err;
	ASSERT_TRUE(read_spans(trace_, 11, spans, err)) << err;
	EXPECT_EQ(spans[1].tail_ns.at(12), 200000u);
	EXPECT_EQ(spans[1].tail_ns.at(11), 100000u) << "the render thread's two runs after its marker";

	ASSERT_TRUE(run(m, p)) << err_;
	EXPECT_NE(firsts().find("util of 12"), std::string::npos) << firsts();
}

// A list of fewer than 21 heavy rows has none for a thread of no load: a
// row on the other side alone is a near tie when its load is within its
// tolerance of 0, and a difference beyond it.
TEST_F(FrameCompare, AHeavyRowOnOneSideOfAListThatIsNotFull)
{
	Answer m, p;
	p.ht[2][1] = {0, 0};
	m.ht[2][1] = {11, 2};
	ASSERT_TRUE(run(m, p)) << err_;
	EXPECT_EQ(report_.mismatches, 0u) << firsts();
	EXPECT_EQ(report_.near_ties, 1u);

	m.ht[2][1] = {11, 140};
	ASSERT_TRUE(run(m, p)) << err_;
	EXPECT_NE(firsts().find("heavy thread 11 (load 140) only in the module's answer"), std::string::npos) << firsts();
}

// The module sorts a thread's wakers by load: two of near-equal loads may
// trade slots (counted), two far apart may not.
TEST_F(FrameCompare, SiblingWakersOfNearEqualLoadsMayTradeSlots)
{
	Answer m, p;
	m.wakers[0] = {13, 31};
	m.wakers[1] = {14, 30};
	p.wakers[0] = {14, 30};
	p.wakers[1] = {13, 31};
	ASSERT_TRUE(run(m, p)) << err_;
	EXPECT_EQ(report_.mismatches, 0u) << firsts();
	EXPECT_EQ(report_.near_ties, 1u);

	m.wakers[0].util = p.wakers[1].util = 60;
	ASSERT_TRUE(run(m, p)) << err_;
	EXPECT_NE(firsts().find("pid (row 1) 13 (module) against 14 (replay)"), std::string::npos) << firsts();
}

// Inputs that leave the judge without an answer: an error, never a pass.
TEST_F(FrameCompare, RefusesAnswersItCannotTrust)
{
	Answer lost;
	lost.lost = true;
	EXPECT_FALSE(run(lost, Answer{}));
	EXPECT_NE(err_.find("incomplete"), std::string::npos) << err_;

	Answer odd;
	odd.cpu_util_extra = ",0";
	EXPECT_FALSE(run(odd, Answer{}));
	EXPECT_NE(err_.find("cpu_util"), std::string::npos) << err_;

	EXPECT_FALSE(run(Answer{}, Answer{}, "\x1f\x8b not gzip"));

	std::vector<Span> spans;
	std::string err;
	std::ofstream(trace_) << trace_text();
	EXPECT_FALSE(read_spans(trace_, 11, spans, err, 2));
	EXPECT_NE(err.find("more than 2 frame markers"), std::string::npos) << err;
}

// Answers for a frame the trace has no marker of (the wrong trace, or one
// cut short): a difference, read within the trace's frames.
TEST_F(FrameCompare, AFrameBeyondTheTracesMarkersIsADifference)
{
	Answer a;
	a.frames = 3; // the trace marks frames 1 and 2 after INIT's marker
	ASSERT_TRUE(run(a, a)) << err_;
	ASSERT_FALSE(report_.first.empty());
	EXPECT_NE(firsts().find("frame 3: the trace has no marker for it"), std::string::npos) << firsts();
}

// What the tolerances are made of, as the trace shows them.
TEST_F(FrameCompare, CutsTheTraceAtTheRenderThreadsMarkers)
{
	std::ofstream(trace_) << trace_text();
	std::vector<Span> spans;
	std::string err;
	ASSERT_TRUE(read_spans(trace_, 11, spans, err)) << err;
	ASSERT_EQ(spans.size(), 4u) << "three markers and the open span after them";
	EXPECT_EQ(spans[1].marker_ns, kStart + kPeriod + 3000000);
	EXPECT_EQ(spans[1].tail_ns.at(11), 100000u);
	EXPECT_EQ(spans[1].tail_ns.count(12), 0u) << "the worker does not run after the marker";
	EXPECT_EQ(spans[1].runs.at(12), 1u);
	EXPECT_EQ(spans[1].runs.at(11), 2u) << "the run under way at the span's start, and its switch-in";
	EXPECT_EQ(spans[1].idle_switches, 2u);
	EXPECT_TRUE(spans[1].exits.empty());
}

} // namespace
} // namespace tavrik::kcompare
