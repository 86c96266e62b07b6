// SPDX-License-Identifier: GPL-2.0
//
// Per-thread utilisation sampling.
#include "tracking/util.h"

void update_rthread_util(child_thread &e, u64 elapsed)
{
	task_struct *t = e.task;

	if (!t)
		return;
	// The entry holds a counted reference on its task for as long as it is
	// in the table (thread_table.h), and the write side keeps the entry in
	// place, so the task stays valid across the call into sched-walt
	// without an RCU section or a reference of our own.
	u64 sum = tavrik_get_walt_ravg_sum(t);
	e.frame_demand = util_over_window(sum, &e.last_walt_ravg_sum, elapsed);
}
