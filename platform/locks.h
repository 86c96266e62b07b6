/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Locks: reader-writer spinlock, raw spinlock (both with interrupts saved,
 * or a raw spinlock nested inside a lock that already disabled them), the
 * sleeping mutex, and a reader-writer lock whose readers write only memory
 * of their own CPU (the per-CPU rwlock, below).
 *
 * Each lock names its lock class; classes carry a rank, and a lock may only
 * be taken while every lock already held has a lower rank.  The host
 * implementation checks that on every acquisition and aborts on an
 * inversion; in a kernel with lockdep the class is the lock's lockdep class
 * (its key is the class object's address), so lockdep learns and checks the
 * same order.
 *
 * Set-up.  A lock is defined with its class (PLAT_*_INIT, constinit) and
 * set up once with plat_*_init() before anything can take it: the module's
 * start-up does so for every module-wide lock before it registers anything.
 * An implementation may need that call (a kernel with spinlock debugging or
 * lockdep fills in a lock's checking state there); on one that does not,
 * the all-zero lock of PLAT_*_INIT is already unlocked.  The storage is
 * that of the implementation's own lock: the kernel build takes its size
 * from the kernel's headers (kernel/shim/offsets.c).
 *
 * Context rules: spinlocks never sleep and may be taken with interrupts off;
 * plat_mutex_lock() may sleep and must not be called in atomic context.
 * The per-CPU rwlock's fast read side needs a caller that cannot be
 * preempted (interrupts may be on); its other forms are taken with
 * interrupts saved.  But as for any rwlock, a lock that some reader takes
 * under a lock an interrupt may take (a task's pi_lock, for one) must be
 * read with interrupts off everywhere: an interrupt spinning on that lock
 * on the CPU of a reader with interrupts on could wait for the lock's
 * holder, a reader on another CPU waiting for a writer, which waits for the
 * interrupted reader.  (lockdep reports this as an irq lock inversion.)
 */
#ifndef TAVRIK_PLATFORM_LOCKS_H
#define TAVRIK_PLATFORM_LOCKS_H

#include "platform/types.h"

#if defined(TAVRIK_KERNEL) || defined(__KERNEL__)
#include "tavrik_offsets.h"
#define PLAT_RWLOCK_WORDS TAVRIK_RWLOCK_WORDS
#define PLAT_RAW_SPINLOCK_WORDS TAVRIK_RAW_SPINLOCK_WORDS
#define PLAT_MUTEX_WORDS TAVRIK_MUTEX_WORDS
#else
#define PLAT_RWLOCK_WORDS 2
#define PLAT_RAW_SPINLOCK_WORDS 1
#define PLAT_MUTEX_WORDS 6
#endif

struct plat_lock_class {
	const char *name;
	/* Locks are taken in increasing rank.  Two locks of one class never nest. */
	int rank;
};

struct TA_CAP("rwlock") plat_rwlock {
	u64 raw[PLAT_RWLOCK_WORDS];
	const struct plat_lock_class *cls;
};

struct TA_CAP("spinlock") plat_raw_spinlock {
	u64 raw[PLAT_RAW_SPINLOCK_WORDS];
	const struct plat_lock_class *cls;
};

struct TA_CAP("mutex") plat_mutex {
	u64 raw[PLAT_MUTEX_WORDS];
	const struct plat_lock_class *cls;
};

#define PLAT_RWLOCK_INIT(cls_ptr) { {}, (cls_ptr) }
#define PLAT_RAW_SPINLOCK_INIT(cls_ptr) { {}, (cls_ptr) }
#define PLAT_MUTEX_INIT(cls_ptr) { {}, (cls_ptr) }

/*
 * The per-CPU rwlock.
 *
 * The read side of an rwlock writes the lock word, so readers on every CPU
 * take turns owning its cache line.  This lock's fast read side writes only
 * a word of the reader's own CPU: its user keeps one plat_percpu_reader per
 * CPU in per-CPU records of its own (PLAT_NR_CPUS of them, `stride` bytes
 * apart, each on cache lines no other CPU writes while there is no writer),
 * and a fast reader may write the rest of its CPU's record too: that is
 * where readers keep what they would otherwise write to shared memory.
 *
 * A reader's word holds the number of read sections of its CPU in progress
 * (an interrupt may nest one in another) and a writer's progress on that
 * CPU.  The fast reader adds one to it atomically and finds nothing else
 * in the value it added to: no writer, no interrupted reader.  It ends its
 * section by storing 0, which is the whole word but for a "waiting" mark a
 * writer may have added meanwhile.  A writer takes the embedded rwlock for
 * writing (which excludes other writers) and then, CPU by CPU, marks the
 * word "passed" with a compare-and-swap that only succeeds while the count
 * is 0; while the count is not, it marks the word "waiting" (again when a
 * reader's store has wiped it) and waits.  From then on that CPU's readers
 * see "passed".  So a fast reader has either counted itself before the
 * writer passed its CPU, and the writer waits for it, or it sees the mark.
 * A reader that meets a writer backs out and takes the embedded rwlock for
 * reading instead, which waits for the writer.  Once every CPU is passed
 * the writer calls `collect` on each CPU's reader, still holding the lock,
 * for the user to fold what its readers left in that CPU's record into
 * shared data: every writer does, whoever it is, before it looks at that
 * data.
 *
 * An interrupt may run a reader on a CPU whose interrupted reader is still
 * counted.  It must not wait for a writer that waits for that count, so a
 * nested reader that finds its CPU merely "waiting" goes ahead (the count
 * underneath it holds the writer off), and only one that finds "passed"
 * backs out and waits.  A nested reader never gets its CPU's record: the
 * interrupted reader may be in the middle of writing it.
 *
 * A read section is therefore either CPU-local (`mine` is this CPU's
 * reader: the caller may also write its CPU's record) or shared (`mine` is
 * null: the caller reads shared data and writes it only atomically or under
 * a lock of its own, as under any rwlock's read side).  Writers exclude
 * both.  Readers and writers take the lock with the rank of the embedded
 * rwlock's class, and the lock checking sees every read section, of either
 * form, as a read acquisition of that class (the fast one too, although it
 * touches no shared word): a CPU-local section can make a writer wait as
 * surely as a shared one, so the order of the lock against every other is
 * checked on every path.  The set-up (plat_percpu_rwlock_init) gives the
 * embedded rwlock its class.
 */
struct plat_percpu_reader {
	u32 word; /* the platform's: count and writer progress, as above */
};
/* The reader word, for the platform's implementations. */
#define PLAT_PERCPU_COUNT 0xffffu     /* read sections of the CPU in progress */
#define PLAT_PERCPU_WAITING 0x10000u  /* a writer waits for the count to drop to 0 */
#define PLAT_PERCPU_PASSED 0x20000u   /* a writer holds the lock, this CPU drained */

struct TA_CAP("rwlock") plat_percpu_rwlock {
	struct plat_rwlock rw;
	struct plat_percpu_reader *readers; /* CPU 0's reader; CPU i's is i * stride bytes further */
	unsigned long stride;
	/* Called by every writer for each CPU's reader, once every CPU is passed. */
	void (*collect)(struct plat_percpu_reader *r);
};

#define PLAT_PERCPU_RWLOCK_INIT(cls_ptr, readers, stride, collect) \
	{ PLAT_RWLOCK_INIT(cls_ptr), (readers), (stride), (collect) }

/*
 * One read section: `mine` is this CPU's reader when the section is
 * CPU-local, null when it is shared.  The rest is the platform's, for the
 * unlock.
 */
struct plat_percpu_read {
	struct plat_percpu_reader *mine;
	struct plat_percpu_reader *nested; /* shared, nested in an interrupted reader: the count to drop */
	unsigned long flags;               /* shared, through the rwlock: its saved flags */
};

PLAT_BEGIN_DECLS

void plat_read_lock_irqsave(struct plat_rwlock *l, unsigned long *flags) TA_ACQ_SHARED(l);
void plat_read_unlock_irqrestore(struct plat_rwlock *l, unsigned long flags) TA_REL_SHARED(l);
void plat_write_lock_irqsave(struct plat_rwlock *l, unsigned long *flags) TA_ACQ(l);
void plat_write_unlock_irqrestore(struct plat_rwlock *l, unsigned long flags) TA_REL(l);

/*
 * Set a lock up, unlocked, in class cls (never null).  Process or atomic
 * context; never while the lock is held.  A raw spinlock may be set up
 * again (a table entry reused), the others once.
 */
void plat_rwlock_init(struct plat_rwlock *l, const struct plat_lock_class *cls);
void plat_raw_spin_lock_init(struct plat_raw_spinlock *l, const struct plat_lock_class *cls);
void plat_mutex_init(struct plat_mutex *m, const struct plat_lock_class *cls);
/*
 * A per-CPU rwlock: its embedded rwlock in class cls, and every CPU's
 * reader word free (the records' other fields are the user's).  Once.
 */
void plat_percpu_rwlock_init(struct plat_percpu_rwlock *l, const struct plat_lock_class *cls);

void plat_raw_spin_lock_irqsave(struct plat_raw_spinlock *l, unsigned long *flags) TA_ACQ(l);
void plat_raw_spin_unlock_irqrestore(struct plat_raw_spinlock *l, unsigned long flags) TA_REL(l);
/*
 * The same lock taken and released while interrupts are already disabled,
 * by a lock the caller holds that was taken with interrupts saved: saving
 * and restoring them again would change nothing.  Interrupts must stay
 * disabled from before the lock to after the unlock; the host aborts when
 * they are not.
 */
void plat_raw_spin_lock_irqsoff(struct plat_raw_spinlock *l) TA_ACQ(l);
void plat_raw_spin_unlock_irqsoff(struct plat_raw_spinlock *l) TA_REL(l);

/* May sleep. */
void plat_mutex_lock(struct plat_mutex *m) TA_ACQ(m);
void plat_mutex_unlock(struct plat_mutex *m) TA_REL(m);

/*
 * The CPU the caller runs on, while it cannot be preempted: below
 * PLAT_NR_CPUS, or PLAT_NR_CPUS for a CPU beyond that many (which then has
 * no per-CPU record).
 */
unsigned int plat_this_cpu(void);

/*
 * The read side of a per-CPU rwlock, with preemption disabled.  `mine` is
 * the reader of the calling CPU (the one at plat_this_cpu() in the lock's
 * readers), or null when that CPU has none (the section is then shared).
 *
 * plat_percpu_read_trylock() takes a CPU-local section when it can be had
 * at once (no writer, no interrupted reader on this CPU; `mine` non-null)
 * and otherwise returns false holding nothing; plat_percpu_read_unlock_local()
 * ends it.  plat_percpu_read_lock() takes a section of either form, waiting
 * for a writer if it must; plat_percpu_read_unlock() ends that.
 */
bool plat_percpu_read_trylock(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine)
	TA_TRY_ACQ_SHARED(true, l);
void plat_percpu_read_unlock_local(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine) TA_REL_SHARED(l);
struct plat_percpu_read plat_percpu_read_lock(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine)
	TA_ACQ_SHARED(l);
void plat_percpu_read_unlock(struct plat_percpu_rwlock *l, struct plat_percpu_read r) TA_REL_SHARED(l);
/* A shared read section in any context that may spin, with interrupts saved. */
void plat_percpu_read_lock_irqsave(struct plat_percpu_rwlock *l, unsigned long *flags) TA_ACQ_SHARED(l);
void plat_percpu_read_unlock_irqrestore(struct plat_percpu_rwlock *l, unsigned long flags) TA_REL_SHARED(l);
void plat_percpu_write_lock_irqsave(struct plat_percpu_rwlock *l, unsigned long *flags) TA_ACQ(l);
void plat_percpu_write_unlock_irqrestore(struct plat_percpu_rwlock *l, unsigned long flags) TA_REL(l);

PLAT_END_DECLS

#ifdef __cplusplus
namespace plat {

/*
 * write_lock_irqsave() for a scope, of an rwlock or a per-CPU rwlock;
 * unlock() releases early.
 */
class TA_SCOPED_CAP WriteLockIrqSave {
public:
	explicit WriteLockIrqSave(plat_rwlock &l) TA_ACQ(l) : l_(&l) { plat_write_lock_irqsave(l_, &flags_); }
	explicit WriteLockIrqSave(plat_percpu_rwlock &l) TA_ACQ(l) : p_(&l) { plat_percpu_write_lock_irqsave(p_, &flags_); }
	~WriteLockIrqSave() TA_REL() { if (held_) release(); }
	void unlock() TA_REL() { release(); held_ = false; }
	WriteLockIrqSave(const WriteLockIrqSave &) = delete;
	WriteLockIrqSave &operator=(const WriteLockIrqSave &) = delete;
private:
	// Releases whichever lock the guard holds (the analysis follows the
	// guard itself, not its two members).
	void release() TA_NO_ANALYSIS
	{
		if (p_)
			plat_percpu_write_unlock_irqrestore(p_, flags_);
		else
			plat_write_unlock_irqrestore(l_, flags_);
	}
	plat_rwlock *l_ = nullptr;
	plat_percpu_rwlock *p_ = nullptr;
	unsigned long flags_ = 0;
	bool held_ = true;
};

/* The read side, likewise; of a per-CPU rwlock, its shared form. */
class TA_SCOPED_CAP ReadLockIrqSave {
public:
	explicit ReadLockIrqSave(plat_rwlock &l) TA_ACQ_SHARED(l) : l_(&l) { plat_read_lock_irqsave(l_, &flags_); }
	explicit ReadLockIrqSave(plat_percpu_rwlock &l) TA_ACQ_SHARED(l) : p_(&l)
	{
		plat_percpu_read_lock_irqsave(p_, &flags_);
	}
	~ReadLockIrqSave() TA_REL() { if (held_) release(); }
	void unlock() TA_REL() { release(); held_ = false; }
	ReadLockIrqSave(const ReadLockIrqSave &) = delete;
	ReadLockIrqSave &operator=(const ReadLockIrqSave &) = delete;
private:
	void release() TA_NO_ANALYSIS
	{
		if (p_)
			plat_percpu_read_unlock_irqrestore(p_, flags_);
		else
			plat_read_unlock_irqrestore(l_, flags_);
	}
	plat_rwlock *l_ = nullptr;
	plat_percpu_rwlock *p_ = nullptr;
	unsigned long flags_ = 0;
	bool held_ = true;
};

class TA_SCOPED_CAP RawSpinLockIrqSave {
public:
	explicit RawSpinLockIrqSave(plat_raw_spinlock &l) TA_ACQ(l) : l_(&l) { plat_raw_spin_lock_irqsave(l_, &flags_); }
	~RawSpinLockIrqSave() TA_REL() { if (held_) plat_raw_spin_unlock_irqrestore(l_, flags_); }
	void unlock() TA_REL() { plat_raw_spin_unlock_irqrestore(l_, flags_); held_ = false; }
	RawSpinLockIrqSave(const RawSpinLockIrqSave &) = delete;
	RawSpinLockIrqSave &operator=(const RawSpinLockIrqSave &) = delete;
private:
	plat_raw_spinlock *l_;
	unsigned long flags_ = 0;
	bool held_ = true;
};

class TA_SCOPED_CAP MutexLock {
public:
	explicit MutexLock(plat_mutex &m) TA_ACQ(m) : m_(&m) { plat_mutex_lock(m_); }
	~MutexLock() TA_REL() { if (held_) plat_mutex_unlock(m_); }
	void unlock() TA_REL() { plat_mutex_unlock(m_); held_ = false; }
	MutexLock(const MutexLock &) = delete;
	MutexLock &operator=(const MutexLock &) = delete;
private:
	plat_mutex *m_;
	bool held_ = true;
};

} // namespace plat
#endif

#endif /* TAVRIK_PLATFORM_LOCKS_H */
