// SPDX-License-Identifier: GPL-2.0
/*
 * The sched-walt stand-in: what the module imports from sched-walt, for a
 * kernel that has no sched-walt.
 *
 *  - Load sums, in ns, which only grow and grow while the task or CPU runs,
 *    as sched-walt's do (the host kernel's model of them, host/walt.cc,
 *    counts the same time from the switches the replay plays into it):
 *     - a task's "ravg sum" is its se.sum_exec_runtime with its runs
 *       re-based on the switches where the scheduler's clock may be stale
 *       (tavrik_switched), and for the task running on the calling CPU
 *       (the exit probe samples the exiting task itself) its run since the
 *       scheduler last settled the sum as well; a task running on another
 *       CPU counts up to its last settling (at most a tick behind), because
 *       its run queue is not the caller's to lock;
 *     - a CPU's is the time a task other than its idle task was current,
 *       from the switches into and out of the idle task, on the trace
 *       clock.  Not cpustat: without nohz_full the kernel samples that once
 *       a tick, 4 ms steps that would swamp a frame's load; nor the tick
 *       code's idle time, which counts the interrupts that end an idle
 *       stretch, and the way out of the idle loop, as busy (some 100 us a
 *       wake-up under emulation).  The sum starts at the CPU's first switch
 *       into or out of its idle task after the probe was put in place.
 *    Both come from a sched_switch probe, which debugfs tavrik/switch_sums
 *    takes off and puts back (1, the default, or 0); without it a task's
 *    sum is se.sum_exec_runtime alone (with the corrections made so far)
 *    and a CPU's the busy cpustat (user, nice, system, irq, softirq).
 *  - cpus_for_pipeline: every possible CPU.  num_sched_clusters: 1, unless
 *    set through debugfs (tavrik/num_sched_clusters).
 *  - Per-task storage: mainline tasks have no vendor data area, so each
 *    task gets a record (the 512-byte area, the two OEM words, the clamp
 *    marks, the sum's correction) from a preallocated table, on first use,
 *    given back when the kernel frees the task (a sched_process_free
 *    probe).  See below.
 *
 * The records are shown read-only in debugfs (tavrik/tasks), one line per
 * task that has one: "tid tgid pipeline_cpu placement_flags
 * is_fas_key_task yield_time comm".
 */
#include <linux/debugfs.h>
#include <linux/hash.h>
#include <linux/mutex.h>
#include <linux/percpu.h>
#include <linux/seq_file.h>
#include <linux/sched.h>
#include <linux/sched/clock.h>
#include <linux/sched/signal.h>
#include <linux/seqlock.h>
#include <linux/spinlock.h>
#include <linux/tracepoint.h>
#include <linux/uaccess.h>

#include "shim.h"
#include "walt_sums.h"

#ifndef TAVRIK_GKI /* the GKI flavour has the real sched-walt (gki.c) */

/*
 * The record table: open addressing on the task pointer, linear probing.
 *
 * Lookups run on scheduler paths (the yield event, with interrupts off)
 * and must neither sleep nor allocate, so the table is static.  A hit is
 * lock-free: the key is published with release order after the record was
 * zeroed.  A miss takes the table lock, looks again and claims a slot.  A
 * record is given back when the kernel frees its task (sched_process_free,
 * after the last RCU reader of the task is gone): the slot becomes a
 * tombstone, and tombstones in front of an empty slot become empty again.
 *
 * Full table: tasks that find no slot share one overflow record.  Their
 * WALT fields and yield words then mix (values meaningless, but memory
 * stays safe), and the count is shown in debugfs (tavrik/records).  A task
 * that is already exiting is never given a slot (its free may have passed):
 * it uses the overflow record too.  4096 slots hold every thread of a test
 * system many times over.
 */
#define TAVRIK_RECORD_BITS 12
#define TAVRIK_RECORD_SLOTS (1u << TAVRIK_RECORD_BITS)
#define TAVRIK_TOMBSTONE ((struct task_struct *)1)

struct tavrik_record {
	struct task_struct *task; /* null: empty; TAVRIK_TOMBSTONE: freed */
	/*
	 * The stand-in's task sum: se.sum_exec_runtime plus ravg_adjust, never
	 * below ravg_given, the largest sum given out.  Beside the key, so that
	 * the switch probe's lookup and update touch one cache line.
	 */
	s64 ravg_adjust;
	atomic64_t ravg_given;
	struct tavrik_task_ext ext;
};

static struct tavrik_record *tavrik_record_from(struct tavrik_task_ext *ext)
{
	return container_of(ext, struct tavrik_record, ext);
}

static struct tavrik_record tavrik_records[TAVRIK_RECORD_SLOTS];
static struct tavrik_task_ext tavrik_overflow_record;
static DEFINE_RAW_SPINLOCK(tavrik_records_lock);
static unsigned int tavrik_records_used;     /* under the lock; read without it as a hint */
/* Lookups served by the overflow record: the table was full, or the task exiting. */
static atomic_long_t tavrik_records_overflow;  /* table full (or records not yet enabled) */
static atomic_long_t tavrik_records_exiting;   /* the task already exiting */

static void tavrik_record_init(struct tavrik_task_ext *ext)
{
	struct walt_task_struct *wts = (struct walt_task_struct *)ext->vendor_data;

	memset(ext, 0, sizeof(*ext));
	/* As sched-walt starts a task: no pipeline CPU. */
	wts->pipeline_cpu = -1;
}

static struct tavrik_task_ext *tavrik_record_lookup(struct task_struct *t, struct tavrik_record **free_slot)
{
	unsigned int h = hash_ptr(t, TAVRIK_RECORD_BITS), i;

	if (free_slot)
		*free_slot = NULL;
	for (i = 0; i < TAVRIK_RECORD_SLOTS; i++) {
		struct tavrik_record *r = &tavrik_records[(h + i) & (TAVRIK_RECORD_SLOTS - 1)];
		struct task_struct *key = smp_load_acquire(&r->task);

		if (key == t)
			return &r->ext;
		if (free_slot && !*free_slot && (key == NULL || key == TAVRIK_TOMBSTONE))
			*free_slot = r;
		if (key == NULL)
			break;
	}
	return NULL;
}

/*
 * Records are handed out only once their release is guaranteed (the
 * sched_process_free probe is in place); without it a freed task's pointer
 * would stay in the table.
 */
static bool tavrik_records_enabled;

enum tavrik_no_record { TAVRIK_NOT_YET, TAVRIK_EXITING, TAVRIK_FULL };

/*
 * t's own record, made on first use; null when it cannot have one (why in
 * *why).  Prints nothing: the scheduler's switch probe calls it with the run
 * queue locked.
 */
static struct tavrik_task_ext *tavrik_record_of(struct task_struct *t, enum tavrik_no_record *why)
{
	struct tavrik_task_ext *ext = tavrik_record_lookup(t, NULL);
	struct tavrik_record *slot;
	unsigned long flags;

	if (likely(ext))
		return ext;
	*why = TAVRIK_NOT_YET;
	if (!READ_ONCE(tavrik_records_enabled))
		return NULL;
	*why = TAVRIK_EXITING;
	if ((READ_ONCE(t->flags) & PF_EXITING) || READ_ONCE(t->exit_state))
		return NULL;

	*why = TAVRIK_FULL;
	/* A full table is not searched again under the lock. */
	if (READ_ONCE(tavrik_records_used) >= TAVRIK_RECORD_SLOTS)
		return NULL;

	raw_spin_lock_irqsave(&tavrik_records_lock, flags);
	ext = tavrik_record_lookup(t, &slot);
	if (!ext && slot) {
		tavrik_record_init(&slot->ext);
		slot->ravg_adjust = 0;
		atomic64_set(&slot->ravg_given, 0);
		smp_store_release(&slot->task, t);
		tavrik_records_used++;
		ext = &slot->ext;
	}
	raw_spin_unlock_irqrestore(&tavrik_records_lock, flags);
	return ext;
}

struct tavrik_task_ext *tavrik_task_ext(struct task_struct *t)
{
	enum tavrik_no_record why;
	struct tavrik_task_ext *ext = tavrik_record_of(t, &why);

	if (likely(ext))
		return ext;
	if (why == TAVRIK_EXITING) {
		atomic_long_inc(&tavrik_records_exiting);
		return &tavrik_overflow_record;
	}
	if (why == TAVRIK_FULL)
		pr_warn_once("tavrik: task record table full (%u); further tasks share one record\n",
			     TAVRIK_RECORD_SLOTS);
	atomic_long_inc(&tavrik_records_overflow);
	return &tavrik_overflow_record;
}

/*
 * The kernel frees p (the sched_process_free probe): give its record back.
 * Runs for every task of the system; most have no record, which the
 * lock-free lookup tells (no record can appear for p now: p is long past
 * PF_EXITING).
 */
static void tavrik_task_freed(void *unused, struct task_struct *p)
{
	unsigned int h = hash_ptr(p, TAVRIK_RECORD_BITS), i, mask = TAVRIK_RECORD_SLOTS - 1;
	unsigned long flags;

	if (!tavrik_record_lookup(p, NULL))
		return;
	raw_spin_lock_irqsave(&tavrik_records_lock, flags);
	for (i = 0; i < TAVRIK_RECORD_SLOTS; i++) {
		unsigned int pos = (h + i) & mask;
		struct tavrik_record *r = &tavrik_records[pos];

		if (r->task == NULL)
			break;
		if (r->task != p)
			continue;
		WRITE_ONCE(r->task, TAVRIK_TOMBSTONE);
		tavrik_records_used--;
		/* No probe sequence runs through an empty slot: tombstones right in front of one can go. */
		while (tavrik_records[(pos + 1) & mask].task == NULL &&
		       tavrik_records[pos].task == TAVRIK_TOMBSTONE) {
			WRITE_ONCE(tavrik_records[pos].task, NULL);
			pos = (pos - 1) & mask;
		}
		break;
	}
	raw_spin_unlock_irqrestore(&tavrik_records_lock, flags);
}

/* ---- imports ------------------------------------------------------------ */

u64 tavrik_get_walt_ravg_sum(struct task_struct *t)
{
	u64 sum = READ_ONCE(t->se.sum_exec_runtime);
	struct tavrik_task_ext *ext;
	struct tavrik_record *r;
	s64 running;

	if (t == current) {
		/*
		 * exec_start is the run queue's task clock when the sum was
		 * last settled: sched_clock_cpu of this CPU, as local_clock()
		 * reads it, on the kernels this stand-in serves (no
		 * IRQ_TIME_ACCOUNTING or steal time, which would take their
		 * time out of the task clock).  The caller runs with interrupts
		 * or preemption off, so the task stays current.
		 */
		running = (s64)(local_clock() - READ_ONCE(t->se.exec_start));
		if (running > 0)
			sum += running;
	}
	ext = tavrik_record_lookup(t, NULL);
	if (!ext)
		return sum;
	/*
	 * The switches' corrections (tavrik_switched) may take back time
	 * the sum has given already, and another CPU's correction may be read
	 * with a sum of before or after it: the sum given out never goes back.
	 */
	r = tavrik_record_from(ext);
	return walt_never_back(&r->ravg_given, (s64)sum + READ_ONCE(r->ravg_adjust));
}

/* Per CPU: its busy time (walt_sums.h). */
static DEFINE_PER_CPU(struct walt_cpu_busy, tavrik_cpu_busy);
/* The switch probe is in place (debugfs tavrik/switch_sums). */
static bool tavrik_switch_sums;

/* The record that keeps t's correction, or null (see tavrik_record_of). */
static struct tavrik_record *tavrik_run_record(struct task_struct *t)
{
	enum tavrik_no_record why;
	struct tavrik_task_ext *ext = is_idle_task(t) ? NULL : tavrik_record_of(t, &why);

	return ext ? tavrik_record_from(ext) : NULL;
}

/*
 * Moves the end (sign 1) or the start (sign -1) of t's run from the run
 * queue's clock at which the scheduler settled it to `clock`, the switch.
 */
static void tavrik_rebase_run(struct tavrik_record *r, struct task_struct *t, u64 clock, int sign)
{
	s64 lag = (s64)(clock - READ_ONCE(t->se.exec_start));

	if (r && lag > 0)
		WRITE_ONCE(r->ravg_adjust, r->ravg_adjust + sign * lag);
}

/*
 * The scheduler settles a task's sum at its run queue's clock, last read
 * a little before the switch, or much earlier where a wake-up that
 * preempts told it to skip the next read: the interval from that wake-up
 * to the switch then goes to the next task (out of idle, the whole way
 * from the interrupt to the switch: some 100 us under emulation).
 * sched-walt reads its own clock at the switch, and so does the stand-in:
 * it moves the end of prev's run and the start of next's to the switch,
 * and keeps the difference in the tasks' records.  The clocks are read
 * last, right before the trace's own probe of the switch takes its stamp.
 * A probe of every switch costs some 60 instructions each, which the futex
 * benchmark must not count as the module's: it takes the probe off
 * (tavrik/switch_sums).
 */
static void tavrik_switched(void *unused, bool preempt, struct task_struct *prev, struct task_struct *next,
			    unsigned int prev_state)
{
	struct tavrik_record *p = tavrik_run_record(prev), *n = tavrik_run_record(next);
	u64 clock = local_clock();

	tavrik_rebase_run(p, prev, clock, 1);
	tavrik_rebase_run(n, next, clock, -1);
	if (is_idle_task(prev) || is_idle_task(next))
		walt_cpu_switch(this_cpu_ptr(&tavrik_cpu_busy), is_idle_task(next));
}

static struct tavrik_tracepoint tp_switch = { "sched_switch" };
static DEFINE_MUTEX(tavrik_switch_sums_lock);

/* The load sums follow the switches (on) or not: 0 or a negative errno. */
static int tavrik_walt_switch_sums(bool on)
{
	int ret = 0, cpu;

	mutex_lock(&tavrik_switch_sums_lock);
	if (on == READ_ONCE(tavrik_switch_sums))
		goto out;
	if (on) {
		/* Each CPU's sum resumes at its next switch into or out of idle. */
		for_each_possible_cpu(cpu)
			per_cpu_ptr(&tavrik_cpu_busy, cpu)->started = false;
		ret = tavrik_tracepoint_register(&tp_switch, (void *)tavrik_switched, NULL);
		if (!ret)
			WRITE_ONCE(tavrik_switch_sums, true);
	} else {
		WRITE_ONCE(tavrik_switch_sums, false);
		tavrik_tracepoint_unregister(&tp_switch);
		/* No probe still runs on another CPU once this returns. */
		tracepoint_synchronize_unregister();
	}
out:
	mutex_unlock(&tavrik_switch_sums_lock);
	return ret;
}

u64 tavrik_get_cpu_walt_ravg_sum(int cpu)
{
	if (cpu < 0 || cpu >= nr_cpu_ids || !cpu_possible(cpu))
		return 0;
	return walt_cpu_sum(per_cpu_ptr(&tavrik_cpu_busy, cpu), cpu, READ_ONCE(tavrik_switch_sums));
}

const unsigned long *plat_walt_cpus_for_pipeline(void)
{
	return cpumask_bits(cpu_possible_mask);
}

static int tavrik_num_sched_clusters = 1;

int plat_walt_num_sched_clusters(void)
{
	return READ_ONCE(tavrik_num_sched_clusters);
}

/* ---- debugfs ------------------------------------------------------------ */

/*
 * Holding the table lock keeps every listed task alive: its free has to
 * take the lock to give the record back before the task goes.
 */
static int tavrik_tasks_show(struct seq_file *m, void *unused)
{
	unsigned long flags;
	unsigned int i;

	raw_spin_lock_irqsave(&tavrik_records_lock, flags);
	for (i = 0; i < TAVRIK_RECORD_SLOTS; i++) {
		struct tavrik_record *r = &tavrik_records[i];
		const struct walt_task_struct *wts = (const struct walt_task_struct *)r->ext.vendor_data;

		if (r->task == NULL || r->task == TAVRIK_TOMBSTONE)
			continue;
		seq_printf(m, "%d %d %d %u %llu %llu %d %d %s\n", r->task->pid, r->task->tgid,
			   READ_ONCE(wts->pipeline_cpu), READ_ONCE(wts->placement_flags),
			   READ_ONCE(wts->is_fas_key_task), READ_ONCE(r->ext.oem_data[1]),
			   plat_task_uclamp_req_user_defined(r->task, PLAT_UCLAMP_MIN),
			   plat_task_uclamp_req_user_defined(r->task, PLAT_UCLAMP_MAX), r->task->comm);
	}
	raw_spin_unlock_irqrestore(&tavrik_records_lock, flags);
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(tavrik_tasks);

static int tavrik_records_show(struct seq_file *m, void *unused)
{
	seq_printf(m, "slots %u used %u overflow %ld exiting %ld\n", TAVRIK_RECORD_SLOTS,
		   READ_ONCE(tavrik_records_used), atomic_long_read(&tavrik_records_overflow),
		   atomic_long_read(&tavrik_records_exiting));
	return 0;
}
DEFINE_SHOW_ATTRIBUTE(tavrik_records);

static int tavrik_switch_sums_get(void *data, u64 *val)
{
	*val = READ_ONCE(tavrik_switch_sums);
	return 0;
}

static int tavrik_switch_sums_set(void *data, u64 val)
{
	if (val > 1)
		return -EINVAL;
	return tavrik_walt_switch_sums(val);
}
DEFINE_DEBUGFS_ATTRIBUTE(tavrik_switch_sums_fops, tavrik_switch_sums_get, tavrik_switch_sums_set, "%llu\n");

/* ---- set-up ------------------------------------------------------------- */

static struct tavrik_tracepoint tp_process_free = { "sched_process_free" };

static struct dentry *tavrik_debugfs_dir;

static int tavrik_debugfs_setup(void)
{
	struct dentry *dir = debugfs_create_dir("tavrik", NULL);

	if (IS_ERR(dir))
		return PTR_ERR(dir);
	tavrik_debugfs_dir = dir;
	debugfs_create_file("tasks", 0444, dir, NULL, &tavrik_tasks_fops);
	debugfs_create_file("records", 0444, dir, NULL, &tavrik_records_fops);
	debugfs_create_file_unsafe("num_sched_clusters", 0644, dir, &tavrik_num_sched_clusters, &walt_clusters_fops);
	debugfs_create_file_unsafe("switch_sums", 0644, dir, NULL, &tavrik_switch_sums_fops);
	return 0;
}

void tavrik_walt_setup(void)
{
	int ret, cpu;

	for_each_possible_cpu(cpu)
		seqcount_init(&per_cpu_ptr(&tavrik_cpu_busy, cpu)->seq);
	ret = tavrik_debugfs_setup();
	if (ret)
		pr_err("tavrik: sched-walt stand-in set-up failed, returned %d\n", ret);
	/* Without this the records could never be given back. */
	ret = tavrik_tracepoint_register(&tp_process_free, (void *)tavrik_task_freed, NULL);
	if (ret)
		pr_err("tavrik: sched_process_free probe failed, returned %d; every task shares one record\n", ret);
	else
		WRITE_ONCE(tavrik_records_enabled, true);
	ret = tavrik_walt_switch_sums(true);
	if (ret)
		pr_err("tavrik: sched_switch probe failed, returned %d; load sums come from the kernel's own counts\n", ret);
}

/*
 * The files first: tavrik/tasks reads the tasks of the records, which only
 * the free probe keeps alive, and tavrik/switch_sums puts the switch probe
 * back on.
 */
void tavrik_walt_stop(void)
{
	debugfs_remove_recursive(tavrik_debugfs_dir);
	tavrik_debugfs_dir = NULL;
	WRITE_ONCE(tavrik_switch_sums, false);
	tavrik_tracepoint_unregister(&tp_switch);
	tavrik_tracepoint_unregister(&tp_process_free);
}
#endif /* !TAVRIK_GKI */
