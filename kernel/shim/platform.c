// SPDX-License-Identifier: GPL-2.0
/*
 * platform/ on a mainline 6.1 kernel: user copies, time, logging, sorting,
 * memory, CPU masks, locks, RCU, tasks and scheduling attributes.
 *
 * Most functions are one kernel call; the comments say where this kernel
 * differs from the one the module was written for and what the shim does
 * about it.
 */
#include <linux/atomic.h>
#include <linux/bitmap.h>
#include <linux/cgroup.h>
#include <linux/cpumask.h>
#include <linux/jiffies.h>
#include <linux/kernel.h>
#include <linux/kernfs.h>
#include <linux/mutex.h>
#include <linux/pid.h>
#include <linux/printk.h>
#include <linux/rcupdate.h>
#include <linux/rwlock.h>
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
		if (rs->missed)
			printk(KERN_WARNING "%s: %d callbacks suppressed\n", func, rs->missed);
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
/* Mainline has no halted CPUs: an empty mask. */
static DECLARE_BITMAP(tavrik_no_halted_cpus, PLAT_NR_CPUS);
#endif

unsigned int plat_nr_cpu_ids(void)
{
	return min_t(unsigned int, nr_cpu_ids, PLAT_NR_CPUS);
}

const unsigned long *plat_cpu_online_bits(void)
{
	return cpumask_bits(cpu_online_mask);
}

const unsigned long *plat_cpu_halt_bits(void)
{
#ifdef TAVRIK_GKI
	return cpumask_bits(&__cpu_halt_mask);
#else
	return tavrik_no_halted_cpus;
#endif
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

/* ---- locks -------------------------------------------------------------- */

/*
 * The platform's locks are all-zero when unlocked.  The kernel's rwlock_t
 * and raw_spinlock_t are too, as long as neither spinlock debugging nor
 * lockdep adds fields with non-zero initial values; the mutex is not (its
 * wait list points at itself), so it is initialised on first use.
 */
#if defined(CONFIG_DEBUG_SPINLOCK) || defined(CONFIG_DEBUG_LOCK_ALLOC)
#error "zero-initialised platform locks need a kernel without spinlock debugging and lockdep"
#endif
static_assert(sizeof(rwlock_t) <= sizeof(((struct plat_rwlock *)0)->raw));
static_assert(sizeof(raw_spinlock_t) <= sizeof(((struct plat_raw_spinlock *)0)->raw));
/* The mutex, then one word of initialisation state. */
static_assert(sizeof(struct mutex) <= sizeof(((struct plat_mutex *)0)->raw) - sizeof(u64));

static inline rwlock_t *kernel_rwlock(struct plat_rwlock *l)
{
	return (rwlock_t *)l->raw;
}

static inline raw_spinlock_t *kernel_raw_spinlock(struct plat_raw_spinlock *l)
{
	return (raw_spinlock_t *)&l->raw;
}

/*
 * These run on every tracked wake-up: the kernel's own inline bodies (the
 * ones its out-of-line _raw_*_irqsave() functions wrap) save a call level.
 * The C++ objects reach them through the inline plat_* bodies of hot.h,
 * which take the flags by value so that the caller's flags word stays in a
 * register (an address-taken local would cost it a stack guard).  The
 * kernel exports no out-of-line versions where it inlines its locks (arm64
 * here), hence these.  Untraced, as the kernel's inline versions are, and
 * flattened: the compiler would otherwise keep helpers such as arm64's
 * arch_local_irq_save() out of line, a second call on every acquisition.
 */
#define TAVRIK_LOCK_FN notrace __attribute__((flatten))

#if defined(CONFIG_QUEUED_RWLOCKS) && !defined(CONFIG_PREEMPT_RT)
/*
 * __raw_read_lock_irqsave() with queued_read_lock() spelled out (spinlock
 * debugging and lockdep are refused above, so that is all it does).  The
 * contended path is a call that takes and gives back the flags, so that the
 * uncontended path keeps them in a scratch register and needs no stack
 * frame (the kernel's inline version keeps them in a callee-saved register
 * across the slow-path call, which costs every acquisition a frame).  Other
 * rwlock implementations take the kernel's inline body below.
 */
static noinline unsigned long tavrik_read_lock_contended(rwlock_t *lock, unsigned long flags)
{
	/* The slow path takes back the reader bias it finds, if needed. */
	queued_read_lock_slowpath(&lock->raw_lock);
	return flags;
}

TAVRIK_LOCK_FN unsigned long tavrik_read_lock_irqsave(struct plat_rwlock *l)
{
	rwlock_t *lock = kernel_rwlock(l);
	unsigned long flags;

	local_irq_save(flags);
	preempt_disable();
	rwlock_acquire_read(&lock->dep_map, 0, 0, _RET_IP_);
	if (likely(!(atomic_add_return_acquire(_QR_BIAS, &lock->raw_lock.cnts) & _QW_WMASK)))
		return flags;
	return tavrik_read_lock_contended(lock, flags);
}
#else
TAVRIK_LOCK_FN unsigned long tavrik_read_lock_irqsave(struct plat_rwlock *l)
{
	return __raw_read_lock_irqsave(kernel_rwlock(l));
}
#endif

TAVRIK_LOCK_FN void tavrik_read_unlock_irqrestore(struct plat_rwlock *l, unsigned long flags)
{
	__raw_read_unlock_irqrestore(kernel_rwlock(l), flags);
}

TAVRIK_LOCK_FN unsigned long tavrik_raw_spin_lock_irqsave(struct plat_raw_spinlock *l)
{
	return __raw_spin_lock_irqsave(kernel_raw_spinlock(l));
}

TAVRIK_LOCK_FN void tavrik_raw_spin_unlock_irqrestore(struct plat_raw_spinlock *l, unsigned long flags)
{
	__raw_spin_unlock_irqrestore(kernel_raw_spinlock(l), flags);
}

void plat_read_lock_irqsave(struct plat_rwlock *l, unsigned long *flags)
{
	*flags = tavrik_read_lock_irqsave(l);
}

void plat_read_unlock_irqrestore(struct plat_rwlock *l, unsigned long flags)
{
	tavrik_read_unlock_irqrestore(l, flags);
}

void plat_write_lock_irqsave(struct plat_rwlock *l, unsigned long *flags)
{
	*flags = __raw_write_lock_irqsave(kernel_rwlock(l));
}

void plat_write_unlock_irqrestore(struct plat_rwlock *l, unsigned long flags)
{
	__raw_write_unlock_irqrestore(kernel_rwlock(l), flags);
}

void plat_raw_spin_lock_init(struct plat_raw_spinlock *l, const struct plat_lock_class *cls)
{
	raw_spin_lock_init(kernel_raw_spinlock(l));
	l->cls = cls;
}

void plat_raw_spin_lock_irqsave(struct plat_raw_spinlock *l, unsigned long *flags)
{
	*flags = tavrik_raw_spin_lock_irqsave(l);
}

void plat_raw_spin_unlock_irqrestore(struct plat_raw_spinlock *l, unsigned long flags)
{
	tavrik_raw_spin_unlock_irqrestore(l, flags);
}

/*
 * Nested inside a lock taken with interrupts saved, so interrupts are
 * already off: the plain lock, without the flags round trip.  Called
 * directly by the C++ objects (nothing to pass by value), so untraced and
 * flattened as the functions above.
 */
TAVRIK_LOCK_FN void plat_raw_spin_lock_irqsoff(struct plat_raw_spinlock *l)
{
	raw_spinlock_t *lock = kernel_raw_spinlock(l);

	lockdep_assert_irqs_disabled();
	/*
	 * __raw_spin_lock() without its preempt_disable(): with interrupts
	 * off this CPU cannot be preempted anyway.
	 */
	spin_acquire(&lock->dep_map, 0, 0, _RET_IP_);
	LOCK_CONTENDED(lock, do_raw_spin_trylock, do_raw_spin_lock);
}

TAVRIK_LOCK_FN void plat_raw_spin_unlock_irqsoff(struct plat_raw_spinlock *l)
{
	raw_spinlock_t *lock = kernel_raw_spinlock(l);

	lockdep_assert_irqs_disabled();
	spin_release(&lock->dep_map, _RET_IP_);
	do_raw_spin_unlock(lock);
}

/* ---- the per-CPU rwlock -------------------------------------------------- */

/*
 * The protocol is described in platform/locks.h.  The reader words are
 * plain u32 in the platform's records, used here as atomic_t (the same
 * int-sized word); the C++ objects' inline fast path (hot.h) updates them
 * with the compiler's atomics, which are the same instructions.  A writer
 * visits every CPU a reader can run on: ids below nr_cpu_ids, within the
 * records the platform counts (a CPU beyond them reads in the shared form).
 */
static_assert(sizeof(atomic_t) == sizeof(((struct plat_percpu_reader *)0)->word));

static unsigned int tavrik_percpu_cpus(void)
{
	return min_t(unsigned int, nr_cpu_ids, PLAT_NR_CPUS);
}

static atomic_t *tavrik_reader_word(struct plat_percpu_reader *r)
{
	return (atomic_t *)&r->word;
}

static struct plat_percpu_reader *tavrik_reader_of(struct plat_percpu_rwlock *l, unsigned int cpu)
{
	return (struct plat_percpu_reader *)((char *)l->readers + (unsigned long)cpu * l->stride);
}

unsigned int plat_this_cpu(void)
{
	unsigned int cpu = raw_smp_processor_id();

	return cpu < PLAT_NR_CPUS ? cpu : PLAT_NR_CPUS;
}

bool plat_percpu_read_trylock(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine)
{
	if (likely(atomic_fetch_add_acquire(1, tavrik_reader_word(mine)) == 0))
		return true;
	atomic_fetch_sub_release(1, tavrik_reader_word(mine));
	return false;
}

void plat_percpu_read_unlock_local(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine)
{
	atomic_set_release(tavrik_reader_word(mine), 0);
}

/*
 * A section of either form.  Nested in an interrupted reader while the
 * writer (if any) still waits for this CPU: go ahead, shared.  Met a writer
 * otherwise: back out and wait for it on the rwlock.
 */
struct plat_percpu_read plat_percpu_read_lock(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine)
{
	struct plat_percpu_read r = { NULL, NULL, 0 };

	if (mine) {
		u32 old = (u32)atomic_fetch_add_acquire(1, tavrik_reader_word(mine));

		if (old == 0) {
			r.mine = mine;
			return r;
		}
		if ((old & PLAT_PERCPU_COUNT) && !(old & PLAT_PERCPU_PASSED)) {
			r.nested = mine;
			return r;
		}
		atomic_fetch_sub_release(1, tavrik_reader_word(mine));
	}
	plat_read_lock_irqsave(&l->rw, &r.flags);
	return r;
}

void plat_percpu_read_unlock(struct plat_percpu_rwlock *l, struct plat_percpu_read r)
{
	if (r.mine || r.nested)
		atomic_fetch_sub_release(1, tavrik_reader_word(r.mine ? r.mine : r.nested));
	else
		plat_read_unlock_irqrestore(&l->rw, r.flags);
}

void plat_percpu_read_lock_irqsave(struct plat_percpu_rwlock *l, unsigned long *flags)
{
	plat_read_lock_irqsave(&l->rw, flags);
}

void plat_percpu_read_unlock_irqrestore(struct plat_percpu_rwlock *l, unsigned long flags)
{
	plat_read_unlock_irqrestore(&l->rw, flags);
}

/*
 * Passes one CPU's reader for a writer: "passed" set while its count is 0,
 * "waiting" set meanwhile (again when a reader's closing store wiped it).
 */
static void tavrik_pass_reader(atomic_t *word)
{
	int v = 0; /* the usual word: no reader, no mark */

	for (;;) {
		if (!(v & PLAT_PERCPU_COUNT)) {
			if (atomic_try_cmpxchg_acquire(word, &v, (v & ~PLAT_PERCPU_WAITING) | PLAT_PERCPU_PASSED))
				return;
			continue;
		}
		if (!(v & PLAT_PERCPU_WAITING))
			atomic_or(PLAT_PERCPU_WAITING, word);
		cpu_relax();
		v = atomic_read(word);
	}
}

void plat_percpu_write_lock_irqsave(struct plat_percpu_rwlock *l, unsigned long *flags)
{
	unsigned int n = tavrik_percpu_cpus();
	unsigned int cpu;

	plat_write_lock_irqsave(&l->rw, flags);
	for (cpu = 0; cpu < n; cpu++)
		tavrik_pass_reader(tavrik_reader_word(tavrik_reader_of(l, cpu)));
	/* Only now: a reader of a CPU not yet passed may write what this folds into. */
	if (l->collect)
		for (cpu = 0; cpu < n; cpu++)
			l->collect(tavrik_reader_of(l, cpu));
}

/*
 * Only the writer sets or clears the marks (a reader only ever wipes
 * "waiting", with the store that ends its section), so a word found
 * without them needs no clearing.
 */
void plat_percpu_write_unlock_irqrestore(struct plat_percpu_rwlock *l, unsigned long flags)
{
	unsigned int n = tavrik_percpu_cpus();
	unsigned int cpu;

	for (cpu = 0; cpu < n; cpu++) {
		atomic_t *word = tavrik_reader_word(tavrik_reader_of(l, cpu));

		if (atomic_read(word) & (PLAT_PERCPU_WAITING | PLAT_PERCPU_PASSED))
			atomic_fetch_andnot_release(PLAT_PERCPU_WAITING | PLAT_PERCPU_PASSED, word);
	}
	plat_write_unlock_irqrestore(&l->rw, flags);
}

enum { MUTEX_UNINIT = 0, MUTEX_INITIALISING = 1, MUTEX_READY = 2 };

static struct mutex *kernel_mutex(struct plat_mutex *m)
{
	u64 *state = &m->raw[PLAT_ARRAY_SIZE(m->raw) - 1];

	if (likely(smp_load_acquire(state) == MUTEX_READY))
		return (struct mutex *)m->raw;
	if (cmpxchg(state, MUTEX_UNINIT, MUTEX_INITIALISING) == MUTEX_UNINIT) {
		mutex_init((struct mutex *)m->raw);
		smp_store_release(state, MUTEX_READY);
	} else {
		while (smp_load_acquire(state) != MUTEX_READY)
			cpu_relax();
	}
	return (struct mutex *)m->raw;
}

void plat_mutex_lock(struct plat_mutex *m)
{
	mutex_lock(kernel_mutex(m));
}

void plat_mutex_unlock(struct plat_mutex *m)
{
	mutex_unlock(kernel_mutex(m));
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
