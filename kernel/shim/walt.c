// SPDX-License-Identifier: GPL-2.0
/*
 * The sched-walt stand-in: what the module imports from sched-walt, for a
 * kernel that has no sched-walt.
 *
 *  - Load sums: a task's "ravg sum" is its se.sum_exec_runtime (ns on CPU);
 *    a CPU's is the busy part of its cpustat (user, nice, system, irq,
 *    softirq), in ns.  Both only grow, as sched-walt's do.
 *  - cpus_for_pipeline: every possible CPU.  num_sched_clusters: 1, unless
 *    set through debugfs (tavrik/num_sched_clusters).
 *  - Per-task storage: mainline tasks have no vendor data area, so each
 *    task gets a record (the 512-byte area, the two OEM words, the clamp
 *    marks) from a preallocated table, on first use.  See below.
 *
 * The records are shown read-only in debugfs (tavrik/tasks), one line per
 * task that has one: "tid tgid pipeline_cpu placement_flags
 * is_fas_key_task yield_time comm".
 */
#include <linux/debugfs.h>
#include <linux/hash.h>
#include <linux/kernel_stat.h>
#include <linux/seq_file.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>

#include "shim.h"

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
	struct tavrik_task_ext ext;
};

static struct tavrik_record tavrik_records[TAVRIK_RECORD_SLOTS];
static struct tavrik_task_ext tavrik_overflow_record;
static DEFINE_RAW_SPINLOCK(tavrik_records_lock);
static unsigned int tavrik_records_used;     /* under the lock */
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

void tavrik_walt_enable_records(void)
{
	WRITE_ONCE(tavrik_records_enabled, true);
}

struct tavrik_task_ext *tavrik_task_ext(struct task_struct *t)
{
	struct tavrik_task_ext *ext = tavrik_record_lookup(t, NULL);
	struct tavrik_record *slot;
	unsigned long flags;

	if (likely(ext))
		return ext;
	if (!READ_ONCE(tavrik_records_enabled))
		goto overflow;
	if ((READ_ONCE(t->flags) & PF_EXITING) || READ_ONCE(t->exit_state)) {
		atomic_long_inc(&tavrik_records_exiting);
		return &tavrik_overflow_record;
	}

	raw_spin_lock_irqsave(&tavrik_records_lock, flags);
	ext = tavrik_record_lookup(t, &slot);
	if (!ext && slot) {
		tavrik_record_init(&slot->ext);
		smp_store_release(&slot->task, t);
		tavrik_records_used++;
		ext = &slot->ext;
	}
	raw_spin_unlock_irqrestore(&tavrik_records_lock, flags);
	if (ext)
		return ext;
	pr_warn_once("tavrik: task record table full (%u); further tasks share one record\n",
		     TAVRIK_RECORD_SLOTS);
overflow:
	atomic_long_inc(&tavrik_records_overflow);
	return &tavrik_overflow_record;
}

/*
 * The kernel frees p: give its record back.  Runs for every task of the
 * system; most have no record, which the lock-free lookup tells (no record
 * can appear for p now: p is long past PF_EXITING).
 */
void tavrik_walt_release(struct task_struct *p)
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
	return READ_ONCE(t->se.sum_exec_runtime);
}

u64 tavrik_get_cpu_walt_ravg_sum(int cpu)
{
	const u64 *cs;

	if (cpu < 0 || cpu >= nr_cpu_ids || !cpu_possible(cpu))
		return 0;
	cs = kcpustat_cpu(cpu).cpustat;
	return READ_ONCE(cs[CPUTIME_USER]) + READ_ONCE(cs[CPUTIME_NICE]) + READ_ONCE(cs[CPUTIME_SYSTEM]) +
	       READ_ONCE(cs[CPUTIME_IRQ]) + READ_ONCE(cs[CPUTIME_SOFTIRQ]);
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

static int tavrik_clusters_get(void *data, u64 *val)
{
	*val = READ_ONCE(tavrik_num_sched_clusters);
	return 0;
}

static int tavrik_clusters_set(void *data, u64 val)
{
	if (val < 1 || val > 8)
		return -EINVAL;
	WRITE_ONCE(tavrik_num_sched_clusters, (int)val);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(tavrik_clusters_fops, tavrik_clusters_get, tavrik_clusters_set, "%llu\n");

int tavrik_walt_setup(void)
{
	struct dentry *dir = debugfs_create_dir("tavrik", NULL);

	if (IS_ERR(dir))
		return PTR_ERR(dir);
	debugfs_create_file("tasks", 0444, dir, NULL, &tavrik_tasks_fops);
	debugfs_create_file("records", 0444, dir, NULL, &tavrik_records_fops);
	debugfs_create_file_unsafe("num_sched_clusters", 0644, dir, NULL, &tavrik_clusters_fops);
	return 0;
}
#endif /* !TAVRIK_GKI */
