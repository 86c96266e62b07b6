/* SPDX-License-Identifier: GPL-2.0 */
/*
 * GET_RENDER_HT: the heaviest tracked threads.  Its two static buffers are
 * guarded by g_hrthread_lock (a sleeping mutex, rank 10), which is taken
 * before g_rt_rwlock.
 */
#ifndef TAVRIK_TRACKING_HEAVY_H
#define TAVRIK_TRACKING_HEAVY_H

#include "tracking/thread_table.h"

extern struct plat_mutex g_hrthread_lock;

/*
 * Gathers the entries of rt with a non-zero frame_demand, sorts them
 * heaviest first and fills the result rows of g_ht_result (only pid 0 in
 * rows past the last candidate).  Changes nothing in the table.
 */
void rank_heavyLocked(const struct render_related_thread &rt) TA_REQ(g_rt_rwlock, g_hrthread_lock);

#endif /* TAVRIK_TRACKING_HEAVY_H */
