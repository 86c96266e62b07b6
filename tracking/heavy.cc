// SPDX-License-Identifier: GPL-2.0
//
// GET_RENDER_HT: the (up to) 21 heaviest tracked threads by the frame_demand
// that the last GET_RENDER_RT (or an exit) sampled, heaviest first.  It
// reads the table under the write side and changes nothing in it.
//
// The 12 KiB scratch array and the 512-byte result are static, off the
// kernel stack; g_hrthread_lock (a sleeping mutex, rank 10, taken before
// g_rt_rwlock) serialises the callers that share them.
#include "tracking/heavy.h"

#include "tracking/commands.h"

constinit const plat_lock_class g_hrthread_lock_class = {"g_hrthread_lock", 10};
constinit plat_mutex g_hrthread_lock = PLAT_MUTEX_INIT(&g_hrthread_lock_class);

namespace {

constinit render_ht g_ht_result TA_GUARDED(g_hrthread_lock) = {};
constinit thread_util g_sorted_child_threads[RENDER_RT_MAX_NR] TA_GUARDED(g_hrthread_lock) = {};

// One state shared by the three rate-limited lines.
constinit plat_ratelimit_state g_ht_rs = PLAT_RATELIMIT_DEFAULT_INIT;

int cmp_rthread(const void *a, const void *b)
{
	const thread_util *x = static_cast<const thread_util *>(a);
	const thread_util *y = static_cast<const thread_util *>(b);

	if (!x || !y)
		return 0;
	if (x->util > y->util)
		return -1;
	if (x->util < y->util)
		return 1;
	return 0;
}

// Rows move as whole records: cheaper than the sort's generic swap.
void swap_rthread(void *a, void *b, int)
{
	thread_util *x = static_cast<thread_util *>(a);
	thread_util *y = static_cast<thread_util *>(b);
	thread_util t = *x;

	*x = *y;
	*y = t;
}

// Restores the min-heap (by util) of the first `size` rows below slot i.
void sift_lightest(thread_util *rows, size_t size, size_t i)
{
	for (;;) {
		size_t least = i;
		const size_t l = 2 * i + 1, r = 2 * i + 2;
		if (l < size && rows[l].util < rows[least].util)
			least = l;
		if (r < size && rows[r].util < rows[least].util)
			least = r;
		if (least == i)
			return;
		swap_rthread(&rows[i], &rows[least], sizeof(rows[0]));
		i = least;
	}
}

// Moves the `keep` heaviest of `count` rows to the front, in no particular
// order: a min-heap of the best `keep` so far, each later row replacing its
// lightest when heavier.  O(count log keep) with inline comparisons.
void select_heaviest(thread_util *rows, size_t count, size_t keep)
{
	if (count <= keep)
		return;
	for (size_t i = keep / 2; i-- > 0;)
		sift_lightest(rows, keep, i);
	for (size_t i = keep; i < count; i++) {
		if (rows[i].util > rows[0].util) {
			swap_rthread(&rows[0], &rows[i], sizeof(rows[0]));
			sift_lightest(rows, keep, 0);
		}
	}
}

} // namespace

void rank_heavyLocked(const render_related_thread &rt)
{
	s32 n = rt.nr_threads;
	size_t count = 0;

	for (s32 i = 0; i < n; i++) {
		const child_thread &e = rt.ta_child_threads[i];
		if (!e.frame_demand)
			continue;
		thread_util &row = g_sorted_child_threads[count++];
		row.pid = e.pid;
		row.util = e.frame_demand;
		row.woken_count = e.woken_count;
	}
	// Only the heaviest rows are returned.  Selecting them first and then
	// sorting just those gives the same rows as sorting all candidates (the
	// order among equal loads, also at the cut, is left open) while the
	// pass with interrupts off stays close to one sweep of the table.
	select_heaviest(g_sorted_child_threads, count, RENDER_RT_RESULT_ROWS);
	const size_t listed = count < RENDER_RT_RESULT_ROWS ? count : RENDER_RT_RESULT_ROWS;
	plat_sort(g_sorted_child_threads, listed, sizeof(g_sorted_child_threads[0]), cmp_rthread, swap_rthread);

	for (size_t i = 0; i < RENDER_RT_RESULT_ROWS; i++) {
		thread_util &out = g_ht_result.utils[i];
		if (i >= listed) {
			// Only the pid: the rest of the row keeps the caller's bytes.
			out.pid = 0;
			continue;
		}
		out.pid = g_sorted_child_threads[i].pid;
		out.util = g_sorted_child_threads[i].util;
		out.woken_count = g_sorted_child_threads[i].woken_count;
	}
}

int get_render_hrthread(unsigned long arg)
{
	int ret = 0;
	bool copy_in_failed = false;
	{
		plat::MutexLock mutex(g_hrthread_lock);
		if (plat_copy_from_user(&g_ht_result, arg, sizeof(g_ht_result))) {
			ret = -EFAULT;
			copy_in_failed = true;
		} else {
			{
				plat::WriteLockIrqSave guard(g_rt_rwlock);
				if (!table_activeLocked() || g_ht_result.render_pid != g_ta_render_ptr->pid)
					ret = -ENODEV;
				else
					rank_heavyLocked(*g_ta_render_ptr);
			}
			if (!ret && plat_copy_to_user(arg, &g_ht_result, sizeof(g_ht_result)))
				ret = -EFAULT;
		}
	}
	// Both lines after the mutex is released.
	if (copy_in_failed)
		pr_err("render_rt: %s copy_from_user fail.\n", "get_render_hrthread");
	if (ret)
		pr_err_ratelimited_state(&g_ht_rs, "[%s %d] ret=%d\n", "get_render_hrthread", 901, ret);
	return ret;
}
