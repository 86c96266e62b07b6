// SPDX-License-Identifier: GPL-2.0
//
// The world of the pipeline tests: the loaded module, a daemon, a game
// process with ten threads whose WALT records start in a known state, the
// CPU masks sched-walt offers, and builders for the 72-byte request.
#ifndef TAVRIK_TESTS_PIPELINE_PIPELINE_WORLD_H
#define TAVRIK_TESTS_PIPELINE_PIPELINE_WORLD_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "control/commands.h"
#include "control/pipeline.h"
#include "host/host.h"
#include "host/testing.h"
#include "tavrik/perf_ctrl.h"

namespace pipeline_test {

// Row task indexes that are not threads of the game.
constexpr int kEmpty = -1;   // pid 0
constexpr int kMissing = -2; // a pid that names no thread
constexpr pid_t kMissingPid = 4242;
constexpr pid_t kFirstPid = 3000;
constexpr int kThreads = 10;

// Bits of placement_flags and the byte beside it that belong to sched-walt:
// the module must leave them as they are.
constexpr uint8_t kWaltFlags = 0x71;
constexpr uint8_t kRtgHighPrio = 0x5a;

// CPU set-up for a selection.  CPUs below nr_cpus are online and running
// unless listed in offline / halted.
struct World {
	unsigned int nr_cpus = 8;
	uint64_t pipeline_cpus = 0xff;
	uint64_t offline = 0;
	uint64_t halted = 0;
	int clusters = 3; // cluster 1 keeps, cluster 2 is the last (pins)
};

inline void apply_world(const World &w)
{
	host::set_nr_cpu_ids(w.nr_cpus);
	host::set_cpus_for_pipeline(w.pipeline_cpus);
	host::set_num_sched_clusters(w.clusters);
	for (unsigned int cpu = 0; cpu < w.nr_cpus; cpu++) {
		host::set_cpu_online((int)cpu, !((w.offline >> cpu) & 1));
		host::set_cpu_halted((int)cpu, (w.halted >> cpu) & 1);
	}
}

struct Row {
	int task;        // thread index, kEmpty or kMissing
	int cluster = 0;
};

inline pid_t pid_of(int task)
{
	if (task == kEmpty)
		return 0;
	if (task == kMissing)
		return kMissingPid;
	return kFirstPid + task;
}

inline pipeline_info record(int heavy_nr, const std::vector<Row> &rows, int uclamp_value = 0)
{
	pipeline_info rec;
	std::memset(&rec, 0, sizeof(rec));
	rec.heavy_nr = heavy_nr;
	rec.uclamp_value = uclamp_value;
	for (size_t i = 0; i < rows.size() && i < PIPELINE_MAX_TASKS; i++) {
		rec.pipeline_tasks_info[i].pid = pid_of(rows[i].task);
		rec.pipeline_tasks_info[i].cluster_id = rows[i].cluster;
	}
	return rec;
}

inline bool same_record(const pipeline_info &a, const pipeline_info &b)
{
	return std::memcmp(&a, &b, sizeof(a)) == 0;
}

inline pipeline_info stored_pipeline_info()
{
	plat::MutexLock lock(g_pipeline_lock);
	return last_pipeline_info;
}

inline uint64_t stored_free_set()
{
	plat::MutexLock lock(g_pipeline_lock);
	return available_pipeline_mcpus.bits[0];
}

inline pipeline_info stored_boost_info()
{
	plat::MutexLock lock(g_boost_lock);
	return last_boost_info;
}

class PipelineWorld : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(host::testing::ensure_module_loaded(), 0);
		apply_world(World{});
		game_ = host::create_process(kFirstPid, "game");
		threads_.push_back(game_);
		for (int i = 1; i < kThreads; i++)
			threads_.push_back(host::create_thread(game_, kFirstPid + i, "pipe"));
		for (task_struct *t : threads_) {
			walt_task_struct *w = host::walt(t);
			w->pipeline_cpu = -1;
			w->rtg_high_prio = kRtgHighPrio;
			w->placement_flags = kWaltFlags;
			w->is_fas_key_task = 0;
			host::set_uclamp_req(t, PLAT_UCLAMP_MIN, 0, false);
			host::set_uclamp_req(t, PLAT_UCLAMP_MAX, 1024, false);
		}
		daemon_ = std::make_unique<host::testing::Daemon>();
		host::clear_setattr_calls();
		host::log_clear();
	}

	task_struct *thread(int i) const { return threads_.at((size_t)i); }
	walt_task_struct *walt(int i) const { return host::walt(thread(i)); }
	host::testing::Daemon &daemon() { return *daemon_; }

	long select(pipeline_info rec) { return daemon_->call(SELECT_PIPELINE_CPU, rec); }
	long boost(pipeline_info rec) { return daemon_->call(PIPELINE_TASK_BOOST, rec); }

	// Sets a thread's placement as sched-walt would have left it.
	void seed(int i, int cpu, bool placed)
	{
		walt(i)->pipeline_cpu = cpu;
		walt(i)->placement_flags = (uint8_t)(kWaltFlags | (placed ? PIPELINE_PLACED : 0));
	}

	std::vector<task_struct *> threads_;

private:
	task_struct *game_ = nullptr;
	std::unique_ptr<host::testing::Daemon> daemon_;
};

// Issues the command `nr` with `rec` from another host thread while `lock`
// (the command's own mutex) is held here, and unmaps the record once the
// command is waiting for the mutex: it has read its record by then, so only
// its write-back can fail.  Whether it got that far before the unmapping
// cannot be observed from outside, so `took_effect` tells, and the attempt is
// repeated with a longer wait when the command was too late.  Returns the
// command's result.
inline long issue_losing_record_after_read(host::testing::Daemon &d, unsigned int nr,
					   plat_mutex &lock, const pipeline_info &rec,
					   const std::function<bool()> &took_effect)
{
	long ret = 0;
	for (int wait_ms = 20; wait_ms <= 2560; wait_ms *= 2) {
		const unsigned long addr = d.place_partial(&rec, sizeof(rec), sizeof(rec));
		const unsigned long page = addr & ~(host::PAGE_SIZE - 1);
		std::thread issuer;
		{
			plat::MutexLock hold(lock);
			issuer = std::thread([&] { ret = d.ioctl(PERF_CTRL_IOC(3, nr, sizeof(rec)), addr); });
			std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
			host::user_unmap(d.task(), page, host::PAGE_SIZE);
		}
		issuer.join();
		if (took_effect())
			return ret;
		EXPECT_EQ(ret, -EFAULT) << "a command that read nothing must fail";
	}
	ADD_FAILURE() << "the command never read its record before it was unmapped";
	return ret;
}

} // namespace pipeline_test

#endif // TAVRIK_TESTS_PIPELINE_PIPELINE_WORLD_H
