// SPDX-License-Identifier: GPL-2.0
//
// The tracking lifecycle commands: INIT_RENDER_PID loads the table from the
// render thread's process and makes it active, STOP_RENDER_RT pauses or
// resumes the ranking, DESTROY_RENDER_RT ends tracking.
//
// Each copies its argument in before it takes g_rt_rwlock (write side,
// interrupts saved), and logs after releasing it.  INIT_RENDER_PID's scratch
// array is allocated without sleeping before the lock and freed after it.
#include "tracking/commands.h"
#include "tracking/frame.h"
#include "tracking/thread_table.h"

namespace {

// A thread collected by the walk, with a counted reference on its task
// that the table adopts on success.
struct render_thread_task {
	pid_t pid;
	task_struct *task;
};

int cmp_render_task(const void *a, const void *b)
{
	const render_thread_task *x = static_cast<const render_thread_task *>(a);
	const render_thread_task *y = static_cast<const render_thread_task *>(b);

	if (!x || !y)
		return 0;
	if (x->pid > y->pid)
		return 1;
	if (x->pid < y->pid)
		return -1;
	return 0;
}

void swap_render_task(void *a, void *b, int)
{
	render_thread_task *x = static_cast<render_thread_task *>(a);
	render_thread_task *y = static_cast<render_thread_task *>(b);
	render_thread_task t = *x;

	*x = *y;
	*y = t;
}

void put_rows(render_thread_task *rows, int n)
{
	for (int i = 0; i < n; i++)
		plat_put_task_struct(rows[i].task);
}

// Walks the render thread's process into rows, from the group leader, at
// most RENDER_RT_MAX_NR threads, skipping those already flagged exiting.
// Each row and *leader get a counted reference.  Returns the row count, or
// -ENODEV when render_pid names no task (in the caller's namespace).
int collect_threads(pid_t render_pid, render_thread_task *rows, task_struct **leader)
{
	plat::RcuReadLock rcu;
	task_struct *t = plat_find_task_by_vpid(render_pid);
	task_struct *g = t ? plat_task_group_leader(t) : nullptr;

	if (!g)
		return -ENODEV;
	plat_get_task_struct(g);
	*leader = g;

	int n = 0;
	task_struct *it = g;
	do {
		if (!(plat_task_flags(it) & PLAT_PF_EXITING)) {
			plat_get_task_struct(it);
			rows[n].pid = plat_task_pid(it);
			rows[n].task = it;
			n++;
		}
		it = plat_next_thread(it);
	} while (it != g && n < RENDER_RT_MAX_NR);
	return n;
}

// Steps of INIT_RENDER_PID under the write side; 0 or the error.
int load_tableLocked(const render_init_paras &in, render_thread_task *rows) TA_REQ(g_rt_rwlock)
{
	// force_init arrives as whatever byte the daemon sent: test the byte,
	// never load it as a bool (any value but 0 and 1 would be undefined).
	u8 force;
	__builtin_memcpy(&force, &in.force_init, sizeof(force));
	if (!force && table_activeLocked())
		return -EBUSY;

	// The previous table (force_init, or contents left by an earlier end
	// of tracking) gives back whatever references it still holds.
	release_table_refsLocked(g_ta_render);
	__builtin_memset(&g_ta_render, 0, sizeof(g_ta_render));
	g_ta_render_ptr = &g_ta_render;
	render_related_thread &rt = g_ta_render;
	rt.pid = in.render_pid;
	rt.window_start = plat_ktime_get_ns();

	task_struct *leader = nullptr;
	int n = collect_threads(in.render_pid, rows, &leader);
	if (n < 0)
		return n;
	plat_sort(rows, (size_t)n, sizeof(rows[0]), cmp_render_task, swap_render_task);

	int render_index = -1;
	for (int i = 0; i < n; i++) {
		if (rows[i].pid == rt.pid) {
			render_index = i;
			break;
		}
	}
	if (render_index < 0) {
		// No row, or the render thread was skipped as exiting, or its id
		// in the caller's namespace is not its kernel-wide id.
		put_rows(rows, n);
		plat_put_task_struct(leader);
		return -EINVAL;
	}
	for (int i = 0; i < n; i++)
		init_child_rthreadLocked(rt, i, rows[i].task);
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
		plat_kmalloc(RENDER_RT_MAX_NR * sizeof(render_thread_task), PLAT_GFP_ATOMIC));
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
