// SPDX-License-Identifier: GPL-2.0
/*
 * platform/'s locks on a Linux kernel: the reader-writer spinlock, the raw
 * spinlock and the mutex, each the kernel's own lock set up the kernel's
 * way, and the per-CPU rwlock built on the first.  It needs nothing else of
 * the shim (kernel and platform headers only), so that the debug lane's
 * negative control (kernel/negative/) builds the same code.
 */
#include <linux/atomic.h>
#include <linux/kernel.h>
#include <linux/lockdep.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>

#include "shim.h"

/*
 * The platform's lock objects hold the kernel's own locks: their storage is
 * sized from this kernel's types (offsets.c), whatever spinlock debugging
 * and lockdep add to them, and plat_*_init() sets them up the kernel's way,
 * with the lock class key of their platform class.
 */
static_assert(sizeof(rwlock_t) <= sizeof(((struct plat_rwlock *)0)->raw));
static_assert(sizeof(raw_spinlock_t) <= sizeof(((struct plat_raw_spinlock *)0)->raw));
static_assert(sizeof(struct mutex) <= sizeof(((struct plat_mutex *)0)->raw));
static_assert(__alignof__(rwlock_t) <= __alignof__(u64) && __alignof__(raw_spinlock_t) <= __alignof__(u64) &&
	      __alignof__(struct mutex) <= __alignof__(u64));

static inline rwlock_t *kernel_rwlock(struct plat_rwlock *l)
{
	return (rwlock_t *)l->raw;
}

static inline raw_spinlock_t *kernel_raw_spinlock(struct plat_raw_spinlock *l)
{
	return (raw_spinlock_t *)l->raw;
}

static inline struct mutex *kernel_mutex(struct plat_mutex *m)
{
	return (struct mutex *)m->raw;
}

/*
 * lockdep tells lock classes apart by the address of their key and never
 * writes to a static key (only dynamically allocated keys are registered).
 * A platform class object is static, one per class, and at least as large
 * as a key, so its own address is the key: every lock of one platform class
 * is one lockdep class, named after it, as the host ranks them.
 */
static_assert(sizeof(struct plat_lock_class) >= sizeof(struct lock_class_key));

static inline struct lock_class_key *class_key(const struct plat_lock_class *cls)
{
	return (struct lock_class_key *)cls;
}

void plat_rwlock_init(struct plat_rwlock *l, const struct plat_lock_class *cls)
{
	rwlock_t *lock = kernel_rwlock(l);

#ifdef CONFIG_DEBUG_SPINLOCK
	__rwlock_init(lock, cls->name, class_key(cls));
#else
	*lock = __RW_LOCK_UNLOCKED(lock);
	lockdep_init_map_wait(&lock->dep_map, cls->name, class_key(cls), 0, LD_WAIT_CONFIG);
#endif
	l->cls = cls;
}

void plat_raw_spin_lock_init(struct plat_raw_spinlock *l, const struct plat_lock_class *cls)
{
	raw_spinlock_t *lock = kernel_raw_spinlock(l);

#ifdef CONFIG_DEBUG_SPINLOCK
	__raw_spin_lock_init(lock, cls->name, class_key(cls), LD_WAIT_SPIN);
#else
	*lock = __RAW_SPIN_LOCK_UNLOCKED(lock);
	lockdep_init_map_wait(&lock->dep_map, cls->name, class_key(cls), 0, LD_WAIT_SPIN);
#endif
	l->cls = cls;
}

void plat_mutex_init(struct plat_mutex *m, const struct plat_lock_class *cls)
{
	__mutex_init(kernel_mutex(m), cls->name, class_key(cls));
	m->cls = cls;
}

/*
 * These run on every tracked wake-up.  On a kernel without lock checking
 * they are the kernel's own inline bodies (the ones its out-of-line
 * _raw_*_irqsave() functions wrap), which saves a call level; the C++
 * objects reach them through the inline plat_* bodies of hot.h, which take
 * the flags by value so that the caller's flags word stays in a register
 * (an address-taken local would cost it a stack guard).  The kernel exports
 * no out-of-line versions where it inlines its locks (arm64 here), hence
 * these.  Untraced, as the kernel's inline versions are, and flattened: the
 * compiler would otherwise keep helpers such as arm64's
 * arch_local_irq_save() out of line, a second call on every acquisition.
 *
 * With spinlock debugging or lockdep the inline bodies call the kernel's
 * checking functions, which it does not export: the exported lock functions
 * are used instead, and they do all the checking.
 */
#define TAVRIK_LOCK_FN notrace __attribute__((flatten))

#if defined(CONFIG_DEBUG_SPINLOCK) || defined(CONFIG_DEBUG_LOCK_ALLOC)
#define TAVRIK_CHECKED_LOCKS 1
#endif

#if defined(TAVRIK_CHECKED_LOCKS)
TAVRIK_LOCK_FN unsigned long tavrik_read_lock_irqsave(struct plat_rwlock *l)
{
	unsigned long flags;

	read_lock_irqsave(kernel_rwlock(l), flags);
	return flags;
}
#elif defined(CONFIG_QUEUED_RWLOCKS) && !defined(CONFIG_PREEMPT_RT)
/*
 * __raw_read_lock_irqsave() with queued_read_lock() spelled out (without
 * lock checking that is all it does).  The contended path is a call that
 * takes and gives back the flags, so that the uncontended path keeps them
 * in a scratch register and needs no stack frame (the kernel's inline
 * version keeps them in a callee-saved register across the slow-path call,
 * which costs every acquisition a frame).  Other rwlock implementations
 * take the kernel's inline body below.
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

#if defined(TAVRIK_CHECKED_LOCKS)
TAVRIK_LOCK_FN void tavrik_read_unlock_irqrestore(struct plat_rwlock *l, unsigned long flags)
{
	read_unlock_irqrestore(kernel_rwlock(l), flags);
}

TAVRIK_LOCK_FN unsigned long tavrik_raw_spin_lock_irqsave(struct plat_raw_spinlock *l)
{
	unsigned long flags;

	raw_spin_lock_irqsave(kernel_raw_spinlock(l), flags);
	return flags;
}

TAVRIK_LOCK_FN void tavrik_raw_spin_unlock_irqrestore(struct plat_raw_spinlock *l, unsigned long flags)
{
	raw_spin_unlock_irqrestore(kernel_raw_spinlock(l), flags);
}

void plat_write_lock_irqsave(struct plat_rwlock *l, unsigned long *flags)
{
	unsigned long f;

	write_lock_irqsave(kernel_rwlock(l), f);
	*flags = f;
}

void plat_write_unlock_irqrestore(struct plat_rwlock *l, unsigned long flags)
{
	write_unlock_irqrestore(kernel_rwlock(l), flags);
}

/*
 * Nested inside a lock taken with interrupts saved: the plain lock, which
 * also holds off preemption (already held off by the disabled interrupts).
 */
TAVRIK_LOCK_FN void plat_raw_spin_lock_irqsoff(struct plat_raw_spinlock *l)
{
	lockdep_assert_irqs_disabled();
	raw_spin_lock(kernel_raw_spinlock(l));
}

TAVRIK_LOCK_FN void plat_raw_spin_unlock_irqsoff(struct plat_raw_spinlock *l)
{
	lockdep_assert_irqs_disabled();
	raw_spin_unlock(kernel_raw_spinlock(l));
}
#else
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

void plat_write_lock_irqsave(struct plat_rwlock *l, unsigned long *flags)
{
	*flags = __raw_write_lock_irqsave(kernel_rwlock(l));
}

void plat_write_unlock_irqrestore(struct plat_rwlock *l, unsigned long flags)
{
	__raw_write_unlock_irqrestore(kernel_rwlock(l), flags);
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
	LOCK_CONTENDED(lock, do_raw_spin_trylock, do_raw_spin_lock);
}

TAVRIK_LOCK_FN void plat_raw_spin_unlock_irqsoff(struct plat_raw_spinlock *l)
{
	lockdep_assert_irqs_disabled();
	do_raw_spin_unlock(kernel_raw_spinlock(l));
}
#endif

void plat_read_lock_irqsave(struct plat_rwlock *l, unsigned long *flags)
{
	*flags = tavrik_read_lock_irqsave(l);
}

void plat_read_unlock_irqrestore(struct plat_rwlock *l, unsigned long flags)
{
	tavrik_read_unlock_irqrestore(l, flags);
}

void plat_raw_spin_lock_irqsave(struct plat_raw_spinlock *l, unsigned long *flags)
{
	*flags = tavrik_raw_spin_lock_irqsave(l);
}

void plat_raw_spin_unlock_irqrestore(struct plat_raw_spinlock *l, unsigned long flags)
{
	tavrik_raw_spin_unlock_irqrestore(l, flags);
}

void plat_mutex_lock(struct plat_mutex *m)
{
	mutex_lock(kernel_mutex(m));
}

void plat_mutex_unlock(struct plat_mutex *m)
{
	mutex_unlock(kernel_mutex(m));
}

/* ---- the per-CPU rwlock -------------------------------------------------- */

/*
 * The protocol is described in platform/locks.h.  The reader words are
 * plain u32 in the platform's records, used here as atomic_t (the same
 * int-sized word); the C++ objects' inline fast path (hot.h) updates them
 * with the compiler's atomics, which are the same instructions.  A writer
 * visits every CPU a reader can run on: ids below nr_cpu_ids, within the
 * records the platform counts (a CPU beyond them reads in the shared form).
 *
 * Lock checking.  The embedded rwlock is set up in the lock's class like
 * any platform rwlock, and writers and shared readers take it, so the
 * kernel's lock functions tell lockdep of them.  A CPU-local section, and
 * one nested in an interrupted reader, touch only their CPU's word: they
 * tell lockdep themselves, as a read acquisition of the embedded rwlock's
 * map (recursive in an interrupt, as the kernel's own read side is).  The
 * fast section is announced as an acquisition that may wait although it
 * only tries the word: its users fall back to plat_percpu_read_lock(),
 * which waits for a writer, so lockdep learns the order of that wait on
 * the common path, not only on a run where a writer happens to be there.
 * With lockdep the C++ objects' inline fast path calls the functions here
 * (hot.h); without it the annotations compile to nothing.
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

/* A read section that lockdep cannot see on the embedded rwlock itself. */
#define tavrik_percpu_acquire_read(l) rwlock_acquire_read(&kernel_rwlock(&(l)->rw)->dep_map, 0, 0, _RET_IP_)
#define tavrik_percpu_release(l) rwlock_release(&kernel_rwlock(&(l)->rw)->dep_map, _RET_IP_)

void plat_percpu_rwlock_init(struct plat_percpu_rwlock *l, const struct plat_lock_class *cls)
{
	unsigned int cpu;

	plat_rwlock_init(&l->rw, cls);
	for (cpu = 0; cpu < PLAT_NR_CPUS; cpu++)
		atomic_set_release(tavrik_reader_word(tavrik_reader_of(l, cpu)), 0);
}

unsigned int plat_this_cpu(void)
{
	unsigned int cpu = raw_smp_processor_id();

	return cpu < PLAT_NR_CPUS ? cpu : PLAT_NR_CPUS;
}

TAVRIK_LOCK_FN bool tavrik_percpu_read_trylock(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine)
{
	if (likely(atomic_fetch_add_acquire(1, tavrik_reader_word(mine)) == 0)) {
		tavrik_percpu_acquire_read(l);
		return true;
	}
	atomic_fetch_sub_release(1, tavrik_reader_word(mine));
	return false;
}

TAVRIK_LOCK_FN void tavrik_percpu_read_unlock_local(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine)
{
	tavrik_percpu_release(l);
	atomic_set_release(tavrik_reader_word(mine), 0);
}

bool plat_percpu_read_trylock(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine)
{
	return tavrik_percpu_read_trylock(l, mine);
}

void plat_percpu_read_unlock_local(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine)
{
	tavrik_percpu_read_unlock_local(l, mine);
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
			tavrik_percpu_acquire_read(l);
			r.mine = mine;
			return r;
		}
		if ((old & PLAT_PERCPU_COUNT) && !(old & PLAT_PERCPU_PASSED)) {
			tavrik_percpu_acquire_read(l);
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
	if (r.mine || r.nested) {
		tavrik_percpu_release(l);
		atomic_fetch_sub_release(1, tavrik_reader_word(r.mine ? r.mine : r.nested));
	} else {
		plat_read_unlock_irqrestore(&l->rw, r.flags);
	}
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
