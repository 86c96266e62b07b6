// SPDX-License-Identifier: GPL-2.0
//
// GET_RENDER_RT: the tree of related threads built from small worlds, the
// rows, the end-of-frame trimming, the stopped table, the frame's CPU loads
// and every failure with its line.
#include <algorithm>

#include "tracking/frame.h"
#include "tracking_test.h"

namespace tracking_test {
namespace {

using table_check::snapshot;

// The fake clock and the busy-time sums both count in this unit, so a load is growth * 1024 /
// window: 8 ms of a 16 ms frame gives 512, and 4 ms gives 256.
constexpr uint64_t MS = 1000000;
constexpr uint64_t FRAME = 16 * MS;
constexpr pid_t R = 102; // the render thread in every world here

// The number tells the failing step apart: 1151 goes with a record that could not be copied in,
// 1203 with a query refused after the copy.
std::string query_line(int number, int err)
{
	return fmt("[%s %d] ret=%d\n", "get_render_rthread", number, err);
}

// The pids of the 21 rows (0 for an empty row).
std::vector<pid_t> row_pids(const render_rt &rec)
{
	std::vector<pid_t> out;
	for (const thread_util &u : rec.utils)
		out.push_back(u.pid);
	return out;
}

// Slots from a short list: the rest of the 21 are empty.
std::vector<pid_t> slots(std::vector<pid_t> head)
{
	// Resizing pads with 0, the pid an empty row reports, so a case spells out its rows up to the
	// last one that matters.
	head.resize(RENDER_RT_RESULT_ROWS, 0);
	return head;
}

// Starts every test with tracking active on thread 102 in a process of 33 threads. The table is
// sorted by pid, so 100, 101 and 102 sit at indexes 0, 1 and 2 and 110 follows at 3; tests that
// check the render index or force a waker index rely on this.
class RankingTest : public TrackingTest {
protected:
	// Leader 100, then 101 and the render thread 102, then 110 .. 139.
	void SetUp() override
	{
		TrackingTest::SetUp();
		std::vector<pid_t> tids = { 101, R };
		for (pid_t p = 110; p < 140; p++)
			tids.push_back(p);
		g_ = make_game(100, tids);
		ASSERT_EQ(init(R), 0);
		// Drops the INIT success line, so that a test can compare the log with exactly the lines
		// its own calls produce.
		host::log_clear();
	}
	void wake(pid_t waker, pid_t woken) { host::wake_up(g_[waker], g_[woken]); }
	// Busy time over the coming frame, in ms (16 ms frames).
	void busy(pid_t pid, uint64_t ms) { host::walt_add_task_sum(g_[pid], ms * MS); }

	Game g_;
};

// The rows are a fixed two-level tree. Slot 0 is the render thread, slots 1 to 4 are its wakers,
// and slots 5-8, 9-12, 13-16 and 17-20 hold the wakers of slots 1, 2, 3 and 4. Deeper wakers are
// not placed: in the last case 136 and 137 wake second-level threads and appear nowhere.
TEST_F(RankingTest, WakeUpsBuildTheTree)
{
	struct Wake {
		pid_t waker, woken;
	};
	struct Case {
		const char *name;
		std::vector<Wake> wakes;
		std::vector<std::pair<pid_t, uint64_t>> busy_ms;
		std::vector<pid_t> rows;
	};
	// Up to four wakers keep their recorded order; a longer list is sorted by falling demand
	// first. With six wakers of 110, the order becomes 111, 112, 114, 115, 113, 116; the first two
	// are already placed and use up no slot, so the other four fill slots 5 to 8. With four
	// wakers, 112 stays last despite having the largest demand.
	const Case cases[] = {
		{ "the render thread alone", {}, {}, slots({ R }) },
		{ "two wakers in recorded order", { { 112, R }, { 110, R }, { 112, R } }, {}, slots({ R, 112, 110 }) },
		{ "a waker of the render thread and of slot 1 is placed once; the render thread is passed over",
		  { { 110, R }, { 111, R }, { 111, 110 }, { R, 110 } },
		  {},
		  slots({ R, 110, 111 }) },
		{ "six wakers sorted by demand, two already placed",
		  { { 110, R }, { 111, R }, { 112, R }, { 111, 110 }, { 113, 110 }, { 112, 110 }, { 114, 110 }, { 115, 110 },
		    { 116, 110 } },
		  { { 111, 16 }, { 112, 15 }, { 113, 2 }, { 114, 8 }, { 115, 4 }, { 116, 1 } },
		  slots({ R, 110, 111, 112, 0, 114, 115, 113, 116 }) },
		{ "four wakers with one placed keep their order",
		  { { 110, R }, { 111, R }, { 111, 110 }, { 114, 110 }, { 113, 110 }, { 112, 110 } },
		  { { 112, 9 }, { 113, 5 } },
		  slots({ R, 110, 111, 0, 0, 114, 113, 112, 0 }) },
		{ "second-level wakers fill slots 5 to 20",
		  { { 110, R },   { 111, R },   { 112, R },   { 113, R },   { 120, 110 }, { 121, 110 }, { 122, 110 },
		    { 123, 110 }, { 124, 111 }, { 125, 111 }, { 126, 111 }, { 127, 111 }, { 128, 112 }, { 129, 112 },
		    { 130, 112 }, { 131, 112 }, { 132, 113 }, { 133, 113 }, { 134, 113 }, { 135, 113 }, { 136, 121 },
		    { 137, 120 } },
		  {},
		  { R, 110, 111, 112, 113, 120, 121, 122, 123, 124, 125, 126, 127, 128, 129, 130, 131, 132, 133, 134,
		    135 } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Force is needed because the table is already active: a plain INIT would return -EBUSY
		// and end tracking. The rebuild also drops the wake-ups of the previous case and restarts
		// the window, so the advance below makes it exactly one frame long.
		ASSERT_EQ(init(R, true), 0);
		host::clock_advance(FRAME);
		for (const Wake &w : c.wakes)
			wake(w.waker, w.woken);
		for (auto [pid, ms] : c.busy_ms)
			busy(pid, ms);
		render_rt rec = filled<render_rt>(R);
		ASSERT_EQ(get_rt(rec), 0);
		EXPECT_EQ(row_pids(rec), c.rows);
		// The reported count covers filled rows, not the highest slot in use: the six-waker case
		// reports 8 although its last thread sits in slot 8, because slot 4 is empty.
		const int filled_rows =
			static_cast<int>(std::count_if(c.rows.begin(), c.rows.end(), [](pid_t p) { return p != 0; }));
		EXPECT_EQ(rec.related_thread_nr, filled_rows);
		EXPECT_EQ(rec.render_pid, R);
		expect_invariants(c.name);
	}
}

TEST_F(RankingTest, RowsCarryDemandAndWakeCountsAndEmptyRowsKeepTheCallersBytes)
{
	host::clock_advance(FRAME);
	// The repeated wake-up raises the woken count of the render thread to 2, yet 110 still takes a
	// single row.
	wake(110, R);
	wake(110, R);
	wake(111, 110);
	busy(R, 16);
	busy(110, 8);
	render_rt rec = filled<render_rt>(R, 0x5A);
	ASSERT_EQ(get_rt(rec), 0);

	EXPECT_EQ(rec.utils[0].pid, R);
	EXPECT_EQ(rec.utils[0].util, 1024u);
	EXPECT_EQ(rec.utils[0].woken_count, 2u);
	EXPECT_EQ(rec.utils[1].pid, 110);
	EXPECT_EQ(rec.utils[1].util, 512u);
	EXPECT_EQ(rec.utils[1].woken_count, 1u);
	// 111 woke 110, which holds slot 1, so it lands in the first child slot of that row, not in
	// slot 2.
	EXPECT_EQ(rec.utils[5].pid, 111);
	EXPECT_EQ(rec.utils[5].util, 0u);
	EXPECT_EQ(rec.utils[5].woken_count, 0u);
	const render_rt pattern = filled<render_rt>(R, 0x5A);
	// An empty row gets its pid set to 0 and nothing else, so a reader has to test the pid before
	// using the other fields.
	for (int i : { 2, 3, 4, 6, 20 }) {
		SCOPED_TRACE(i);
		EXPECT_EQ(rec.utils[i].pid, 0);
		EXPECT_EQ(rec.utils[i].util, pattern.utils[i].util);
		EXPECT_EQ(rec.utils[i].woken_count, pattern.utils[i].woken_count);
	}
	// Padding is never written, not even in filled rows.
	for (int i : { 0, 1, 5 }) {
		EXPECT_EQ(rec.utils[i].__pad0, pattern.utils[i].__pad0);
		EXPECT_EQ(rec.utils[i].__pad1, pattern.utils[i].__pad1);
	}

	// The next frame starts with no wake-up relations.
	host::clock_advance(MS);
	rec = filled<render_rt>(R);
	ASSERT_EQ(get_rt(rec), 0);
	EXPECT_EQ(row_pids(rec), slots({ R }));
	EXPECT_EQ(rec.utils[0].woken_count, 0u);
	EXPECT_EQ(rec.utils[0].util, 0u); // no growth over the short window
	for (const table_check::EntryView &e : snapshot().entries) {
		EXPECT_TRUE(e.wakers.empty());
		EXPECT_EQ(e.woken_count, 0u);
	}
}

// Writers never store an index outside the table; one forced in is not
// followed, its child slot stays empty and is used up, and nothing beyond
// the table is read (also not by the sort of a long waker list).
TEST_F(RankingTest, WakerIndexOutsideTheTableLeavesItsSlotEmpty)
{
	struct Case {
		const char *name;
		std::vector<pid_t> before;  // wakers recorded before the forced index
		std::vector<int32_t> forced;
		std::vector<pid_t> after;   // wakers recorded after it
		std::vector<pid_t> rows;
	};
	// In the first case 110 takes slot 1, the bad index uses up slot 2 and 111 moves on to slot 3.
	// In the list of five the bad index sorts behind even 113, which has no busy time, so it comes
	// fifth, when the four child slots are already taken.
	const Case cases[] = {
		{ "one past the table", { 110 }, { RENDER_RT_MAX_NR }, { 111 }, slots({ R, 110, 0, 111 }) },
		{ "far past it and negative", {}, { 600, -1 }, { 110 }, slots({ R, 0, 0, 110 }) },
		{ "in a sorted list of five", { 110, 111 }, { 100000 }, { 112, 113 },
		  slots({ R, 112, 111, 110, 113 }) },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(init(R, true), 0);
		host::clock_advance(FRAME);
		// These loads matter to the five-waker case, where they rank 112 before 111 before 110.
		busy(110, 2);
		busy(111, 3);
		busy(112, 4);
		for (pid_t w : c.before)
			wake(w, R);
		// Goes round the wake-up path, which would not record such an index.
		for (int32_t i : c.forced)
			table_check::force_waker(R, i);
		for (pid_t w : c.after)
			wake(w, R);
		render_rt rec = filled<render_rt>(R);
		ASSERT_EQ(get_rt(rec), 0);
		EXPECT_EQ(row_pids(rec), c.rows);
		expect_invariants(c.name); // the frame's end cleared the forced index
	}
}

// An exit marks the entry but leaves it in place until the frame ends. That is why the render
// index is still 2 before the query, why 101 can still hold slot 1 and lead to its own waker 110
// in slot 5, and why the index drops to 1 afterwards.
TEST_F(RankingTest, ExitedThreadIsPlacedThenRemovedAndRenderIndexFollows)
{
	host::clock_advance(FRAME);
	wake(101, R);
	wake(110, 101);
	busy(101, 4);
	host::exit_task(g_[101]); // sampled at its exit: 4 ms of 16
	// A second sample would lift the load of 101 to 16 ms of 16, or 1024, instead of the 256
	// expected below.
	busy(101, 12);            // not sampled again
	ASSERT_EQ(snapshot().render_index, 2);

	render_rt rec = filled<render_rt>(R);
	ASSERT_EQ(get_rt(rec), 0);
	EXPECT_EQ(row_pids(rec), slots({ R, 101, 0, 0, 0, 110 }));
	EXPECT_EQ(rec.utils[1].util, 256u);

	const table_check::TableView v = snapshot();
	EXPECT_EQ(v.entry(101), nullptr);
	// The leader, the render thread and the thirty threads from 110 to 139 remain.
	EXPECT_EQ(v.nr_threads, 2 + 30);
	EXPECT_EQ(v.render_index, 1);
	EXPECT_EQ(v.entries[1].pid, R);
	EXPECT_EQ(v.exited_thread_nr, 0);
	expect_invariants("after the compaction");
}

// Pausing suppresses the answer, not the end of the frame: the window restarts, the exited 111 is
// removed, 110 is sampled at 8 of 16 ms and the wakers are cleared, while the call still returns 0
// and the table stays stopped.
TEST_F(RankingTest, StoppedTableSamplesAndTrimsButLeavesTheBufferAlone)
{
	ASSERT_EQ(stop(R, 1), 0);
	host::clock_advance(FRAME);
	wake(110, R);
	busy(110, 8);
	host::exit_task(g_[111]);

	// Keeps a full copy of what was sent, so that the comparison also covers the padding and the
	// header fields.
	const render_rt sent = filled<render_rt>(R);
	render_rt rec = sent;
	ASSERT_EQ(get_rt(rec), 0);
	EXPECT_EQ(std::memcmp(&rec, &sent, sizeof(rec)), 0);
	EXPECT_TRUE(log().empty());

	const table_check::TableView v = snapshot();
	EXPECT_EQ(v.window_start, host::clock_now());
	EXPECT_EQ(v.entry(111), nullptr);
	EXPECT_EQ(v.entry(110)->frame_demand, 512u);
	EXPECT_TRUE(v.entry(R)->wakers.empty());
	EXPECT_TRUE(v.stop);
}

TEST_F(RankingTest, ZeroLengthWindowSamplesNothing)
{
	host::clock_advance(FRAME);
	busy(110, 8);
	host::walt_add_cpu_sum(0, 8 * MS);
	render_rt rec = filled<render_rt>(R);
	ASSERT_EQ(get_rt(rec), 0);
	// The stored sums are the base the next growth is measured from. They must stay put over an
	// empty window, or the 8 ms added below would be swallowed without ever being counted.
	const uint64_t sum_110 = snapshot().entry(110)->last_walt_ravg_sum;
	const uint64_t cpu0_sum = g_frame_msg.cpu_msgs[0].last_cpu_util_sum;
	// Makes sure the load was non-zero beforehand, so the zeros checked later come from the empty
	// window.
	ASSERT_EQ(snapshot().entry(110)->frame_demand, 512u);

	busy(110, 8);
	host::walt_add_cpu_sum(0, 8 * MS);
	wake(110, R);
	ASSERT_EQ(get_rt(rec), 0); // same instant: an empty window
	// The tree is still built from the recorded wake-up, although there is no demand to report.
	EXPECT_EQ(row_pids(rec), slots({ R, 110 }));
	for (const table_check::EntryView &e : snapshot().entries)
		EXPECT_EQ(e.frame_demand, 0u) << e.pid;
	EXPECT_EQ(snapshot().entry(110)->last_walt_ravg_sum, sum_110);
	EXPECT_EQ(g_frame_msg.cpu_msgs[0].last_cpu_util_sum, cpu0_sum);
	for (const cpu_msg &c : g_frame_msg.cpu_msgs)
		EXPECT_EQ(c.last_frame_cpu_util, 0u);
}

TEST_F(RankingTest, CpuLoadsOverTheFrame)
{
	// Growth is scaled to 1024 per frame, rounded down, capped at 1024 and raised to 1 if it was
	// non-zero. So FRAME - 1 gives 1023, 5 would round to 0 but gives 1, and 100 frames of history
	// give 1024. The second pair is growth since the first call, not a total.
	struct Cpu {
		uint64_t first_growth, first_util;
		uint64_t second_growth, second_util;
	};
	// First call: measured against the stored 0 left by INIT.
	const Cpu cpus[FRAME_MSG_NR_CPUS] = {
		{ 0, 0, 0, 0 },                         // never grows
		{ 1, 1, 1, 1 },                         // tiny growth still counts
		{ FRAME, 1024, FRAME, 1024 },           // fully busy
		{ FRAME / 2, 512, 0, 0 },               // half, then idle
		{ 100 * FRAME, 1024, FRAME / 4, 256 },  // a long history, then a quarter
		{ FRAME / 1024, 1, 2 * FRAME / 1024, 2 },
		{ 5, 1, 3 * FRAME, 1024 },
		{ FRAME - 1, 1023, FRAME + 1, 1024 },
	};
	host::clock_advance(FRAME);
	for (int i = 0; i < FRAME_MSG_NR_CPUS; i++)
		host::walt_add_cpu_sum(i, cpus[i].first_growth);
	render_rt rec = filled<render_rt>(R);
	ASSERT_EQ(get_rt(rec), 0);
	upload_frame_msg m{};
	ASSERT_EQ(frame_info(m), 0);
	for (int i = 0; i < FRAME_MSG_NR_CPUS; i++)
		EXPECT_EQ(m.utils[i], cpus[i].first_util) << "cpu " << i;

	host::clock_advance(FRAME);
	for (int i = 0; i < FRAME_MSG_NR_CPUS; i++)
		host::walt_add_cpu_sum(i, cpus[i].second_growth);
	// The query is what samples the CPUs; reading the frame info returns the loads it stored, so
	// this order matters.
	ASSERT_EQ(get_rt(rec), 0);
	ASSERT_EQ(frame_info(m), 0);
	for (int i = 0; i < FRAME_MSG_NR_CPUS; i++)
		EXPECT_EQ(m.utils[i], cpus[i].second_util) << "cpu " << i;

	// A new INIT starts the frame record from zero.
	ASSERT_EQ(init(R, true), 0);
	ASSERT_EQ(frame_info(m), 0);
	for (int i = 0; i < FRAME_MSG_NR_CPUS; i++) {
		EXPECT_EQ(m.utils[i], 0u);
		EXPECT_EQ(g_frame_msg.cpu_msgs[i].last_cpu_util_sum, 0u);
	}
}

TEST_F(RankingTest, AbsentCpusReportZero)
{
	// CPUs from id 4 up do not exist for this test, so their entries must stay at 0 instead of
	// being sampled.
	host::set_nr_cpu_ids(4);
	host::clock_advance(FRAME);
	for (int i = 0; i < 4; i++)
		host::walt_add_cpu_sum(i, FRAME / 2);
	render_rt rec = filled<render_rt>(R);
	ASSERT_EQ(get_rt(rec), 0);
	for (int i = 0; i < FRAME_MSG_NR_CPUS; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(g_frame_msg.cpu_msgs[i].last_frame_cpu_util, i < 4 ? 512u : 0u);
		EXPECT_EQ(g_frame_msg.cpu_msgs[i].last_cpu_util_sum, i < 4 ? FRAME / 2 : 0u);
	}
}

TEST_F(RankingTest, FailuresReturnTheirCodeAndLineAndChangeNothing)
{
	// Makes 501 a live thread of another process, so its case fails for not being the tracked
	// thread rather than for not existing.
	Game other = make_game(500, { 501 });
	struct Case {
		const char *name;
		bool end_tracking;
		pid_t pid;
		size_t mapped;
		long ret;
		std::string line;
	};
	// The case that ends tracking has to come last, as nothing starts it again. The record is 512
	// bytes long, so 511 mapped bytes already make the copy fail.
	const Case cases[] = {
		{ "record unreadable", false, R, 0, -EFAULT, query_line(1151, -14) },
		{ "record partly readable", false, R, 511, -EFAULT, query_line(1151, -14) },
		{ "another render pid", false, 501, 512, -ENODEV, query_line(1203, -19) },
		{ "nothing tracked", true, R, 512, -ENOENT, query_line(1203, -2) },
	};
	host::clock_advance(FRAME);
	// Gives the render thread a waker and, with the clock moved on, a window that could close; a
	// failed query that still ended the frame would show up in both.
	wake(110, R);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.end_tracking) {
			ASSERT_EQ(destroy(R), 0);
		}
		const table_check::TableView before = snapshot();
		host::log_clear();
		const render_rt sent = filled<render_rt>(c.pid);
		const unsigned long addr = daemon().place_partial(&sent, sizeof(sent), c.mapped);
		EXPECT_EQ(daemon().ioctl(PERF_CTRL_GET_RENDER_RT, addr), c.ret);
		EXPECT_EQ(log(), (std::vector<Line>{ { ERR, c.line } }));
		render_rt back;
		// Reads back just the mapped bytes, since the rest of the buffer is not accessible.
		daemon().read_back(addr, &back, c.mapped);
		EXPECT_EQ(std::memcmp(&back, &sent, c.mapped), 0);
		const table_check::TableView after = snapshot();
		EXPECT_EQ(after.window_start, before.window_start);
		EXPECT_EQ(after.active, before.active);
		if (after.active) {
			EXPECT_EQ(after.entry(R)->wakers, before.entry(R)->wakers);
		}
	}
	(void)other;
}

// The limit is ten lines per state. Fifteen failed copies leave ten lines, and the later queries
// still start with a full budget: six -ENODEV lines, then four of the six -ENOENT ones. Every call
// returns its error whether or not its line is printed.
TEST_F(RankingTest, CopyInLinesAndQueryLinesAreRateLimitedApart)
{
	const render_rt sent = filled<render_rt>(R);
	const unsigned long bad = daemon().place_partial(&sent, sizeof(sent), 0);
	for (int i = 0; i < 15; i++)
		EXPECT_EQ(daemon().ioctl(PERF_CTRL_GET_RENDER_RT, bad), -EFAULT);
	EXPECT_EQ(host::log_count(query_line(1151, -14)), 10u);

	// The other three lines have a state of their own, shared between them.
	render_rt other_pid = filled<render_rt>(R + 1);
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(get_rt(other_pid), -ENODEV);
	// Tracking has to end after the wrong-pid calls, because without a tracked thread they would
	// return -ENOENT too.
	ASSERT_EQ(destroy(R), 0);
	render_rt rec = filled<render_rt>(R);
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(get_rt(rec), -ENOENT);
	EXPECT_EQ(host::log_count(query_line(1203, -19)), 6u);
	EXPECT_EQ(host::log_count(query_line(1203, -2)), 4u);
}

} // namespace
} // namespace tracking_test
