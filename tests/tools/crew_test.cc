// SPDX-License-Identifier: GPL-2.0
//
// The helper threads a stage splits independent jobs over (io/crew.h):
// every job of a round runs once, a round's results are whole when
// finish() returns, whatever the number of helpers and whatever the owner
// does between start() and finish(); and a stage asks for helpers only
// where the process has cores to spare.
#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

#include "tools/tavrik/io/crew.h"

namespace tavrik::io {
namespace {

TEST(Crew, EveryJobOfEveryRoundRunsOnceBeforeFinishReturns)
{
	for (unsigned helpers : {0u, 1u, 3u}) {
		SCOPED_TRACE(std::to_string(helpers) + " helpers");
		Crew crew(helpers);
		std::vector<int> runs(300);
		for (size_t round = 0; round < 200; round++) {
			// Rounds of every size, from none to more jobs than threads.
			const size_t n = round % 7 == 0 ? 0 : round % 50 + 1;
			crew.start(n, [&runs, round](size_t i) { runs[i] += static_cast<int>(round); });
			volatile int meanwhile = 0; // the owner's own work during the round
			for (int k = 0; k < static_cast<int>(round % 3) * 1000; k++)
				meanwhile = meanwhile + 1;
			crew.finish();
			for (size_t i = 0; i < runs.size(); i++)
				ASSERT_EQ(runs[i], i < n ? static_cast<int>(round) : 0) << "round " << round << ", job " << i;
			std::fill(runs.begin(), runs.end(), 0);
		}
	}
}

// A process held to one core (taskset, a cpuset) has none to spare, however
// many the machine has; and never more than asked for.
TEST(Crew, SpareHelpersCountOnlyTheCoresTheProcessMayRunOn)
{
	EXPECT_LE(Crew::spare(0, 2), 2u);
	unsigned on_one_core = 99;
	std::thread([&] {
		cpu_set_t one;
		CPU_ZERO(&one);
		CPU_SET(sched_getcpu(), &one);
		ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
		on_one_core = Crew::spare(1, 6);
	}).join();
	EXPECT_EQ(on_one_core, 0u);
}

} // namespace
} // namespace tavrik::io
