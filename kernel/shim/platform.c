// SPDX-License-Identifier: GPL-2.0
/*
 * platform/ on a mainline 6.1 kernel: user copies, time, logging, sorting,
 * memory, CPU masks, RCU, tasks and scheduling attributes (the locks are in
 * locks.c).
 *
 * Most functions are one kernel call; the comments say where this kernel
 * differs from the one the module was written for and what the shim does
 * about it.
 */
#include <linux/bitmap.h>
#include <linux/cgroup.h>
#include <linux/cpumask.h>
#include <linux/irq_work.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/kernfs.h>
#include <linux/pid.h>
#include <linux/printk.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/sched/signal.h>
#include <linux/sched/task.h>
#include <linux/sched/types.h>
#include <uapi/linux/sched/types.h>
#include <linux/slab.h>
#include <linux/sort.h>
#include <linux/spinlock.h>
#include <linux/timekeeping.h>
#include <linux/uaccess.h>

#include "shim.h"

/* ---- user copies, time, logging ---------------------------------------- */

unsigned long plat_copy_from_user(void *to, unsigned long user, unsigned long n)
{
	return copy_from_user(to, (const void __user *)user, n);
}

unsigned long plat_copy_to_user(unsigned long user, const void *from, unsigned long n)
{
	return copy_to_user((void __user *)user, from, n);
}

u64 plat_ktime_get_ns(void)
{
	return ktime_get_ns();
}

void plat_vprintk(int level, const char *fmt, va_list ap)
{
	struct va_format vaf;
	va_list copy;

	va_copy(copy, ap);
	vaf.fmt = fmt;
	vaf.va = &copy;
	/* printk takes the level from the start of the formatted text. */
	printk("%c%c%pV", KERN_SOH_ASCII, '0' + (level & 7), &vaf);
	va_end(copy);
}

void plat_printk(int level, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	plat_vprintk(level, fmt, ap);
	va_end(ap);
}

/*
 * printk_deferred(), which this kernel does not export to modules, done the
 * way the kernel does it: the line is formatted at once into one of a few
 * slots, and an irq_work prints it once interrupts are back on, outside
 * the caller's locks (the wake-up and new-task hooks hold the task's
 * pi_lock, which a console's wake-up may need).  The callers are
 * rate-limited, so the slots are rarely all taken; a line that finds none
 * is counted, and the count printed with the next lines.  The slot lock is
 * innermost: nothing is taken, and nothing is printed, under it.
 */
#define TAVRIK_DEFERRED_SLOTS 16
#define TAVRIK_DEFERRED_LEN 192

struct tavrik_deferred_line {
	int level;
	char text[TAVRIK_DEFERRED_LEN];
};

static DEFINE_RAW_SPINLOCK(tavrik_deferred_lock);
/* A ring of tavrik_deferred_nr lines from tavrik_deferred_head; under the lock. */
static struct tavrik_deferred_line tavrik_deferred[TAVRIK_DEFERRED_SLOTS];
static unsigned int tavrik_deferred_head, tavrik_deferred_nr, tavrik_deferred_dropped;

static void tavrik_deferred_print(struct irq_work *work);
static DEFINE_IRQ_WORK(tavrik_deferred_work, tavrik_deferred_print);

/* One line at a time (the work may run on two CPUs at once), oldest first. */
static void tavrik_deferred_print(struct irq_work *work)
{
	for (;;) {
		struct tavrik_deferred_line line;
		unsigned int dropped;
		unsigned long flags;

		raw_spin_lock_irqsave(&tavrik_deferred_lock, flags);
		dropped = tavrik_deferred_dropped;
		tavrik_deferred_dropped = 0;
		if (tavrik_deferred_nr) {
			line = tavrik_deferred[tavrik_deferred_head];
			tavrik_deferred_head = (tavrik_deferred_head + 1) % TAVRIK_DEFERRED_SLOTS;
			tavrik_deferred_nr--;
		} else {
			line.level = -1;
		}
		raw_spin_unlock_irqrestore(&tavrik_deferred_lock, flags);

		if (dropped)
			printk(KERN_WARNING "tavrik: %u deferred log lines dropped\n", dropped);
		if (line.level < 0)
			return;
		printk("%c%c%s", KERN_SOH_ASCII, '0' + (line.level & 7), line.text);
	}
}

void plat_printk_deferred(int level, const char *fmt, ...)
{
	unsigned long flags;
	va_list ap;

	raw_spin_lock_irqsave(&tavrik_deferred_lock, flags);
	if (tavrik_deferred_nr == TAVRIK_DEFERRED_SLOTS) {
		tavrik_deferred_dropped++;
	} else {
		struct tavrik_deferred_line *line =
			&tavrik_deferred[(tavrik_deferred_head + tavrik_deferred_nr) % TAVRIK_DEFERRED_SLOTS];

		line->level = level;
		va_start(ap, fmt);
		vscnprintf(line->text, sizeof(line->text), fmt, ap);
		va_end(ap);
		tavrik_deferred_nr++;
	}
	raw_spin_unlock_irqrestore(&tavrik_deferred_lock, flags);
	irq_work_queue(&tavrik_deferred_work);
}

#ifndef TAVRIK_GKI
void tavrik_printk_deferred_sync(void)
{
	irq_work_sync(&tavrik_deferred_work);
}
#endif

/*
 * The kernel's ___ratelimit() on the platform's own state record (its
 * layout is not the kernel's ratelimit_state).  The lock word is a trylock,
 * as in the kernel: a caller that finds it taken is simply not printed.
 */
int plat_ratelimit(struct plat_ratelimit_state *rs, const char *func)
{
	unsigned long interval = msecs_to_jiffies(rs->interval_ms);
	int ret;

	if (!rs->interval_ms)
		return 1;
	if (cmpxchg_acquire(&rs->lock, 0, 1) != 0)
		return 0;
	if (!rs->begin)
		rs->begin = jiffies;
	if (time_is_before_jiffies(rs->begin + interval)) {
		/* Deferred, as the kernel's own ___ratelimit() prints it. */
		if (rs->missed)
			plat_printk_deferred(PLAT_LOGLEVEL_WARNING, "%s: %d callbacks suppressed\n", func, rs->missed);
		rs->begin = jiffies;
		rs->printed = 0;
		rs->missed = 0;
	}
	if (rs->burst && rs->burst > rs->printed) {
		rs->printed++;
		ret = 1;
	} else {
		rs->missed++;
		ret = 0;
	}
	smp_store_release(&rs->lock, 0);
	return ret;
}

void plat_sort(void *base, size_t num, size_t size,
	       int (*cmp)(const void *, const void *),
	       void (*swap)(void *, void *, int))
{
	sort(base, num, size, cmp, swap);
}

void *plat_kmalloc(size_t size, unsigned int gfp)
{
	return kmalloc(size, gfp == PLAT_GFP_ATOMIC ? GFP_ATOMIC : GFP_KERNEL);
}

void plat_kfree(const void *p)
{
	kfree(p);
}

int plat_oops_in_progress(void)
{
	return READ_ONCE(oops_in_progress);
}

/* ---- CPU masks ---------------------------------------------------------- */

#ifndef TAVRIK_GKI
/* Mainline has no halted CPUs: an empty mask (sched-walt's, gki.c). */
static DECLARE_BITMAP(tavrik_no_halted_cpus, PLAT_NR_CPUS);

const unsigned long *plat_cpu_halt_bits(void)
{
	return tavrik_no_halted_cpus;
}
#endif

unsigned int plat_nr_cpu_ids(void)
{
	return min_t(unsigned int, nr_cpu_ids, PLAT_NR_CPUS);
}

const unsigned long *plat_cpu_online_bits(void)
{
	return cpumask_bits(cpu_online_mask);
}

void plat_bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	bitmap_and(dst, a, b, nbits);
}

void plat_bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits)
{
	bitmap_andnot(dst, a, b, nbits);
}

unsigned long plat_find_first_bit(const unsigned long *addr, unsigned long size)
{
	return find_first_bit(addr, size);
}

void plat_clear_bit(unsigned int nr, unsigned long *addr)
{
	clear_bit(nr, addr);
}

bool plat_test_bit(unsigned int nr, const unsigned long *addr)
{
	return test_bit(nr, addr);
}

/* ---- RCU and the task list ---------------------------------------------- */

struct plat_rcu_domain plat_rcu;
struct plat_tasklist_domain plat_tasklist_lock;

void plat_rcu_read_lock(void)
{
	rcu_read_lock();
}

void plat_rcu_read_unlock(void)
{
	rcu_read_unlock();
}

/*
 * tasklist_lock is not exported to modules by this kernel.  Its only user,
 * the whole-system name search, walks the process and thread lists inside
 * an RCU read-side section, which is enough for those lists to be walked
 * safely (they are RCU lists); what the lock would add is a walk that no
 * fork or exit can overtake, and a search that stops at the first match
 * does not depend on that.  The GKI flavour takes the real lock.
 */
#ifdef TAVRIK_GKI
void plat_tasklist_read_lock(void)
{
	read_lock(&tasklist_lock);
}

void plat_tasklist_read_unlock(void)
{
	read_unlock(&tasklist_lock);
}
#else
void plat_tasklist_read_lock(void)
{
	rcu_read_lock();
}

void plat_tasklist_read_unlock(void)
{
	rcu_read_unlock();
}
#endif

/* ---- tasks -------------------------------------------------------------- */

pid_t plat_task_pid(const struct task_struct *t)
{
	return t->pid;
}

pid_t plat_task_tgid(const struct task_struct *t)
{
	return t->tgid;
}

const char *plat_task_comm(const struct task_struct *t)
{
	return t->comm;
}

struct task_struct *plat_task_group_leader(const struct task_struct *t)
{
	return READ_ONCE(t->group_leader);
}

const void *plat_task_signal(const struct task_struct *t)
{
	return READ_ONCE(t->signal);
}

unsigned int plat_task_flags(const struct task_struct *t)
{
	return READ_ONCE(t->flags);
}

struct task_struct *plat_current(void)
{
	return current;
}

/* find_task_by_vpid() itself is not exported; this is its body. */
struct task_struct *plat_find_task_by_vpid(pid_t nr)
{
	return pid_task(find_vpid(nr), PIDTYPE_PID);
}

struct task_struct *plat_next_thread(const struct task_struct *t)
{
	return next_thread(t);
}

struct task_struct *plat_init_task(void)
{
	return &init_task;
}

struct task_struct *plat_next_task(const struct task_struct *p)
{
	return next_task(p);
}

void plat_get_task_struct(struct task_struct *t)
{
	get_task_struct(t);
}

void plat_put_task_struct(struct task_struct *t)
{
	put_task_struct(t);
}

int plat_task_policy(const struct task_struct *t)
{
	return READ_ONCE(t->policy);
}

unsigned int plat_task_rt_priority(const struct task_struct *t)
{
	return READ_ONCE(t->rt_priority);
}

#if defined(TAVRIK_GKI) && !defined(CONFIG_UCLAMP_TASK)
#error "the GKI flavour needs a kernel with utilisation clamping (its user_defined marks are the task's own)"
#endif

#ifdef CONFIG_UCLAMP_TASK
unsigned int plat_task_uclamp_req_value(const struct task_struct *t, int clamp_id)
{
	return READ_ONCE(t->uclamp_req[clamp_id]).value;
}

bool plat_task_uclamp_req_user_defined(const struct task_struct *t, int clamp_id)
{
	return READ_ONCE(t->uclamp_req[clamp_id]).user_defined;
}

/*
 * The request is a word of bit fields that the scheduler rewrites under the
 * run-queue lock.  Only the user_defined bit changes here, by a
 * compare-and-exchange loop on the whole word, so a concurrent update of
 * the other fields is never lost (and never half seen).
 */
void plat_task_uclamp_req_assign_user_defined(struct task_struct *t, int clamp_id, bool user_defined)
{
	static_assert(sizeof(struct uclamp_se) == sizeof(u32));
	u32 *word = (u32 *)&t->uclamp_req[clamp_id];
	struct uclamp_se mask_se = { .user_defined = 1 };
	u32 mask, old, new;

	memcpy(&mask, &mask_se, sizeof(mask));
	old = READ_ONCE(*word);
	do {
		new = user_defined ? (old | mask) : (old & ~mask);
	} while (!try_cmpxchg(word, &old, new));
}
#else
/*
 * This kernel has no utilisation clamping: the requests read as the
 * defaults (no minimum, full maximum) and the user_defined marks are kept
 * in the task's stand-in record.  sched_setattr_nocheck() refuses clamp
 * requests here, which the module treats as any refusal.
 */
unsigned int plat_task_uclamp_req_value(const struct task_struct *t, int clamp_id)
{
	return clamp_id == PLAT_UCLAMP_MAX ? PLAT_SCHED_CAPACITY_SCALE : 0;
}

bool plat_task_uclamp_req_user_defined(const struct task_struct *t, int clamp_id)
{
	return test_bit(clamp_id, &tavrik_task_ext((struct task_struct *)t)->uclamp_user_defined);
}

void plat_task_uclamp_req_assign_user_defined(struct task_struct *t, int clamp_id, bool user_defined)
{
	unsigned long *bits = &tavrik_task_ext(t)->uclamp_user_defined;

	if (user_defined)
		set_bit(clamp_id, bits);
	else
		clear_bit(clamp_id, bits);
}
#endif

u64 plat_task_sum_exec_runtime(const struct task_struct *t)
{
	return READ_ONCE(t->se.sum_exec_runtime);
}

u64 plat_task_run_delay(const struct task_struct *t)
{
#ifdef CONFIG_SCHED_INFO
	return READ_ONCE(t->sched_info.run_delay);
#else
	return 0;
#endif
}

unsigned long plat_task_pcount(const struct task_struct *t)
{
#ifdef CONFIG_SCHED_INFO
	return READ_ONCE(t->sched_info.pcount);
#else
	return 0;
#endif
}

u64 plat_task_iowait_sum(const struct task_struct *t)
{
#ifdef CONFIG_SCHEDSTATS
	return READ_ONCE(t->stats.iowait_sum);
#else
	return 0;
#endif
}

unsigned long plat_task_util_avg(const struct task_struct *t)
{
	return READ_ONCE(t->se.avg.util_avg);
}

u64 plat_task_util_last_update_time(const struct task_struct *t)
{
	return READ_ONCE(t->se.avg.last_update_time);
}

struct cgroup_subsys_state *plat_task_cpu_css(struct task_struct *t)
{
#ifdef CONFIG_CGROUP_SCHED
	return task_css(t, cpu_cgrp_id);
#else
	return NULL;
#endif
}

int plat_css_id(const struct cgroup_subsys_state *css)
{
	return css->id;
}

/*
 * The cgroup's directory name.  kernfs keeps it as a plain string that a
 * rename replaces; cgroups are renamed only by an explicit rename(2) of
 * their directory, which the module's one reader (the "game" test) does
 * not race with in practice.
 */
const char *plat_css_cgroup_name(const struct cgroup_subsys_state *css)
{
	struct cgroup *cgrp = READ_ONCE(css->cgroup);

	if (!cgrp || !cgrp->kn)
		return NULL;
	return cgrp->kn->name;
}

#ifdef TAVRIK_GKI
/* The task's own vendor area (sched-walt's record) and the OEM words after it. */
u64 *plat_task_vendor_data(struct task_struct *t)
{
	return t->android_vendor_data1;
}

u64 *plat_task_oem_data(struct task_struct *t)
{
	return t->android_oem_data1;
}
#else
u64 *plat_task_vendor_data(struct task_struct *t)
{
	return tavrik_task_ext(t)->vendor_data;
}

u64 *plat_task_oem_data(struct task_struct *t)
{
	return tavrik_task_ext(t)->oem_data;
}
#endif

/* ---- scheduling attributes ---------------------------------------------- */

int plat_sched_setattr_nocheck(struct task_struct *t, const struct plat_sched_attr *a)
{
	struct sched_attr attr = {
		.size = sizeof(attr),
		.sched_policy = a->sched_policy,
		.sched_flags = a->sched_flags,
		.sched_nice = a->sched_nice,
		.sched_priority = a->sched_priority,
		.sched_runtime = a->sched_runtime,
		.sched_deadline = a->sched_deadline,
		.sched_period = a->sched_period,
		.sched_util_min = a->sched_util_min,
		.sched_util_max = a->sched_util_max,
	};

	static_assert(sizeof(struct sched_attr) == PLAT_SCHED_ATTR_SIZE);
	return sched_setattr_nocheck(t, &attr);
}
