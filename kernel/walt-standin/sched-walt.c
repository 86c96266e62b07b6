// SPDX-License-Identifier: GPL-2.0
/*
 * sched-walt.ko: a stand-in for the sched-walt module that the GKI flavour
 * of tavrik runs beside, for the GKI lane only (scripts/lanes/
 * kernel-gki-arm64).  Never installed or shipped: the SDK and the dkms
 * rules build tavrik alone.  It does what tavrik relies on sched-walt for:
 *
 *  - owns the per-task record (struct walt_task_struct of platform/walt.h,
 *    the layout tavrik reads) in each task's vendor data area, which it
 *    sets up for every task at load and for each new one at its fork
 *    (sched_process_fork: before the task's first wake-up, but after
 *    copy_process() made it visible, so a thread list read in between
 *    sees the copy of its parent's record that the kernel made);
 *  - keeps the load sums tavrik imports, in ns, counted from the
 *    scheduler's switches as the replay's model counts them: a task's is
 *    its se.sum_exec_runtime with each run's ends moved to the switches
 *    (the scheduler settles a run at its run queue's clock, read before the
 *    switch and, after a wake-up that preempts, much earlier), plus the
 *    current task's run so far; a CPU's is the time a task other than its
 *    idle task was current.  Neither goes back.  (The mainline flavour's
 *    stand-in, kernel/shim/walt.c, counts them the same way.)
 *  - exports cpus_for_pipeline (every possible CPU), num_sched_clusters (1)
 *    and the halted-CPU mask __cpu_halt_mask (empty).
 *
 * debugfs sched_walt/: "tasks", one line per task, "tid tgid pipeline_cpu
 * placement_flags is_fas_key_task yield_time uclamp_min_user_defined
 * uclamp_max_user_defined comm", where a test reads back what tavrik wrote
 * (the yield time is tavrik's second OEM word); "num_sched_clusters"
 * (1 to 8); "switch_sums" (1, the default: the sums follow the switches;
 * 0 takes the switch probe off, and the sums are se.sum_exec_runtime and
 * the busy cpustat).
 *
 * Like sched-walt it has no exit: tavrik imports its symbols, and its
 * probes stay for good.
 */
#include <linux/cpumask.h>
#include <linux/debugfs.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/percpu.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/sched/clock.h>
#include <linux/sched/signal.h>
#include <linux/seq_file.h>
#include <linux/seqlock.h>
#include <linux/tracepoint.h>

#include "platform/walt.h"
#include "../shim/walt_sums.h"

#ifndef CONFIG_ANDROID_VENDOR_HOOKS
#error "sched-walt keeps its records in the task's vendor data: a kernel with CONFIG_ANDROID_VENDOR_HOOKS"
#endif

static_assert(sizeof(((struct task_struct *)0)->android_vendor_data1) == PLAT_VENDOR_DATA_WORDS * sizeof(u64));

cpumask_t cpus_for_pipeline;
EXPORT_SYMBOL_GPL(cpus_for_pipeline);
int num_sched_clusters = 1;
EXPORT_SYMBOL_GPL(num_sched_clusters);
cpumask_t __cpu_halt_mask;
EXPORT_SYMBOL_GPL(__cpu_halt_mask);

static struct walt_task_struct *walt_task(struct task_struct *t)
{
	return (struct walt_task_struct *)t->android_vendor_data1;
}

/*
 * The stand-in's own words in sched-walt's part of the record: the task
 * sum is se.sum_exec_runtime plus adjust, never below given, the largest
 * sum given out.  adjust is written only by the switch probe of the CPU the
 * task runs on (interrupts off).
 */
struct walt_sums {
	s64 adjust;
	atomic64_t given;
};
static_assert(sizeof(struct walt_sums) <= sizeof(((struct walt_task_struct *)0)->walt_private0));

static struct walt_sums *task_sums(struct task_struct *t)
{
	return (struct walt_sums *)walt_task(t)->walt_private0;
}

/* As sched-walt starts a task: no pipeline CPU, no flags, sums from zero. */
static void walt_init_task(struct task_struct *t)
{
	struct walt_task_struct *wts = walt_task(t);

	memset(wts, 0, sizeof(*wts));
	wts->pipeline_cpu = -1;
}

u64 tavrik_get_walt_ravg_sum(struct task_struct *t)
{
	u64 sum = READ_ONCE(t->se.sum_exec_runtime);
	struct walt_sums *s = task_sums(t);

	if (t == current) {
		/*
		 * exec_start is the run queue's task clock when the sum was
		 * last settled: local_clock() on this kernel (no IRQ time
		 * accounting or steal time).  The caller runs with interrupts
		 * or preemption off, so the task stays current.
		 */
		s64 running = (s64)(local_clock() - READ_ONCE(t->se.exec_start));

		if (running > 0)
			sum += running;
	}
	return walt_never_back(&s->given, (s64)sum + READ_ONCE(s->adjust));
}
EXPORT_SYMBOL_GPL(tavrik_get_walt_ravg_sum);

/* Per CPU: its busy time (walt_sums.h). */
static DEFINE_PER_CPU(struct walt_cpu_busy, walt_cpu_busy);
/* The switch probe is in place (debugfs switch_sums); under walt_switch_lock. */
static bool walt_switch_sums;
static DEFINE_MUTEX(walt_switch_lock);

u64 tavrik_get_cpu_walt_ravg_sum(int cpu)
{
	if (cpu < 0 || cpu >= nr_cpu_ids || !cpu_possible(cpu))
		return 0;
	return walt_cpu_sum(per_cpu_ptr(&walt_cpu_busy, cpu), cpu, READ_ONCE(walt_switch_sums));
}
EXPORT_SYMBOL_GPL(tavrik_get_cpu_walt_ravg_sum);

/* ---- the scheduler's events --------------------------------------------- */

/* Moves the end (sign 1) or the start (sign -1) of t's run to `clock`, the switch. */
static void walt_rebase_run(struct task_struct *t, u64 clock, int sign)
{
	struct walt_sums *s = task_sums(t);
	s64 lag = (s64)(clock - READ_ONCE(t->se.exec_start));

	if (lag > 0)
		WRITE_ONCE(s->adjust, s->adjust + sign * lag);
}

/*
 * sched-walt reads its own clock at the switch, and so does the stand-in:
 * the end of prev's run and the start of next's move to it.  The clocks
 * are read right before the trace's own probe of the switch (registered
 * later) takes its stamp.
 */
static void walt_switched(void *unused, bool preempt, struct task_struct *prev, struct task_struct *next,
			  unsigned int prev_state)
{
	u64 clock = local_clock();

	if (!is_idle_task(prev))
		walt_rebase_run(prev, clock, 1);
	if (!is_idle_task(next))
		walt_rebase_run(next, clock, -1);
	if (is_idle_task(prev) || is_idle_task(next))
		walt_cpu_switch(this_cpu_ptr(&walt_cpu_busy), is_idle_task(next));
}

static void walt_forked(void *unused, struct task_struct *parent, struct task_struct *child)
{
	walt_init_task(child);
}

static struct tracepoint *tp_switch, *tp_fork;

static void walt_find_tracepoint(struct tracepoint *tp, void *unused)
{
	if (!strcmp(tp->name, "sched_switch"))
		tp_switch = tp;
	else if (!strcmp(tp->name, "sched_process_fork"))
		tp_fork = tp;
}

static int walt_set_switch_sums(bool on)
{
	int ret = 0, cpu;

	mutex_lock(&walt_switch_lock);
	if (on == walt_switch_sums)
		goto out;
	if (on) {
		/* Each CPU's sum resumes at its next switch into or out of idle. */
		for_each_possible_cpu(cpu)
			per_cpu_ptr(&walt_cpu_busy, cpu)->started = false;
		ret = tracepoint_probe_register(tp_switch, walt_switched, NULL);
		if (!ret)
			WRITE_ONCE(walt_switch_sums, true);
	} else {
		WRITE_ONCE(walt_switch_sums, false);
		ret = tracepoint_probe_unregister(tp_switch, walt_switched, NULL);
		/* No probe still runs on another CPU once this returns. */
		if (!ret)
			tracepoint_synchronize_unregister();
	}
out:
	mutex_unlock(&walt_switch_lock);
	return ret;
}

/* ---- debugfs ------------------------------------------------------------ */

static int walt_tasks_show(struct seq_file *m, void *unused)
{
	struct task_struct *g, *t;

	rcu_read_lock();
	for_each_process_thread(g, t) {
		const struct walt_task_struct *wts = walt_task(t);

		seq_printf(m, "%d %d %d %u %llu %llu %d %d %s\n", t->pid, t->tgid, READ_ONCE(wts->pipeline_cpu),
			   READ_ONCE(wts->placement_flags), READ_ONCE(wts->is_fas_key_task),
			   READ_ONCE(t->android_oem_data1[1]), READ_ONCE(t->uclamp_req[UCLAMP_MIN]).user_defined,
			   READ_ONCE(t->uclamp_req[UCLAMP_MAX]).user_defined, t->comm);
	}
	rcu_read_unlock();
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(walt_tasks);

static int walt_switch_sums_get(void *data, u64 *val)
{
	*val = READ_ONCE(walt_switch_sums);
	return 0;
}

static int walt_switch_sums_set(void *data, u64 val)
{
	if (val > 1)
		return -EINVAL;
	return walt_set_switch_sums(val);
}
DEFINE_DEBUGFS_ATTRIBUTE(walt_switch_sums_fops, walt_switch_sums_get, walt_switch_sums_set, "%llu\n");

static int __init walt_init(void)
{
	struct task_struct *g, *t;
	struct dentry *dir;
	int cpu, ret;

	for_each_kernel_tracepoint(walt_find_tracepoint, NULL);
	if (!tp_switch || !tp_fork) {
		pr_err("sched-walt: the sched_switch and sched_process_fork tracepoints are missing\n");
		return -ENOENT;
	}
	cpumask_copy(&cpus_for_pipeline, cpu_possible_mask);
	for_each_possible_cpu(cpu)
		seqcount_init(&per_cpu_ptr(&walt_cpu_busy, cpu)->seq);

	/* New tasks first, so that none is missed by the walk below. */
	ret = tracepoint_probe_register(tp_fork, walt_forked, NULL);
	if (ret)
		return ret;
	read_lock(&tasklist_lock);
	for_each_process_thread(g, t)
		walt_init_task(t);
	read_unlock(&tasklist_lock);
	ret = walt_set_switch_sums(true);
	if (ret)
		pr_err("sched-walt: sched_switch probe failed, returned %d; load sums come from the kernel's own counts\n",
		       ret);

	dir = debugfs_create_dir("sched_walt", NULL);
	debugfs_create_file("tasks", 0444, dir, NULL, &walt_tasks_fops);
	debugfs_create_file_unsafe("num_sched_clusters", 0644, dir, &num_sched_clusters, &walt_clusters_fops);
	debugfs_create_file_unsafe("switch_sums", 0644, dir, NULL, &walt_switch_sums_fops);
	return 0;
}
module_init(walt_init);

MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("sched-walt stand-in for tavrik's GKI lane: per-task records, load sums, pipeline CPUs");
