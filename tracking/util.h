/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Utilisation over a window: the growth of a WALT busy-time sum divided by
 * the window's length, on the scale 0 .. 1024.
 */
#ifndef TAVRIK_TRACKING_UTIL_H
#define TAVRIK_TRACKING_UTIL_H

#include "tracking/thread_table.h"

/*
 * The scaling rule shared by threads and CPUs.  `sum` is the current sum,
 * *last the sum stored at the previous sample.  Returns 0 for an empty
 * window or a sum that has not grown (and then leaves *last alone);
 * otherwise stores sum into *last and returns (growth << 10) / window
 * clamped to 1 .. 1024, so anything that ran at all reports at least 1.
 * A sum below the stored one wraps and is scaled like any other growth.
 */
static inline u32 util_over_window(u64 sum, u64 *last, u64 window)
{
	if (window == 0)
		return 0;
	u64 d = sum - *last;
	if (d == 0)
		return 0;
	*last = sum;
	u64 u = (d << 10) / window;
	if (u < 2)
		return 1;
	if (u >= 1024)
		return 1024;
	return (u32)u;
}

/*
 * Samples entry e over a window of `elapsed` ns into frame_demand (and
 * advances last_walt_ravg_sum).  An entry without a task is left alone.
 */
void update_rthread_util(struct child_thread &e, u64 elapsed) TA_REQ(g_rt_rwlock);

#endif /* TAVRIK_TRACKING_UTIL_H */
