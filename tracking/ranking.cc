// SPDX-License-Identifier: GPL-2.0
//
// GET_RENDER_RT, the per-frame related-thread ranking.
//
// Under the write side of g_rt_rwlock, with interrupts off, one call closes
// the frame window, samples every thread and CPU 0..7 over it, walks the
// recorded wake-ups outward from the render thread into 21 slots, removes
// the exited threads and clears every per-frame record.  The 512-byte
// result is built on the stack and copied out after unlocking.  The pass is
// bounded: 512 samples, 8 CPU samples, at most five sorts of at most eight
// indexes, 21 slots, one removal and one clearing pass.
#include "tracking/ranking.h"

#include "tracking/commands.h"
#include "tracking/frame.h"
#include "tracking/util.h"

namespace {

// One state for the copy-in line, one shared by the other three lines.
constinit plat_ratelimit_state g_rt_copy_in_rs = PLAT_RATELIMIT_DEFAULT_INIT;
constinit plat_ratelimit_state g_rt_query_rs = PLAT_RATELIMIT_DEFAULT_INIT;

// A waker index can name an entry only below RENDER_RT_MAX_NR; writers
// never store another, but nothing reads an entry before this test.
inline bool waker_index_valid(s32 idx)
{
	return idx >= 0 && idx < RENDER_RT_MAX_NR;
}

void sample_cpusLocked(u64 window) TA_REQ(g_rt_rwlock)
{
	for (int cpu = 0; cpu < FRAME_MSG_NR_CPUS; cpu++) {
		cpu_msg &c = g_frame_msg.cpu_msgs[cpu];
		// An id the system does not have reports a sum of 0, and so a
		// load of 0 once its stored sum is 0.
		u64 sum = tavrik_get_cpu_walt_ravg_sum(cpu);
		u64 last = READ_ONCE(c.last_cpu_util_sum);
		u64 util = util_over_window(sum, &last, window);

		WRITE_ONCE(c.last_cpu_util_sum, last);
		WRITE_ONCE(c.last_frame_cpu_util, util);
	}
}

// Fills the children 4h+1 .. 4h+4 of the expanded slot h from the wakers
// of entry x.
void expand_slotLocked(render_related_thread &rt, s32 slots[], int h, child_thread &x) TA_REQ(g_rt_rwlock)
{
	s32 count = x.waker_count;

	if (count > RENDER_RT_MAX_WAKERS)
		count = RENDER_RT_MAX_WAKERS;
	if (count >= 5)
		plat_sort(x.waker_array, (size_t)count, sizeof(x.waker_array[0]), cmp_waker, nullptr);

	int child = 4 * h + 1;
	const int last_child = 4 * h + 4;
	for (s32 j = 0; j < count && child <= last_child; j++) {
		s32 idx = x.waker_array[j];
		if (!waker_index_valid(idx)) {
			// Not followed; its slot stays empty but is used up.
			child++;
			continue;
		}
		child_thread &w = rt.ta_child_threads[idx];
		if (w.visted)
			continue;
		w.visted = true;
		slots[child++] = idx;
	}
}

u64 waker_sort_key(s32 idx) TA_REQ(g_rt_rwlock)
{
	return waker_index_valid(idx) ? (u64)g_ta_render_ptr->ta_child_threads[idx].frame_demand + 1 : 0;
}

} // namespace

// No context argument: the table is reached through the active pointer,
// which the caller's write side keeps valid.  An index outside the table
// sorts below every real entry, so the sort itself never reads out of range.
int cmp_waker(const void *a, const void *b)
{
	u64 ka = waker_sort_key(*static_cast<const s32 *>(a));
	u64 kb = waker_sort_key(*static_cast<const s32 *>(b));

	if (ka > kb)
		return -1;
	if (ka < kb)
		return 1;
	return 0;
}

void sample_threadsLocked(render_related_thread &rt, u64 window)
{
	s32 n = rt.nr_threads;
	u16 exited = 0;

	for (s32 i = 0; i < n; i++) {
		child_thread &e = rt.ta_child_threads[i];
		if (e.exited) {
			exited++;
		} else if (e.task) {
			update_rthread_util(e, window);
		} else {
			e.exited = true;
			exited++;
		}
	}
	rt.exited_thread_nr = exited;
}

void walk_related_threadsLocked(render_related_thread &rt, s32 slots[RENDER_RT_RESULT_ROWS])
{
	for (int i = 0; i < RENDER_RT_RESULT_ROWS; i++)
		slots[i] = -1;
	slots[0] = rt.render_index;
	rt.ta_child_threads[rt.render_index].visted = true;

	for (int h = 0; h < g_bfs_thread_nr; h++) {
		if (slots[h] < 0)
			continue;
		expand_slotLocked(rt, slots, h, rt.ta_child_threads[slots[h]]);
	}
}

int build_rowsLocked(const render_related_thread &rt, const s32 slots[RENDER_RT_RESULT_ROWS], render_rt &rec)
{
	int filled = 0;

	for (int i = 0; i < RENDER_RT_RESULT_ROWS; i++) {
		thread_util &row = rec.utils[i];
		if (slots[i] < 0) {
			// Only the pid: the rest of the row keeps the caller's bytes.
			row.pid = 0;
			continue;
		}
		const child_thread &e = rt.ta_child_threads[slots[i]];
		row.pid = e.pid;
		row.util = e.frame_demand;
		row.woken_count = e.woken_count;
		filled++;
	}
	return filled;
}

void end_frameLocked(render_related_thread &rt)
{
	child_thread *e = rt.ta_child_threads;
	s32 n = rt.nr_threads;

	if (n > RENDER_RT_MAX_NR)
		n = RENDER_RT_MAX_NR;
	if (n < 0)
		n = 0;

	// Removal takes the highest exited_thread_nr exited entries.  Under
	// the lock those are all of them (counted by the sampling pass), so
	// one stable pass from the lowest of them up does the same work as
	// removing them one by one from the top, in linear time.
	s32 low = n;
	s32 seen = 0;
	for (s32 i = n - 1; i >= 0 && seen < rt.exited_thread_nr; i--) {
		if (e[i].exited) {
			seen++;
			low = i;
		}
	}
	s32 dst = low;
	for (s32 src = low; src < n; src++) {
		if (e[src].exited) {
			release_entry_taskLocked(e[src]);
			continue;
		}
		if (dst != src) {
			__builtin_memcpy(&e[dst], &e[src], sizeof(e[0]));
			if (e[dst].pid == rt.pid)
				rt.render_index = dst;
		}
		dst++;
	}
	// The vacated tail keeps no copies of moved task pointers.
	if (dst < n)
		__builtin_memset(&e[dst], 0, (size_t)(n - dst) * sizeof(e[0]));
	rt.nr_threads = dst;
	rt.exited_thread_nr = 0;

	for (s32 i = 0; i < dst; i++) {
		child_thread &c = e[i];
		c.waker_count = 0;
		__builtin_memset(c.waker_array, 0, sizeof(c.waker_array));
		__builtin_memset(c.waker_bitmap, 0, sizeof(c.waker_bitmap));
		c.visted = false;
		c.exited = false;
		c.woken_count = 0;
	}
}

bool rank_frameLocked(render_related_thread &rt, render_rt &rec)
{
	u64 now = plat_ktime_get_ns();
	u64 window = now - rt.window_start;

	rt.window_start = now;
	sample_threadsLocked(rt, window);
	sample_cpusLocked(window);

	const bool stopped = rt.stop;
	if (!stopped) {
		s32 slots[RENDER_RT_RESULT_ROWS];
		walk_related_threadsLocked(rt, slots);
		rec.related_thread_nr = build_rowsLocked(rt, slots, rec);
	}
	end_frameLocked(rt);
	return stopped;
}

int get_render_rthread(unsigned long arg)
{
	render_rt rec;

	if (plat_copy_from_user(&rec, arg, sizeof(rec))) {
		pr_err_ratelimited_state(&g_rt_copy_in_rs, "[%s %d] ret=%d\n", "get_render_rthread", 1151, -EFAULT);
		return -EFAULT;
	}

	int ret = 0;
	bool stopped = false;
	{
		plat::WriteLockIrqSave guard(g_rt_rwlock);
		if (!table_activeLocked())
			ret = -ENOENT;
		else if (rec.render_pid != g_ta_render_ptr->pid)
			ret = -ENODEV;
		else
			stopped = rank_frameLocked(*g_ta_render_ptr, rec);
	}
	if (!ret && !stopped && plat_copy_to_user(arg, &rec, sizeof(rec)))
		ret = -EIO;
	if (ret)
		pr_err_ratelimited_state(&g_rt_query_rs, "[%s %d] ret=%d\n", "get_render_rthread", 1203, ret);
	return ret;
}
