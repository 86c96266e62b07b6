// SPDX-License-Identifier: GPL-2.0
//
// The tracking lifecycle commands: INIT_RENDER_PID loads the table from the
// render thread's process and makes it active, STOP_RENDER_RT pauses or
// resumes the ranking, DESTROY_RENDER_RT ends tracking; the module's exit
// ends it as DESTROY_RENDER_RT does, without a record (end_render_rthread).
//
// Each copies its argument in before it takes g_rt_rwlock (write side,
// interrupts saved), and logs after releasing it.  INIT_RENDER_PID's scratch
// array (the walk's rows, and room to sort them) is allocated without
// sleeping before the lock and freed after it.
#include "tracking/commands.h"
#include "tracking/frame.h"
#include "tracking/thread_table.h"

namespace {

// A thread collected by the walk.  The walk takes no reference: the task
// stays valid for as long as the RCU read-side section it was found in,
// which lasts until the table holds a reference of its own on it (`held`:
// the table being replaced already holds one, which it hands over).
struct render_thread_task {
	pid_t pid;
	bool held;
	task_struct *task;
};

// Walks the render thread's process into rows, from the group leader, at
// most RENDER_RT_MAX_NR threads, skipping those already flagged exiting.
// Returns the row count, or -ENODEV when render_pid names no task (in the
// caller's namespace).
int collect_threads(pid_t render_pid, render_thread_task *rows, task_struct **leader) TA_REQ_SHARED(plat_rcu)
{
	task_struct *t = plat_find_task_by_vpid(render_pid);
	task_struct *g = t ? plat_task_group_leader(t) : nullptr;

	if (!g)
		return -ENODEV;
	*leader = g;

	int n = 0;
	task_struct *it = g;
	do {
		if (!(plat_task_flags(it) & PLAT_PF_EXITING))
			rows[n++] = {plat_task_pid(it), false, it};
		it = plat_next_thread(it);
	} while (it != g && n < RENDER_RT_MAX_NR);
	return n;
}

// Sorting the rows by pid.  The thread list hands threads over in the order
// they were created, and pids are handed out in increasing order, so the
// rows are one ascending run, or a few where the pid counter wrapped
// around.  A natural merge sort uses that: it merges neighbouring ascending
// runs pass by pass, ceil(log2(runs)) passes of one sweep each, and does
// nothing at all to rows already in order; its worst case is the
// O(n log n) of any sort, with inline comparisons.

// The end of the ascending run that starts at i.
int run_end(const render_thread_task *r, int i, int n)
{
	while (++i < n && r[i - 1].pid <= r[i].pid) {
	}
	return i;
}

// Merges the runs a[0 .. m) and a[m .. n) into out (the left one first
// among equal pids).
void merge_runs(const render_thread_task *a, int m, int n, render_thread_task *out)
{
	int i = 0, j = m, k = 0;

	while (i < m && j < n)
		out[k++] = a[j].pid < a[i].pid ? a[j++] : a[i++];
	while (i < m)
		out[k++] = a[i++];
	while (j < n)
		out[k++] = a[j++];
}

// Sorts rows[0 .. n) by pid using spare[0 .. n); returns whichever of the
// two holds the sorted rows.
render_thread_task *sort_rows(render_thread_task *rows, render_thread_task *spare, int n)
{
	if (run_end(rows, 0, n) >= n)
		return rows;
	for (;;) {
		int runs = 0;
		for (int i = 0; i < n; runs++) {
			const int m = run_end(rows, i, n);
			const int e = m < n ? run_end(rows, m, n) : n;
			merge_runs(rows + i, m - i, e - i, spare + i);
			i = e;
		}
		render_thread_task *t = rows;
		rows = spare;
		spare = t;
		if (runs == 1)
			return rows;
	}
}

// The first row of pid in sorted rows, or -1.
int find_row(const render_thread_task *rows, int n, pid_t pid)
{
	int lo = 0, hi = n;

	while (lo < hi) {
		const int mid = lo + (hi - lo) / 2;
		if (rows[mid].pid < pid)
			lo = mid + 1;
		else
			hi = mid;
	}
	return lo < n && rows[lo].pid == pid ? lo : -1;
}

// The table being replaced (force_init of the tracked process, mostly)
// hands its reference on a task over to the row of that same task, instead
// of dropping it for the new table to take another; it gives back every
// other reference it holds.  Entries and rows are both in pid order, so one
// sweep pairs them.  True when the group leader's reference was handed over
// too.
bool hand_over_referencesLocked(render_related_thread &rt, render_thread_task *rows, int n, task_struct *leader)
	TA_REQ(g_rt_rwlock)
{
	const s32 held = rt.nr_threads < 0 ? 0 : (rt.nr_threads > RENDER_RT_MAX_NR ? RENDER_RT_MAX_NR : rt.nr_threads);
	s32 j = 0;

	for (int i = 0; i < n; i++) {
		while (j < held && rt.ta_child_threads[j].pid < rows[i].pid)
			j++;
		if (j == held)
			break;
		child_thread &e = rt.ta_child_threads[j];
		if (e.pid == rows[i].pid && e.task == rows[i].task) {
			rows[i].held = true;
			e.task = nullptr;
			j++;
		}
	}
	const bool leader_held = rt.ta_grp_task && rt.ta_grp_task == leader;
	if (leader_held)
		rt.ta_grp_task = nullptr;
	release_table_refsLocked(rt);
	return leader_held;
}

// The cleared table that every INIT_RENDER_PID starts from, active.
void clear_tableLocked(const render_init_paras &in, u64 now) TA_REQ(g_rt_rwlock)
{
	__builtin_memset(&g_ta_render, 0, sizeof(g_ta_render));
	g_ta_render_ptr = &g_ta_render;
	g_ta_render.pid = in.render_pid;
	g_ta_render.window_start = now;
}

// Steps of INIT_RENDER_PID under the write side; 0 or the error.  rows has
// room for 2 * RENDER_RT_MAX_NR (the second half for the sort).
int load_tableLocked(const render_init_paras &in, render_thread_task *rows) TA_REQ(g_rt_rwlock)
{
	// force_init arrives as whatever byte the daemon sent: test the byte,
	// never load it as a bool (any value but 0 and 1 would be undefined).
	u8 force;
	__builtin_memcpy(&force, &in.force_init, sizeof(force));
	if (!force && table_activeLocked())
		return -EBUSY;

	const u64 now = plat_ktime_get_ns();
	plat::RcuReadLock rcu;
	task_struct *leader = nullptr;
	const int n = collect_threads(in.render_pid, rows, &leader);
	render_thread_task *sorted = n > 0 ? sort_rows(rows, rows + RENDER_RT_MAX_NR, n) : rows;
	const int render_index = n > 0 ? find_row(sorted, n, in.render_pid) : -1;
	if (render_index < 0) {
		// No such task, no row, or the render thread was skipped as
		// exiting, or its id in the caller's namespace is not its
		// kernel-wide id.  The previous table gives back whatever
		// references it still holds (force_init, or contents left by an
		// earlier end of tracking).
		release_table_refsLocked(g_ta_render);
		clear_tableLocked(in, now);
		return n < 0 ? n : -EINVAL;
	}
	const bool leader_held = hand_over_referencesLocked(g_ta_render, sorted, n, leader);
	clear_tableLocked(in, now);
	render_related_thread &rt = g_ta_render;
	for (int i = 0; i < n; i++) {
		if (!sorted[i].held)
			plat_get_task_struct(sorted[i].task);
		init_child_rthreadLocked(rt, i, sorted[i].task);
	}
	if (!leader_held)
		plat_get_task_struct(leader);
	rt.render_index = render_index;
	rt.nr_threads = n;
	rt.ta_grp_task = leader;
	frame_msg_reset(rt.pid);
	publish_tracking_gateLocked();
	return 0;
}

} // namespace

int init_render_rthread(unsigned long arg)
{
	render_init_paras in = {};

	if (plat_copy_from_user(&in, arg, sizeof(in)))
		return -EFAULT;
	auto *rows = static_cast<render_thread_task *>(
		plat_kmalloc(2 * RENDER_RT_MAX_NR * sizeof(render_thread_task), PLAT_GFP_ATOMIC));
	if (!rows)
		return -ENOMEM;

	int ret;
	{
		plat::WriteLockIrqSave guard(g_rt_rwlock);
		ret = load_tableLocked(in, rows);
		if (ret)
			end_trackingLocked();
	}
	if (ret)
		pr_err("render_rt: [%s %d] init failed ret=%d\n", "init_render_rthread", 1351, ret);
	else
		pr_info("render_rt: init success\n");
	plat_kfree(rows);
	return ret;
}

int stop_render_rthread(unsigned long arg)
{
	render_stop in = {};

	if (plat_copy_from_user(&in, arg, sizeof(in))) {
		pr_err("render_rt: related_stop copy_from_user fail.\n");
		pr_err("render_rt: [%s %d] ret=%d\n", "stop_render_rthread", 1425, -EFAULT);
		return -EFAULT;
	}

	int ret = 0;
	{
		plat::WriteLockIrqSave guard(g_rt_rwlock);
		if (!table_activeLocked() || in.render_pid != g_ta_render_ptr->pid)
			ret = -ENODEV;
		else
			g_ta_render_ptr->stop = in.stop != 0;
	}
	if (ret)
		pr_err("render_rt: [%s %d] ret=%d\n", "stop_render_rthread", 1425, ret);
	return ret;
}

int destroy_render_rthread(unsigned long arg)
{
	s32 pid = 0;

	if (plat_copy_from_user(&pid, arg, sizeof(pid))) {
		pr_err("render_rt: related_tid copy_from_user fail.\n");
		pr_err("render_rt: [%s %d] ret=%d\n", "destroy_render_rthread", 1389, -EFAULT);
		return -EFAULT;
	}

	bool was_active;
	int ret = 0;
	{
		plat::WriteLockIrqSave guard(g_rt_rwlock);
		was_active = table_activeLocked();
		if (was_active && pid != g_ta_render_ptr->pid)
			ret = -ENODEV;
		else if (was_active)
			end_trackingLocked();
	}
	// Nothing tracked is not an error, but it is reported as a "ret=0" line.
	if (!was_active || ret)
		pr_err("render_rt: [%s %d] ret=%d\n", "destroy_render_rthread", 1389, ret);
	return ret;
}

void end_render_rthread(void)
{
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	end_trackingLocked();
}
