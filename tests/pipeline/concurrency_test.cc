// SPDX-License-Identifier: GPL-2.0
//
// Several daemons issuing SELECT_PIPELINE_CPU, or PIPELINE_TASK_BOOST, at
// once.  Each request is whole: the remembered list is always one of the
// lists sent, never a mix, and the threads' state is exactly what that last
// list gives them.  Without the commands' mutexes two requests interleave:
// both rebuild the free set and hand out the same CPUs, or one unboosts
// against a list the other is replacing.
#include <set>
#include <string>

#include "pipeline_world.h"

namespace pipeline_test {
namespace {

constexpr int kIssuers = 4;
constexpr int kPerIssuer = 6;
constexpr int kRounds = 150;
constexpr pid_t kRacePid = 5000;

class PipelineConcurrency : public PipelineWorld {
protected:
	void SetUp() override
	{
		PipelineWorld::SetUp();
		for (int i = 0; i < kIssuers * kPerIssuer; i++) {
			task_struct *t = host::create_thread(thread(0), kRacePid + i, "race");
			host::walt(t)->pipeline_cpu = -1;
			host::walt(t)->placement_flags = kWaltFlags;
			host::walt(t)->is_fas_key_task = 0;
			host::set_uclamp_req(t, PLAT_UCLAMP_MIN, 0, false);
			host::set_uclamp_req(t, PLAT_UCLAMP_MAX, 1024, false);
			racers_.push_back(t);
		}
		for (int i = 0; i < kIssuers; i++)
			daemons_.push_back(std::make_unique<host::testing::Daemon>());
	}

	// Two lists per issuer, sharing two threads (which keep their CPU
	// with cluster 1), so that the requests of one issuer overlap and
	// those of different issuers do not.
	pipeline_info list(int issuer, int which) const
	{
		const pid_t b = kRacePid + issuer * kPerIssuer + (which ? 2 : 0);
		pipeline_info rec = record(4, {}, which ? 25 : 50);
		const int clusters[2][4] = { { 0, 0, 1, 1 }, { 1, 1, 0, 0 } };
		for (int r = 0; r < 4; r++)
			rec.pipeline_tasks_info[r] = { b + r, clusters[which][r] };
		return rec;
	}

	// Runs every issuer's rounds at once, each alternating its two lists.
	void race(unsigned int nr)
	{
		std::vector<std::thread> issuers;
		for (int i = 0; i < kIssuers; i++) {
			issuers.emplace_back([this, i, nr] {
				for (int r = 0; r < kRounds; r++) {
					pipeline_info rec = list(i, r % 2);
					EXPECT_EQ(daemons_[(size_t)i]->call(nr, rec), 0);
				}
			});
		}
		for (std::thread &t : issuers)
			t.join();
	}

	// The sent list that `stored` is, or null when it is none of them.
	const pipeline_info *which_list(const pipeline_info &stored, pipeline_info *buf) const
	{
		for (int i = 0; i < kIssuers; i++)
			for (int w = 0; w < 2; w++) {
				*buf = list(i, w);
				if (same_record(*buf, stored))
					return buf;
			}
		return nullptr;
	}

	std::vector<task_struct *> racers_;
	std::vector<std::unique_ptr<host::testing::Daemon>> daemons_;
};

TEST_F(PipelineConcurrency, SelectionsNeverShareACpuOrMixLists)
{
	race(SELECT_PIPELINE_CPU);

	pipeline_info buf;
	const pipeline_info *last = which_list(stored_pipeline_info(), &buf);
	ASSERT_NE(last, nullptr) << "the remembered list is a mix of requests";

	std::set<int> cpus;
	for (task_struct *t : racers_) {
		const pid_t pid = plat_task_pid(t);
		SCOPED_TRACE("thread " + std::to_string(pid));
		const walt_task_struct *w = host::walt(t);
		if (pipeline_info_lists(last, pid)) {
			EXPECT_GE(w->pipeline_cpu, 0);
			EXPECT_LT(w->pipeline_cpu, 8);
			EXPECT_TRUE(cpus.insert(w->pipeline_cpu).second) << "CPU " << w->pipeline_cpu << " given twice";
			EXPECT_EQ(w->placement_flags, kWaltFlags | PIPELINE_PLACED);
		} else {
			EXPECT_EQ(w->pipeline_cpu, -1);
			EXPECT_EQ(w->placement_flags, kWaltFlags);
		}
	}
}

TEST_F(PipelineConcurrency, BoostsLeaveExactlyTheLastListBoosted)
{
	race(PIPELINE_TASK_BOOST);

	pipeline_info buf;
	const pipeline_info *last = which_list(stored_boost_info(), &buf);
	ASSERT_NE(last, nullptr) << "the remembered list is a mix of requests";

	const unsigned int util = (unsigned int)(last->uclamp_value * 1024 / 100);
	for (task_struct *t : racers_) {
		const pid_t pid = plat_task_pid(t);
		SCOPED_TRACE("thread " + std::to_string(pid));
		const bool listed = pipeline_info_lists(last, pid);
		EXPECT_EQ(host::walt(t)->is_fas_key_task, listed ? 1u : 0u);
		EXPECT_EQ(host::uclamp_req(t, PLAT_UCLAMP_MIN).value, listed ? util : 0u);
	}
}

} // namespace
} // namespace pipeline_test
