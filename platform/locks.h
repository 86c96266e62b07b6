/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Locks: reader-writer spinlock, raw spinlock (both with interrupts saved,
 * or a raw spinlock nested inside a lock that already disabled them) and
 * the sleeping mutex.
 *
 * Every lock object is all-zero when unlocked, so module-wide locks are
 * constinit and need no initialisation call.  Each lock names its lock
 * class; classes carry a rank, and a lock may only be taken while every lock
 * already held has a lower rank.  The host implementation checks that on
 * every acquisition and aborts on an inversion (the kernel's lockdep does the
 * same on a debug kernel).
 *
 * Context rules: spinlocks never sleep and may be taken with interrupts off;
 * plat_mutex_lock() may sleep and must not be called in atomic context.
 */
#ifndef TAVRIK_PLATFORM_LOCKS_H
#define TAVRIK_PLATFORM_LOCKS_H

#include "platform/types.h"

struct plat_lock_class {
	const char *name;
	/* Locks are taken in increasing rank.  Two locks of one class never nest. */
	int rank;
};

struct TA_CAP("rwlock") plat_rwlock {
	u32 raw[4];
	const struct plat_lock_class *cls;
};

struct TA_CAP("spinlock") plat_raw_spinlock {
	u32 raw;
	u32 pad;
	const struct plat_lock_class *cls;
};

struct TA_CAP("mutex") plat_mutex {
	u64 raw[6];
	const struct plat_lock_class *cls;
};

#define PLAT_RWLOCK_INIT(cls_ptr) { { 0, 0, 0, 0 }, (cls_ptr) }
#define PLAT_RAW_SPINLOCK_INIT(cls_ptr) { 0, 0, (cls_ptr) }
#define PLAT_MUTEX_INIT(cls_ptr) { { 0, 0, 0, 0, 0, 0 }, (cls_ptr) }

PLAT_BEGIN_DECLS

void plat_read_lock_irqsave(struct plat_rwlock *l, unsigned long *flags) TA_ACQ_SHARED(l);
void plat_read_unlock_irqrestore(struct plat_rwlock *l, unsigned long flags) TA_REL_SHARED(l);
void plat_write_lock_irqsave(struct plat_rwlock *l, unsigned long *flags) TA_ACQ(l);
void plat_write_unlock_irqrestore(struct plat_rwlock *l, unsigned long flags) TA_REL(l);

/* Re-initialise a raw spinlock to unlocked (its class is set too). */
void plat_raw_spin_lock_init(struct plat_raw_spinlock *l, const struct plat_lock_class *cls);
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
