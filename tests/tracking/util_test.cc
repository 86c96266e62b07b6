// SPDX-License-Identifier: GPL-2.0
//
// Sampling one thread's utilisation: the scaling and clamping rule.
#include "tracking/util.h"
#include "tracking_test.h"

namespace tracking_test {
namespace {

// Checks how update_rthread_util turns the growth of a task's WALT sum over a time window into an
// entry's frame_demand, and when it moves the stored sum forward. Each case sets the task's sum
// and the entry's old values, then takes one sample. An entry without a task must stay untouched.
class UtilTest : public TrackingTest {
protected:
	std::unique_ptr<render_related_thread> rt_{ new render_related_thread{} };
};

// The demand is growth * 1024 / window, held between 1 and 1024 once there is growth: 3 ms in 12
// ms gives 256. An empty window or no growth gives 0 and keeps the stored sum. With unsigned sums,
// 5 - 10 wraps to a huge growth and ends at 1024.
TEST_F(UtilTest, GrowthOverTheWindowScalesTo1To1024)
{
	constexpr uint64_t MS = 1000000;
	struct Case {
		const char *name;
		uint64_t last;    // stored sum before
		uint64_t sum;     // the task's sum now
		uint64_t elapsed; // window
		uint32_t demand;
		uint64_t last_after;
	};
	const Case cases[] = {
		{ "empty window", 1 * MS, 9 * MS, 0, 0, 1 * MS },
		{ "sum did not grow", 5 * MS, 5 * MS, 16 * MS, 0, 5 * MS },
		{ "1 ns over 16 ms is 1, not 0", 5 * MS, 5 * MS + 1, 16 * MS, 1, 5 * MS + 1 },
		{ "quotient 1 is raised to 1", 0, 1, 1024, 1, 1 },
		{ "quotient 2 stays 2", 0, 2, 1024, 2, 2 },
		{ "half the window", 2 * MS, 10 * MS, 16 * MS, 512, 10 * MS },
		{ "exactly the window", 0, 16 * MS, 16 * MS, 1024, 16 * MS },
		{ "more than the window", 0, 40 * MS, 16 * MS, 1024, 40 * MS },
		{ "first sample after a reset takes the whole sum", 0, 3 * MS, 12 * MS, 256, 3 * MS },
		{ "a smaller sum wraps and clamps", 10, 5, 16 * MS, 1024, 5 },
	};
	task_struct *t = host::create_process(0, "sampled");
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	plat_get_task_struct(t); // adopted by the entry
	init_child_rthreadLocked(*rt_, 0, t);
	child_thread &e = rt_->ta_child_threads[0];
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		host::walt_set_task_sum(t, c.sum);
		e.last_walt_ravg_sum = c.last;
		// No case expects 777, so an expected 0 proves that the demand was written.
		e.frame_demand = 777;
		update_rthread_util(e, c.elapsed);
		EXPECT_EQ(e.frame_demand, c.demand);
		EXPECT_EQ(e.last_walt_ravg_sum, c.last_after);
	}
	// Gives up the reference taken above, which the entry has owned since its initialisation.
	release_entry_taskLocked(e);
}

TEST_F(UtilTest, EntryWithoutATaskIsLeftAlone)
{
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	init_child_rthreadLocked(*rt_, 0, nullptr);
	child_thread &e = rt_->ta_child_threads[0];
	e.frame_demand = 33;
	e.last_walt_ravg_sum = 44;
	update_rthread_util(e, 1000);
	EXPECT_EQ(e.frame_demand, 33u);
	EXPECT_EQ(e.last_walt_ravg_sum, 44u);
}

} // namespace
} // namespace tracking_test
