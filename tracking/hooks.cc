// SPDX-License-Identifier: GPL-2.0
//
// Birth, exit and wake-up tracking.
//
// These run inside the scheduler and the exit path, on any CPU, possibly
// with interrupts off: they never sleep or allocate, take g_rt_rwlock and
// entry locks with interrupts saved, and print only after unlocking.
//
// The gate.  The wake-up hook runs on every wake-up of the system, and the
// read side of a reader-writer spinlock writes the lock word, so taking it
// on every call makes every CPU's wake-ups fight over one cache line.  Each
// hook therefore first reads g_tracked_signal (read-mostly, written only
// under the write side) and returns when the event cannot change the table:
// no active table, or (wake-ups, births) a task outside the tracked process
// (for a wake-up also a woken task outside the waker's process, which the
// locked path refuses whatever the table holds).  Those are the very tests
// the locked path would make first, so the outcome of every event is
// unchanged; an event racing with INIT_RENDER_PID or
// DESTROY_RENDER_RT is seen on one side or the other, as with the lock.
// Every event that passes the gate is decided under the lock.  Births are
// gated the same way because a birth takes the write side: without the gate
// every task creation in the system would serialise on the lock.
#include "tracking/hooks.h"

#include "control/handlers.h"
#include "tracking/util.h"

namespace {

// The tracked process's signal structure, or null when nothing is tracked.
inline const void *tracking_gate()
{
	return READ_ONCE(g_tracked_signal);
}

} // namespace

void add_render_rthread(task_struct *p)
{
	if (!p || plat_oops_in_progress())
		return;
	const void *sig = tracking_gate();
	if (!sig || plat_task_signal(p) != sig)
		return;

	birth_result r = {0, 0};
	{
		plat::WriteLockIrqSave guard(g_rt_rwlock);
		if (!table_activeLocked() || !same_processLocked(p))
			return;
		r = insert_child_rthreadLocked(*g_ta_render_ptr, p);
	}
	if (r.reason)
		pr_warn_ratelimited("Error [%s %d] reason=%d index=%d\n", "add_render_rthread", 346, r.reason,
				    r.index);
}

void remove_render_rthread(task_struct *p)
{
	if (!p || plat_oops_in_progress())
		return;
	// Only "nothing tracked" is ruled out here: the render thread's exit is
	// recognised by its pid, whatever its process.
	if (!tracking_gate())
		return;

	bool not_found = false;
	{
		plat::WriteLockIrqSave guard(g_rt_rwlock);
		if (!table_activeLocked())
			return;
		render_related_thread &rt = *g_ta_render_ptr;
		if (p == rt.ta_grp_task || plat_task_pid(p) == rt.pid) {
			end_trackingLocked();
			not_found = true;
		} else if (!same_processLocked(p)) {
			return;
		} else {
			s32 i = bsearch_child_indexLocked(rt, plat_task_pid(p));
			if (i == RENDER_RT_MAX_NR) {
				not_found = true;
			} else {
				child_thread &e = rt.ta_child_threads[i];
				update_rthread_util(e, plat_ktime_get_ns() - rt.window_start);
				e.exited = true;
			}
		}
	}
	if (not_found)
		pr_warn_ratelimited("[%s %d] fail to find the task comm=%s pid=%d\n", "remove_render_rthread", 418,
				    plat_task_comm(p), plat_task_pid(p));
}

namespace {

// A thread of the process that is not in the table (refused at birth) woke
// a tracked thread: nothing is recorded, there is no index to record.  Out
// of line, so that the recording itself stays small.
[[gnu::cold, gnu::noinline]] void warn_untracked_waker()
{
	pr_warn_ratelimited("[%s %d] reason=%d\n", "add_waker_to_render_rthread", 486, 2);
}

// The locked part of recording that cur woke p.  The callers read the two
// tasks and their signal structures once, before the lock, and pass them
// down.  The tests are those of the table rules, in their order: active
// table, cur in the tracked process, p in cur's process, then the two
// searches.  True when cur is a thread of the process missing from the
// table (the caller warns after unlocking).
inline bool record_wakeupLocked(task_struct *p, const void *p_sig, task_struct *cur, const void *cur_sig)
	TA_REQ_SHARED(g_rt_rwlock)
{
	render_related_thread *rt = g_ta_render_ptr;

	if (!rt || !rt->ta_grp_task)
		return false;
	if (cur_sig != plat_task_signal(rt->ta_grp_task) || p_sig != cur_sig)
		return false;
	s32 w = bsearch_child_indexLocked(*rt, plat_task_pid(p));
	if (w == RENDER_RT_MAX_NR)
		return false;
	s32 k = bsearch_child_indexLocked(*rt, plat_task_pid(cur));
	if (k == RENDER_RT_MAX_NR)
		return true;
	child_thread &e = rt->ta_child_threads[w];
	// The locks of this path are taken by hand, with plain flags words,
	// where the rest of the module uses the scoped guards: once the lock
	// calls are inline, a flags word whose address never escapes stays in a
	// register, where a guard object is kept on the stack and cleared there
	// first (the kernel build zeroes every local).  Nothing between the two
	// calls can return early.
	unsigned long entry_flags;
	plat_raw_spin_lock_irqsave(&e.lock, &entry_flags);
	record_wakerLocked(e, k);
	plat_raw_spin_unlock_irqrestore(&e.lock, entry_flags);
	return false;
}

// Out of line: inlined, its frame would be paid by every gated wake-up,
// recorded or not.  The lock is taken by hand, as the entry lock above.
[[gnu::noinline]] void record_wakeup(task_struct *p, const void *p_sig, task_struct *cur, const void *cur_sig)
	TA_EXCL(g_rt_rwlock)
{
	unsigned long flags;
	plat_read_lock_irqsave(&g_rt_rwlock, &flags);
	const bool untracked_waker = record_wakeupLocked(p, p_sig, cur, cur_sig);
	plat_read_unlock_irqrestore(&g_rt_rwlock, flags);
	if (untracked_waker)
		warn_untracked_waker();
}

} // namespace

void record_render_wakeup(task_struct *p)
{
	if (!p || plat_oops_in_progress())
		return;
	task_struct *cur = plat_current();
	record_wakeup(p, plat_task_signal(p), cur, plat_task_signal(cur));
}

// The gate also rules out a woken task of another process than the
// waker's: the locked path would return on that test whatever the table
// holds, so only wake-ups that cannot be recorded skip the lock.
void add_waker_to_render_rthread(task_struct *p)
{
	if (!p || plat_oops_in_progress())
		return;
	const void *sig = tracking_gate();
	if (!sig)
		return;
	task_struct *cur = plat_current();
	const void *cur_sig = plat_task_signal(cur);
	if (cur_sig != sig)
		return;
	const void *p_sig = plat_task_signal(p);
	if (p_sig != cur_sig)
		return;
	record_wakeup(p, p_sig, cur, cur_sig);
}
