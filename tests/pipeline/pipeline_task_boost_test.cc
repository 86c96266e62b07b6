// SPDX-License-Identifier: GPL-2.0
//
// PIPELINE_TASK_BOOST: the percent-to-capacity conversion, the boost of the
// listed threads, the unboost of dropped ones, and the attributes handed to
// the kernel, seen through host::setattr_calls() and the tasks' state.
#include <climits>
#include <string>
#include <utility>

#include "pipeline_world.h"

namespace pipeline_test {
namespace {

using Call = std::pair<pid_t, uint32_t>; // (thread, sched_util_min)

std::vector<Call> calls()
{
	std::vector<Call> out;
	for (const host::SetattrCall &c : host::setattr_calls())
		out.emplace_back(c.pid, c.attr.sched_util_min);
	return out;
}

class PipelineTaskBoost : public PipelineWorld {
protected:
	void expect_boosted(int i, unsigned int util)
	{
		SCOPED_TRACE("thread " + std::to_string(i));
		EXPECT_EQ(walt(i)->is_fas_key_task, 1u);
		EXPECT_EQ(host::uclamp_req(thread(i), PLAT_UCLAMP_MIN).value, util);
		EXPECT_TRUE(host::uclamp_req(thread(i), PLAT_UCLAMP_MIN).user_defined);
	}
	// (The kernel marks every clamp it is given as user defined, 0
	// included, so an accepted removal leaves that mark set.)
	void expect_unboosted(int i)
	{
		SCOPED_TRACE("thread " + std::to_string(i));
		EXPECT_EQ(walt(i)->is_fas_key_task, 0u);
		EXPECT_EQ(host::uclamp_req(thread(i), PLAT_UCLAMP_MIN).value, 0u);
	}
};

// heavy_nr and cluster_id play no part: heavy_nr 0 would stop a selection.
TEST_F(PipelineTaskBoost, PercentBecomesAClampOnTheCapacityScale)
{
	const struct {
		int percent;
		unsigned int util;
	} cases[] = { { 100, 1024 }, { 50, 512 }, { 33, 337 }, { 1, 10 } };
	for (const auto &c : cases) {
		SCOPED_TRACE("percent " + std::to_string(c.percent));
		host::clear_setattr_calls();
		ASSERT_EQ(boost(record(0, { { 0, 77 }, { kEmpty }, { 1, -3 } }, c.percent)), 0);
		EXPECT_EQ(calls(), (std::vector<Call>{ { pid_of(0), c.util }, { pid_of(1), c.util } }));
		expect_boosted(0, c.util);
		expect_boosted(1, c.util);
	}
}

// The attributes change the minimum clamp only, keep the policy and its
// parameters, and carry a maximum never below the new minimum.
TEST_F(PipelineTaskBoost, HandsTheKernelAMinimumClampOnly)
{
	const struct {
		const char *name;
		int policy;
		unsigned int rt_priority;
		unsigned int max_req;
		int percent;
		uint32_t want_priority;
		uint32_t want_max;
		int want_result;
	} cases[] = {
		{ "normal task, minimum below the maximum request", PLAT_SCHED_NORMAL, 0, 1024, 50, 0, 1024, 0 },
		{ "normal task, rt_priority ignored", PLAT_SCHED_NORMAL, 9, 700, 50, 0, 700, 0 },
		{ "SCHED_FIFO task keeps its priority", PLAT_SCHED_FIFO, 50, 1024, 50, 50, 1024, 0 },
		{ "SCHED_RR task keeps its priority", PLAT_SCHED_RR, 10, 1024, 1, 10, 1024, 0 },
		{ "minimum above the maximum request: refused", PLAT_SCHED_NORMAL, 0, 300, 50, 0, 512, -EINVAL },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		host::set_policy(thread(0), c.policy, c.rt_priority);
		host::set_uclamp_req(thread(0), PLAT_UCLAMP_MAX, c.max_req, false);
		host::clear_setattr_calls();
		ASSERT_EQ(boost(record(1, { { 0 } }, c.percent)), 0);

		const std::vector<host::SetattrCall> got = host::setattr_calls();
		ASSERT_EQ(got.size(), 1u);
		const plat_sched_attr &a = got[0].attr;
		EXPECT_EQ(got[0].pid, pid_of(0));
		EXPECT_EQ(a.size, 56u);
		EXPECT_EQ(a.sched_policy, 0xffffffffu);
		EXPECT_EQ(a.sched_flags, 0x30u);
		EXPECT_EQ(a.sched_nice, 0);
		EXPECT_EQ(a.sched_priority, c.want_priority);
		EXPECT_EQ(a.sched_runtime, 0u);
		EXPECT_EQ(a.sched_deadline, 0u);
		EXPECT_EQ(a.sched_period, 0u);
		EXPECT_EQ(a.sched_util_min, (uint32_t)(c.percent * 1024 / 100));
		EXPECT_EQ(a.sched_util_max, c.want_max);
		EXPECT_EQ(got[0].result, c.want_result);
		EXPECT_EQ(walt(0)->is_fas_key_task, c.want_result == 0 ? 1u : 0u);
		EXPECT_TRUE(host::uclamp_req(thread(0), PLAT_UCLAMP_MIN).user_defined);
		EXPECT_EQ(plat_task_policy(thread(0)), c.policy);
		EXPECT_EQ(plat_task_rt_priority(thread(0)), c.rt_priority);

		ASSERT_EQ(boost(record(1, {})), 0); // unboost before the next case
	}
}

// A refusal after an earlier boost leaves the thread unmarked but with the
// clamp the kernel kept.
TEST_F(PipelineTaskBoost, KernelRefusalLeavesTheThreadUnmarked)
{
	host::set_uclamp_req(thread(0), PLAT_UCLAMP_MAX, 600, false);
	ASSERT_EQ(boost(record(1, { { 0 } }, 50)), 0);
	expect_boosted(0, 512);

	ASSERT_EQ(boost(record(1, { { 0 } }, 100)), 0); // 1024 > 600
	EXPECT_EQ(host::setattr_calls().back().result, -EINVAL);
	EXPECT_EQ(walt(0)->is_fas_key_task, 0u);
	EXPECT_EQ(host::uclamp_req(thread(0), PLAT_UCLAMP_MIN).value, 512u);
	EXPECT_TRUE(host::uclamp_req(thread(0), PLAT_UCLAMP_MIN).user_defined);
}

// Percentages above 100 are refused by the kernel, however large: the
// product must not wrap into an accepted clamp (4194354 percent is 512 once
// the product is cut to 32 bits).
TEST_F(PipelineTaskBoost, PercentAboveFullCapacityIsRefusedHoweverLarge)
{
	const struct {
		int percent;
		uint32_t util;
	} cases[] = { { 101, 1034 }, { 4194354, 42950184 }, { INT_MAX, 0x7fffffff } };
	for (const auto &c : cases) {
		SCOPED_TRACE("percent " + std::to_string(c.percent));
		host::clear_setattr_calls();
		ASSERT_EQ(boost(record(1, { { 0 } }, c.percent)), 0);
		ASSERT_EQ(host::setattr_calls().size(), 1u);
		EXPECT_EQ(host::setattr_calls()[0].attr.sched_util_min, c.util);
		EXPECT_EQ(host::setattr_calls()[0].result, -EINVAL);
		EXPECT_EQ(walt(0)->is_fas_key_task, 0u);
		EXPECT_EQ(host::uclamp_req(thread(0), PLAT_UCLAMP_MIN).value, 0u);
	}
}

// A request without a positive boost unboosts the dropped threads, leaves
// the listed ones as they were, and is remembered: the next list unboosts
// its threads.
TEST_F(PipelineTaskBoost, NoPositiveBoostOnlyUnboostsTheDropped)
{
	for (int percent : { 0, -5, INT_MIN }) {
		SCOPED_TRACE("percent " + std::to_string(percent));
		ASSERT_EQ(boost(record(1, { { 0 }, { 1 } }, 50)), 0);
		host::clear_setattr_calls();

		ASSERT_EQ(boost(record(1, { { 1 }, { 2 } }, percent)), 0);
		EXPECT_EQ(calls(), (std::vector<Call>{ { pid_of(0), 0u } }));
		expect_unboosted(0);
		expect_boosted(1, 512);
		expect_unboosted(2);
		EXPECT_TRUE(same_record(stored_boost_info(), record(1, { { 1 }, { 2 } }, percent)));

		host::clear_setattr_calls();
		ASSERT_EQ(boost(record(1, {}, 50)), 0);
		EXPECT_EQ(calls(), (std::vector<Call>{ { pid_of(1), 0u }, { pid_of(2), 0u } }));
		expect_unboosted(1);
	}
}

TEST_F(PipelineTaskBoost, ListChangesUnboostFirstThenBoost)
{
	const struct {
		const char *name;
		std::vector<Row> first;
		std::vector<Row> second;
		int percent;
		std::vector<Call> want;
	} cases[] = {
		{ "an empty list unboosts every thread of the last",
		  { { 0 }, { 1 }, { 2 } }, {}, 50,
		  { { pid_of(0), 0 }, { pid_of(1), 0 }, { pid_of(2), 0 } } },
		{ "the same list twice boosts again and unboosts nobody",
		  { { 0 }, { 1 } }, { { 0 }, { 1 } }, 50,
		  { { pid_of(0), 512 }, { pid_of(1), 512 } } },
		{ "a thread listed again gets the new value",
		  { { 0 }, { 1 } }, { { 2 }, { 1 } }, 100,
		  { { pid_of(0), 0 }, { pid_of(2), 1024 }, { pid_of(1), 1024 } } },
		{ "a thread that moved rows is not unboosted",
		  { { 0 }, { 1 } }, { { kEmpty }, { kEmpty }, { 1 }, { 0 } }, 1,
		  { { pid_of(1), 10 }, { pid_of(0), 10 } } },
		{ "a missing pid is skipped, boosting and unboosting",
		  { { kMissing }, { 0 } }, { { 1 } }, 50,
		  { { pid_of(0), 0 }, { pid_of(1), 512 } } },
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(boost(record(1, {})), 0); // forget the last case's list
		for (int i = 0; i < kThreads; i++)
			host::set_uclamp_req(thread(i), PLAT_UCLAMP_MIN, 0, false);
		ASSERT_EQ(boost(record(1, c.first, 50)), 0);
		host::clear_setattr_calls();
		ASSERT_EQ(boost(record(1, c.second, c.percent)), 0);
		EXPECT_EQ(calls(), c.want);
		EXPECT_TRUE(same_record(stored_boost_info(), record(1, c.second, c.percent)));
	}
}

TEST_F(PipelineTaskBoost, WritesBackExactlyTheRecordItRead)
{
	pipeline_info rec = record(-4, { { 0, 5 }, { kMissing, 9 } }, 50);
	rec.pipeline_tasks_info[6] = { 0, 0x5a5a5a5a };
	const unsigned long addr = daemon().place_partial(&rec, sizeof(rec), sizeof(rec));
	ASSERT_EQ(daemon().ioctl(PERF_CTRL_PIPELINE_TASK_BOOST, addr), 0);
	pipeline_info back;
	daemon().read_back(addr, &back, sizeof(back));
	EXPECT_TRUE(same_record(back, rec));
	expect_boosted(0, 512);
}

TEST_F(PipelineTaskBoost, RefusesANullAddress)
{
	host::Current as(daemon().task());
	EXPECT_EQ(pipeline_task_boost(0), -EINVAL);
}

TEST_F(PipelineTaskBoost, UnreadableRecordChangesNothing)
{
	ASSERT_EQ(boost(record(1, { { 0 } }, 50)), 0);
	host::clear_setattr_calls();
	const pipeline_info rec = record(1, { { 1 } }, 50);
	for (size_t mapped : { (size_t)0, (size_t)4, sizeof(rec) - 1 }) {
		SCOPED_TRACE("mapped " + std::to_string(mapped));
		const unsigned long addr = daemon().place_partial(&rec, sizeof(rec), mapped);
		EXPECT_EQ(daemon().ioctl(PERF_CTRL_PIPELINE_TASK_BOOST, addr), -EFAULT);
		EXPECT_TRUE(host::setattr_calls().empty());
		EXPECT_TRUE(same_record(stored_boost_info(), record(1, { { 0 } }, 50)));
	}
	expect_boosted(0, 512);
}

TEST_F(PipelineTaskBoost, FailedWriteBackKeepsTheBoosts)
{
	ASSERT_EQ(boost(record(1, { { 0 } }, 50)), 0);
	const pipeline_info rec = record(1, { { 1 } }, 100);
	const long ret = issue_losing_record_after_read(daemon(), PIPELINE_TASK_BOOST, g_boost_lock, rec,
						       [&] { return same_record(stored_boost_info(), rec); });
	EXPECT_EQ(ret, -EFAULT);
	expect_unboosted(0);
	expect_boosted(1, 1024);
}

} // namespace
} // namespace pipeline_test
