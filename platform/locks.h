/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Locks: reader-writer spinlock, raw spinlock (both with interrupts saved,
 * or a raw spinlock nested inside a lock that already disabled them) and
 * the sleeping mutex.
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

PLAT_END_DECLS

#ifdef __cplusplus
namespace plat {

/* write_lock_irqsave() for a scope; unlock() releases early. */
class TA_SCOPED_CAP WriteLockIrqSave {
public:
	explicit WriteLockIrqSave(plat_rwlock &l) TA_ACQ(l) : l_(&l) { plat_write_lock_irqsave(l_, &flags_); }
	~WriteLockIrqSave() TA_REL() { if (held_) plat_write_unlock_irqrestore(l_, flags_); }
	void unlock() TA_REL() { plat_write_unlock_irqrestore(l_, flags_); held_ = false; }
	WriteLockIrqSave(const WriteLockIrqSave &) = delete;
	WriteLockIrqSave &operator=(const WriteLockIrqSave &) = delete;
private:
	plat_rwlock *l_;
	unsigned long flags_ = 0;
	bool held_ = true;
};

class TA_SCOPED_CAP ReadLockIrqSave {
public:
	explicit ReadLockIrqSave(plat_rwlock &l) TA_ACQ_SHARED(l) : l_(&l) { plat_read_lock_irqsave(l_, &flags_); }
	~ReadLockIrqSave() TA_REL() { if (held_) plat_read_unlock_irqrestore(l_, flags_); }
	void unlock() TA_REL() { plat_read_unlock_irqrestore(l_, flags_); held_ = false; }
	ReadLockIrqSave(const ReadLockIrqSave &) = delete;
	ReadLockIrqSave &operator=(const ReadLockIrqSave &) = delete;
private:
	plat_rwlock *l_;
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
