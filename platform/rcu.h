/* SPDX-License-Identifier: GPL-2.0 */
/*
 * RCU read-side sections and the task-list lock.
 *
 * Both are modelled as capabilities so that clang checks that lookups and
 * list walks happen inside them.  A read-side section must not sleep; the
 * host implementation aborts when it does.
 */
#ifndef TAVRIK_PLATFORM_RCU_H
#define TAVRIK_PLATFORM_RCU_H

#include "platform/types.h"

struct TA_CAP("rcu") plat_rcu_domain {
	int unused;
};
struct TA_CAP("rwlock") plat_tasklist_domain {
	int unused;
};

PLAT_BEGIN_DECLS

/* The one RCU domain and the kernel's tasklist_lock, as capabilities. */
extern struct plat_rcu_domain plat_rcu;
extern struct plat_tasklist_domain plat_tasklist_lock;

void plat_rcu_read_lock(void) TA_ACQ_SHARED(plat_rcu);
void plat_rcu_read_unlock(void) TA_REL_SHARED(plat_rcu);

/* read_lock(&tasklist_lock): the process and thread lists cannot change. */
void plat_tasklist_read_lock(void) TA_ACQ_SHARED(plat_tasklist_lock);
void plat_tasklist_read_unlock(void) TA_REL_SHARED(plat_tasklist_lock);

PLAT_END_DECLS

#ifdef __cplusplus
namespace plat {

/* Scoped RCU read-side section. */
class TA_SCOPED_CAP RcuReadLock {
public:
	RcuReadLock() TA_ACQ_SHARED(plat_rcu) { plat_rcu_read_lock(); }
	~RcuReadLock() TA_REL() { if (held_) plat_rcu_read_unlock(); }
	/* Leave the section before the end of the scope. */
	void unlock() TA_REL() { plat_rcu_read_unlock(); held_ = false; }
	RcuReadLock(const RcuReadLock &) = delete;
	RcuReadLock &operator=(const RcuReadLock &) = delete;
private:
	bool held_ = true;
};

class TA_SCOPED_CAP TasklistReadLock {
public:
	TasklistReadLock() TA_ACQ_SHARED(plat_tasklist_lock) { plat_tasklist_read_lock(); }
	~TasklistReadLock() TA_REL() { plat_tasklist_read_unlock(); }
	TasklistReadLock(const TasklistReadLock &) = delete;
	TasklistReadLock &operator=(const TasklistReadLock &) = delete;
};

} // namespace plat
#endif

#endif /* TAVRIK_PLATFORM_RCU_H */
