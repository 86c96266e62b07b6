// SPDX-License-Identifier: GPL-2.0
//
// GET_SCHED_STAT: reports one thread's run time, run delay, run count and
// I/O wait, and whether it sits in the cpu cgroup named "game".
//
// The handler keeps no state but g_game_id.  The counters are read without
// the scheduler's locks, each as one aligned load, so the four values need
// not belong to one instant; a reference keeps the task valid meanwhile.
#include "control/sched_stat.h"

#include "control/commands.h"
#include "tavrik/perf_ctrl.h"

constinit s32 g_game_id = -1;

namespace {

constexpr s32 GAME_ID_UNLEARNT = -1;

// strncmp(a, b, n) == 0.
bool str_equal_n(const char *a, const char *b, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		if (a[i] != b[i])
			return false;
		if (a[i] == '\0')
			return true;
	}
	return true;
}

} // namespace

int get_game_group_id(struct cgroup_subsys_state *css)
{
	if (!css)
		return -ENOENT;
	const char *name = plat_css_cgroup_name(css);
	if (name && str_equal_n(name, "game", 16)) {
		// Learnt once: concurrent learners cannot replace an id already
		// stored (say that of a "game" group since removed).
		s32 expected = GAME_ID_UNLEARNT;
		__atomic_compare_exchange_n(&g_game_id, &expected, (s32)plat_css_id(css), false,
					    __ATOMIC_RELAXED, __ATOMIC_RELAXED);
	}
	return 0;
}

// Fills the output fields of st for the thread st->pid; 0 or -ENOENT.
static int get_schedstat(struct sched_stat *st)
{
	plat::TaskRef task;
	{
		plat::RcuReadLock rcu;
		task = plat::TaskRef::acquire(plat_find_task_by_vpid(st->pid));
	}
	if (!task) {
		pr_err("perf_ctrl: %s: get task from pid=%d fail\n", __func__, st->pid);
		return -ENOENT;
	}

	st->sum_exec_runtime = plat_task_sum_exec_runtime(task.get());
	st->run_delay = plat_task_run_delay(task.get());
	st->pcount = plat_task_pcount(task.get());
	st->io_wait_time = plat_task_iowait_sum(task.get());

	bool no_css = false;
	{
		plat::RcuReadLock rcu;
		struct cgroup_subsys_state *css = plat_task_cpu_css(task.get());
		if (READ_ONCE(g_game_id) == GAME_ID_UNLEARNT) {
			if (get_game_group_id(css) < 0)
				no_css = true;
		}
		// One rule whether the id was known before or learnt just now.
		// While it stays unlearnt, this thread's group was found to be
		// named otherwise, so it is plainly not in the game group: 0.
		st->in_game_group = css && plat_css_id(css) == READ_ONCE(g_game_id);
	}
	if (no_css) {
		pr_err("perf_ctrl: %s: get cgroup_subsys from pid=%d fail\n", __func__, st->pid);
		return -ENOENT;
	}
	return 0;
}

int perf_ctrl_get_sched_stat(unsigned long arg)
{
	struct sched_stat st;

	if (!arg)
		return -EINVAL;
	if (plat_copy_from_user(&st, arg, sizeof(st))) {
		pr_err("perf_ctrl: %s: copy_from_user fail\n", __func__);
		return -EFAULT;
	}

	const int ret = get_schedstat(&st);
	if (ret) {
		pr_err("perf_ctrl: %s: fail, ret=%d\n", __func__, ret);
		return ret;
	}

	// The whole record: the padding comes back as the caller sent it.
	if (plat_copy_to_user(arg, &st, sizeof(st))) {
		pr_err("perf_ctrl: %s: copy_to_user fail\n", __func__);
		return -EFAULT;
	}
	return 0;
}
