// SPDX-License-Identifier: GPL-2.0
//
// GET_RENDER_HT: the heaviest threads by the last sampled demand.
#include <algorithm>

#include "tracking_test.h"

namespace tracking_test {
namespace {

using table_check::snapshot;

// Clock and run time are in nanoseconds. Demand is the share of the frame scaled to 1024, so 4 ms
// of a 16 ms frame is 256.
constexpr uint64_t MS = 1000000;
constexpr uint64_t FRAME = 16 * MS;
constexpr pid_t R = 101;

// err is the negative errno as logged: -14 is -EFAULT and -19 is -ENODEV.
std::string ht_line(int err) { return fmt("[%s %d] ret=%d\n", "get_render_hrthread", 901, err); }

// Each test starts with R tracked, one full frame elapsed since INIT, nothing sampled yet and an
// empty log.
class HeavyTest : public TrackingTest {
protected:
	// Leader 100, the render thread 101, then 110 .. 149.
	void SetUp() override
	{
		TrackingTest::SetUp();
		std::vector<pid_t> tids = { R };
		for (pid_t p = 110; p < 150; p++)
			tids.push_back(p);
		g_ = make_game(100, tids);
		ASSERT_EQ(init(R), 0);
		// The time must pass after INIT, which opens the window that the run time is later
		// measured against.
		host::clock_advance(FRAME);
		host::log_clear();
	}
	// Samples the frame: each listed thread gets a distinct load.
	void sample(const std::vector<std::pair<pid_t, uint64_t>> &busy_us)
	{
		for (auto [pid, us] : busy_us)
			host::walt_add_task_sum(g_[pid], us * 1000);
		// GET_RENDER_RT is the step that turns run time into stored demand; GET_RENDER_HT only
		// ranks what was stored.
		render_rt rec = filled<render_rt>(R);
		ASSERT_EQ(get_rt(rec), 0);
	}
	Game g_;
};

TEST_F(HeavyTest, HeaviestFirstCutAt21)
{
	struct Case {
		const char *name;
		int candidates;
		int stride; // load rank of thread 110+i: (i * stride) % candidates
	};
	// Stride and candidate count share no factor in any row, so each rank occurs exactly once.
	// With 30 and 11 the first ranks are 0, 11, 22, 3. Of 30 candidates, demands 480 down to 160
	// are listed and the nine lighter threads are cut.
	const Case cases[] = {
		{ "30 candidates, loads rising with the pid", 30, 1 },
		{ "30 candidates, loads out of pid order", 30, 11 },
		{ "exactly 21", 21, 1 },
		{ "exactly 21, out of order", 21, 11 },
		{ "3 candidates", 3, 2 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Run time left from the previous row is cleared before INIT begins the new window, so
		// only the loads given below count.
		for (auto &[pid, t] : g_.threads)
			host::walt_set_task_sum(t, 0);
		ASSERT_EQ(init(R, true), 0);
		host::clock_advance(FRAME);
		// Load rank r runs (r+1) * 250 us of the 16 ms: demand 16*(r+1).
		std::vector<std::pair<pid_t, uint64_t>> busy;
		std::vector<std::pair<uint64_t, pid_t>> want; // (util, pid)
		for (int i = 0; i < c.candidates; i++) {
			const int rank = (i * c.stride) % c.candidates;
			busy.push_back({ 110 + i, 250u * (rank + 1) });
			want.push_back({ 16u * (rank + 1), 110 + i });
		}
		// Reverse iterators sort heaviest first. No two loads are equal, so the pid never decides
		// the order.
		std::sort(want.rbegin(), want.rend());
		sample(busy);
		// Only sampled loads count; woken_count is the frame's so far.
		host::wake_up(g_[R], g_[110]);

		const render_ht sent = filled<render_ht>(R);
		render_ht rec = sent;
		ASSERT_EQ(get_ht(rec), 0);
		const int listed = std::min(c.candidates, RENDER_RT_RESULT_ROWS);
		for (int i = 0; i < RENDER_RT_RESULT_ROWS; i++) {
			SCOPED_TRACE(i);
			const thread_util &u = rec.utils[i];
			if (i < listed) {
				EXPECT_EQ(u.pid, want[i].second);
				EXPECT_EQ(u.util, want[i].first);
				EXPECT_EQ(u.woken_count, u.pid == 110 ? 1u : 0u);
			} else {
				// Rows past the last listed thread get pid 0 as the end mark and keep the caller's
				// other bytes.
				EXPECT_EQ(u.pid, 0);
				EXPECT_EQ(u.util, sent.utils[i].util);
				EXPECT_EQ(u.woken_count, sent.utils[i].woken_count);
			}
			EXPECT_EQ(u.__pad0, sent.utils[i].__pad0);
		}
		EXPECT_EQ(rec.__pad0, sent.__pad0);
		EXPECT_EQ(rec.render_pid, R);
	}
}

// Zero demand excludes a thread outright; 50 wake-ups of 111 do not make up for it.
TEST_F(HeavyTest, ThreadWithoutLoadIsNeverListedHoweverOftenWoken)
{
	sample({ { 110, 1000 } });
	for (int i = 0; i < 50; i++)
		host::wake_up(g_[110], g_[111]);
	render_ht rec = filled<render_ht>(R);
	ASSERT_EQ(get_ht(rec), 0);
	EXPECT_EQ(rec.utils[0].pid, 110);
	EXPECT_EQ(rec.utils[1].pid, 0);
}

// Both threads run 4 ms, but only the exit of 112 takes a sample. 113 still has the zero demand it
// got at INIT and stays out.
TEST_F(HeavyTest, RightAfterInitOnlyAnExitSampleIsListed)
{
	host::walt_add_task_sum(g_[112], 4 * MS);
	host::walt_add_task_sum(g_[113], 4 * MS);
	host::exit_task(g_[112]);
	render_ht rec = filled<render_ht>(R);
	ASSERT_EQ(get_ht(rec), 0);
	EXPECT_EQ(rec.utils[0].pid, 112);
	EXPECT_EQ(rec.utils[0].util, 256u);
	EXPECT_EQ(rec.utils[1].pid, 0);
}

TEST_F(HeavyTest, AnswersWhileStoppedAndTwoCallsAgree)
{
	sample({ { 110, 4000 }, { 111, 2000 } });
	ASSERT_EQ(stop(R, 1), 0);
	render_ht first = filled<render_ht>(R);
	ASSERT_EQ(get_ht(first), 0);
	// Wake-ups are still counted while stopped, so the second answer may differ from the first in
	// woken_count, but not in order or demand.
	host::wake_up(g_[111], g_[110]);
	host::wake_up(g_[111], g_[110]);
	render_ht second = filled<render_ht>(R);
	ASSERT_EQ(get_ht(second), 0);
	for (int i = 0; i < 2; i++) {
		SCOPED_TRACE(i);
		EXPECT_EQ(second.utils[i].pid, first.utils[i].pid);
		EXPECT_EQ(second.utils[i].util, first.utils[i].util);
		EXPECT_GE(second.utils[i].woken_count, first.utils[i].woken_count);
	}
	EXPECT_EQ(first.utils[0].pid, 110);
	EXPECT_EQ(second.utils[0].woken_count, 2u);
	// The query changed nothing in the table.
	EXPECT_EQ(snapshot().entry(110)->woken_count, 2u);
	EXPECT_TRUE(log().empty());
}

TEST_F(HeavyTest, FailuresLeaveTheBufferAndTheTable)
{
	sample({ { 110, 4000 } });
	struct Case {
		const char *name;
		bool end_tracking;
		pid_t pid;
		size_t mapped;
		long ret;
		std::vector<Line> lines;
	};
	// The row that ends tracking has to stay last, because nothing starts it again. With 100
	// mapped bytes the record cannot be read in full, and that failure logs two lines.
	const Case cases[] = {
		{ "record unreadable", false, R, 100, -EFAULT,
		  { { ERR, "render_rt: get_render_hrthread copy_from_user fail.\n" }, { ERR, ht_line(-14) } } },
		{ "another render pid", false, 110, 512, -ENODEV, { { ERR, ht_line(-19) } } },
		{ "nothing tracked", true, R, 512, -ENODEV, { { ERR, ht_line(-19) } } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.end_tracking) {
			ASSERT_EQ(destroy(R), 0);
		}
		host::log_clear();
		const render_ht sent = filled<render_ht>(c.pid);
		const unsigned long addr = daemon().place_partial(&sent, sizeof(sent), c.mapped);
		EXPECT_EQ(daemon().ioctl(PERF_CTRL_GET_RENDER_HT, addr), c.ret);
		EXPECT_EQ(log(), c.lines);
		render_ht back;
		// Only the mapped part can be read back, so only that many bytes are compared.
		daemon().read_back(addr, &back, c.mapped);
		EXPECT_EQ(std::memcmp(&back, &sent, c.mapped), 0);
	}
	// The rate-limited line has one state: 10 of the next 15 get through.
	host::log_clear();
	render_ht rec = filled<render_ht>(R);
	for (int i = 0; i < 15; i++)
		EXPECT_EQ(get_ht(rec), -ENODEV);
	// An upper bound, since the failures in the table above went through the same limiter and may
	// have used part of its allowance.
	EXPECT_LE(host::log_count(ht_line(-19)), 10u);
}

} // namespace
} // namespace tracking_test
