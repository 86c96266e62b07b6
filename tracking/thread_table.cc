// SPDX-License-Identifier: GPL-2.0
//
// The related-thread table, its lock, its searches and the transitions that
// keep it sorted with valid waker indexes.  See thread_table.h for the lock
// rules, the invariants and the task-reference rule.
#include "tracking/thread_table.h"

constinit const plat_lock_class g_rt_rwlock_class = {"g_rt_rwlock", 20};
constinit const plat_lock_class g_rt_entry_lock_class = {"render_rt entry lock", 30};

constinit rt_cpu g_rt_cpus[PLAT_NR_CPUS] = {};
constinit plat_percpu_rwlock g_rt_rwlock =
	PLAT_PERCPU_RWLOCK_INIT(&g_rt_rwlock_class, &g_rt_cpus[0].reader, sizeof(rt_cpu), collect_cpu_wakeupsLocked);
constinit render_related_thread g_ta_render = {};
// Read on every scheduler event that gets past the gate, written rarely.
constinit render_related_thread *g_ta_render_ptr PLAT_READ_MOSTLY = nullptr;
constinit const void *g_tracked_signal PLAT_READ_MOSTLY = nullptr;

// Pairs are only ever kept for g_ta_render (the only table there is), in
// the layout it has had since the last writer: their indexes name the
// woken entries.
void collect_cpu_wakeupsLocked(plat_percpu_reader *r)
{
	rt_cpu &c = cpu_of(r);

	for (rt_wake_pair &p : c.pair) {
		if (!p.woken)
			continue;
		g_ta_render.ta_child_threads[p.index % RENDER_RT_MAX_NR].woken_count += p.count;
		p = {};
	}
}

bool render_rt_inited(void)
{
	plat::ReadLockIrqSave guard(g_rt_rwlock);
	return table_activeLocked();
}

void publish_tracking_gateLocked(void)
{
	const void *sig = table_activeLocked() ? plat_task_signal(g_ta_render_ptr->ta_grp_task) : nullptr;
	WRITE_ONCE(g_tracked_signal, sig);
}

s32 bsearch_insert_indexLocked(const render_related_thread &rt, pid_t key)
{
	if (rt.nr_threads <= 0)
		return RENDER_RT_NO_SLOT;

	s32 lo = 0;
	s32 hi = rt.nr_threads - 1;
	while (lo <= hi) {
		s32 mid = (lo + hi) / 2;
		pid_t v = rt.ta_child_threads[mid].pid;

		if (v == key)
			return RENDER_RT_MAX_NR;
		if (mid >= 1 && rt.ta_child_threads[mid - 1].pid < key && key < v)
			return mid;
		if (v > key)
			hi = mid - 1;
		else
			lo = mid + 1;
	}
	return RENDER_RT_NO_SLOT;
}

s32 bsearch_child_index(const task_struct *t)
{
	return bsearch_child_indexLocked(*g_ta_render_ptr, plat_task_pid(t));
}

s32 bsearch_insert_index(const task_struct *t)
{
	return bsearch_insert_indexLocked(*g_ta_render_ptr, plat_task_pid(t));
}

void init_child_rthreadLocked(render_related_thread &rt, s32 index, task_struct *t)
{
	child_thread &e = rt.ta_child_threads[index];

	e.pid = t ? plat_task_pid(t) : 0;
	e.task = t;
	plat_raw_spin_lock_init(&e.lock, &g_rt_entry_lock_class);
	e.visted = false;
	e.exited = false;
	e.frame_demand = 0;
	e.last_walt_ravg_sum = 0;
	__builtin_memset(e.waker_bitmap, 0, sizeof(e.waker_bitmap));
	e.waker_count = 0;
	e.woken_count = 0;
}

void init_child_rthread(s32 index, task_struct *t)
{
	init_child_rthreadLocked(*g_ta_render_ptr, index, t);
}

void open_slotLocked(render_related_thread &rt, s32 k)
{
	child_thread *e = rt.ta_child_threads;
	const s32 n = rt.nr_threads;

	if (rt.render_index >= k && rt.render_index < n && e[rt.render_index].pid == rt.pid)
		rt.render_index++;
	// Highest first, each entry one up; one overlapping move does exactly
	// that.  The moved lock words are unlocked: readers are excluded.
	__builtin_memmove(&e[k + 1], &e[k], (size_t)(n - k) * sizeof(*e));
}

// Moves every bit at or above k one place up; bits below k stay.  The
// bitmap holds exactly the bits of the stored indexes, so this is the same
// as clearing the bits of all renumbered indexes and then setting the bits
// of their new values, in eight word operations however many are stored.
static void shift_bits_from(u64 *bm, s32 k)
{
	const int kw = k / 64;
	const u64 keep = (k % 64) ? (~0ull >> (64 - k % 64)) : 0; // bits below k in word kw

	for (int w = RENDER_RT_BITMAP_WORDS - 1; w > kw; w--)
		bm[w] = (bm[w] << 1) | (bm[w - 1] >> 63);
	bm[kw] = (bm[kw] & keep) | ((bm[kw] & ~keep) << 1);
}

void fix_child_rthread_wakerLocked(render_related_thread &rt, s32 k)
{
	if (k < 0 || k >= RENDER_RT_MAX_NR)
		return;
	for (s32 i = 0; i <= rt.nr_threads && i < RENDER_RT_MAX_NR; i++) {
		child_thread &e = rt.ta_child_threads[i];
		s32 count = e.waker_count;

		if (count <= 0)
			continue;
		if (count > RENDER_RT_MAX_WAKERS)
			count = RENDER_RT_MAX_WAKERS;
		for (s32 j = 0; j < count; j++)
			e.waker_array[j] += e.waker_array[j] >= k;
		shift_bits_from(e.waker_bitmap, k);
	}
}

void fix_child_rthread_waker(s32 k)
{
	fix_child_rthread_wakerLocked(*g_ta_render_ptr, k);
}

// Resets slot k for t with a new reference and renumbers the wakers.
static void insert_atLocked(render_related_thread &rt, s32 k, task_struct *t) TA_REQ(g_rt_rwlock)
{
	open_slotLocked(rt, k);
	plat_get_task_struct(t);
	init_child_rthreadLocked(rt, k, t);
	fix_child_rthread_wakerLocked(rt, k);
}

birth_result insert_child_rthreadLocked(render_related_thread &rt, task_struct *t)
{
	const s32 n = rt.nr_threads;
	const pid_t pid = plat_task_pid(t);

	if (n >= RENDER_RT_MAX_NR)
		return {birth_reason::table_full, -1};
	if (n <= 0)
		return {birth_reason::empty_table, RENDER_RT_MAX_NR};

	s32 i = bsearch_child_indexLocked(rt, pid);
	if (i != RENDER_RT_MAX_NR) {
		if (!rt.ta_child_threads[i].exited)
			return {birth_reason::pid_present, i};
		// The pid was reused by a new thread: it takes the entry over in
		// place, and stored indexes naming the entry now name it.
		release_entry_taskLocked(rt.ta_child_threads[i]);
		plat_get_task_struct(t);
		init_child_rthreadLocked(rt, i, t);
		return {birth_reason::inserted, i};
	}

	if (pid > rt.ta_child_threads[n - 1].pid) {
		plat_get_task_struct(t);
		init_child_rthreadLocked(rt, n, t);
		rt.nr_threads = n + 1;
		return {birth_reason::inserted, n};
	}
	s32 k = 0;
	if (pid >= rt.ta_child_threads[0].pid) {
		k = bsearch_insert_indexLocked(rt, pid);
		if (k == RENDER_RT_MAX_NR || k == RENDER_RT_NO_SLOT)
			return {birth_reason::no_slot, RENDER_RT_MAX_NR};
	}
	insert_atLocked(rt, k, t);
	rt.nr_threads = n + 1;
	return {birth_reason::inserted, k};
}

void release_entry_taskLocked(child_thread &e)
{
	if (e.task)
		plat_put_task_struct(e.task);
	e.task = nullptr;
}

void release_table_refsLocked(render_related_thread &rt)
{
	s32 n = rt.nr_threads;

	if (n > RENDER_RT_MAX_NR)
		n = RENDER_RT_MAX_NR;
	for (s32 i = 0; i < n; i++)
		release_entry_taskLocked(rt.ta_child_threads[i]);
	if (rt.ta_grp_task)
		plat_put_task_struct(rt.ta_grp_task);
	rt.ta_grp_task = nullptr;
}

void end_trackingLocked(void)
{
	if (g_ta_render_ptr)
		release_table_refsLocked(*g_ta_render_ptr);
	g_ta_render_ptr = nullptr;
	publish_tracking_gateLocked();
}
