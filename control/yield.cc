// SPDX-License-Identifier: GPL-2.0
//
// Yield-time accounting: for every thread, the sum of the gaps shorter than
// 10 us between consecutive yields of that thread, read by
// GET_TASK_YIELD_TIME.
//
// The two words live in the task's OEM area right after sched-walt's record.
// Nothing initialises them: a task starts with whatever its creator had
// there, and a stale or future stamp simply gives a gap that adds nothing.
// Each task's words have one writer, the task itself in its yield hook;
// queries from other CPUs read the total as one aligned 64-bit load.
#include "control/commands.h"
#include "control/yield.h"
#include "tavrik/perf_ctrl.h"

namespace {

enum : int {
	LAST_YIELD_TS = 0, // ns of the task's latest yield seen by the hook
	YIELD_TIME = 1,    // ns summed over the close gaps
};
static_assert(YIELD_TIME < PLAT_OEM_DATA_WORDS);

// Gaps of this length or more end a run of yields and add nothing.
constexpr u64 YIELD_GAP_LIMIT_NS = 10000;

} // namespace

void account_task_yield(struct task_struct *p)
{
	// Like every hook path: nothing while the kernel prints an oops.
	if (plat_unlikely(!p || plat_oops_in_progress()))
		return;
	u64 *words = plat_task_oem_data(p);
	const u64 now = plat_ktime_get_ns();
	// Unsigned: a stamp in the future gives a huge delta, which adds nothing.
	const u64 delta = now - READ_ONCE(words[LAST_YIELD_TS]);
	if (delta != 0 && delta < YIELD_GAP_LIMIT_NS)
		WRITE_ONCE(words[YIELD_TIME], READ_ONCE(words[YIELD_TIME]) + delta);
	WRITE_ONCE(words[LAST_YIELD_TS], now);
}

int perf_ctrl_get_task_yield_time(unsigned long arg)
{
	struct sched_task_config config;

	if (!arg)
		return -EINVAL;
	if (plat_copy_from_user(&config, arg, sizeof(config)))
		return -EFAULT;

	{
		// The RCU read lock alone keeps the task valid for the one load.
		plat::RcuReadLock rcu;
		struct task_struct *t = plat_find_task_by_vpid(config.pid);
		if (!t)
			return -ESRCH;
		config.value = (u32)READ_ONCE(plat_task_oem_data(t)[YIELD_TIME]);
	}

	if (plat_copy_to_user(arg, &config, sizeof(config)))
		return -EFAULT;
	return 0;
}
