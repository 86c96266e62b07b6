// SPDX-License-Identifier: GPL-2.0
//
// Birth, exit and wake-up tracking.
//
// These run inside the scheduler and the exit path, on any CPU, possibly
// with interrupts off: they never sleep or allocate, take the write side of
// g_rt_rwlock and entry locks with interrupts saved, take the read side in
// its per-CPU form with interrupts off (the wake-up hook of a task woken by
// itself, which may have them on, in its shared form, which saves them),
// and print only after unlocking.
//
// The gate.  The wake-up hook runs on every wake-up of the system.  Each
// hook first reads g_tracked_signal (read-mostly, written only under the
// write side) and returns when the event cannot change the table:
// no active table, or (wake-ups, births) a task outside the tracked process
// (for a wake-up also a woken task outside the waker's process, which the
// locked path refuses whatever the table holds).  Those are the very tests
// the locked path would make first, so the outcome of every event is
// unchanged; an event racing with INIT_RENDER_PID or
// DESTROY_RENDER_RT is seen on one side or the other, as with the lock.
// Every event that passes the gate is decided under the lock.  Births are
// gated the same way because a birth takes the write side: without the gate
// every task creation in the system would serialise on the lock.
//
// The recording.  A game's threads wake each other thousands of times a
// frame on every CPU, mostly the same pairs over and over.  So a recording
// takes the read side in its per-CPU form, which writes a word of its own
// CPU only, and looks its pair up in its CPU's record (thread_table.h,
// above rt_cpu): found there, the wake-up is one count in that record, and
// the recording reads only what no CPU writes (the gate word, the two tasks)
// and writes only its own CPU's cache line.  Otherwise it searches the table
// and looks the waker up among the stored wakers, as the table rules say,
// and keeps the pair for the next time.
#include "tracking/hooks.h"

#include "tracking/util.h"

void add_render_rthread(task_struct *p)
{
	if (!p || plat_oops_in_progress())
		return;
	const void *sig = tracking_gate();
	if (!sig || plat_task_signal(p) != sig)
		return;

	birth_result r = {birth_reason::inserted, 0};
	{
		plat::WriteLockIrqSave guard(g_rt_rwlock);
		if (!table_activeLocked() || !same_processLocked(p))
			return;
		r = insert_child_rthreadLocked(*g_ta_render_ptr, p);
	}
	if (r.reason != birth_reason::inserted)
		pr_warn_ratelimited_deferred("Error [%s %d] reason=%d index=%d\n", "add_render_rthread", 346,
					     (int)r.reason, r.index);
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
	pr_warn_ratelimited_deferred("[%s %d] reason=%d\n", "add_waker_to_render_rthread", 486, 2);
}

// A waker not among those stored in entry e (which held n of them): its
// index from the search, and, while e has room, stored under e's lock.
// True when the waker is not in the table (nothing is recorded, the caller
// warns after unlocking).  Out of line: it runs about once per waker and
// frame.
//
// The entry lock is taken with interrupts saved, as the platform's read
// sections allow them on (this module's recordings have them off, see
// record_wakeup), and a recording in an interrupt may want the same entry
// lock; the save costs only this rare path.  The calls are made
// by hand, where the rest of the module uses scoped guards, because a guard
// object lives on the stack (and the kernel build clears every local
// first); nothing between the two calls can return early.
[[gnu::noinline]] bool store_new_waker(render_related_thread &rt, child_thread &e, s32 n, pid_t waker)
	TA_REQ_SHARED(g_rt_rwlock)
{
	const s32 k = bsearch_child_indexLocked(rt, waker);
	if (k == RENDER_RT_MAX_NR)
		return true;
	if (n < RENDER_RT_MAX_WAKERS) {
		unsigned long flags;
		plat_raw_spin_lock_irqsave(&e.lock, &flags);
		record_wakerLocked(e, k);
		plat_raw_spin_unlock_irqrestore(&e.lock, flags);
	}
	return false;
}

// A CPU-local recording that went the full way keeps its pair in its CPU's
// record, with this wake-up as the pair's count (see rt_cpu in
// thread_table.h); the pair it replaces gives its count to its entry.
void keep_pairLocked(rt_cpu &c, render_related_thread &rt, s32 index, pid_t woken, pid_t waker)
	TA_REQ_SHARED(g_rt_rwlock)
{
	rt_wake_pair &old = c.pair[pair_slot(woken, waker)];

	if (old.woken && old.count)
		count_wakeupsLocked(rt.ta_child_threads[old.index % RENDER_RT_MAX_NR], old.count);
	old = {woken, waker, 1, (u32)index};
}

// The full recording, under either form of the read side, that the thread
// `waker` woke the thread `woken`, both of the process whose signal
// structure is sig (the callers have checked that).  The active-table and
// tracked-process tests come first, then the woken thread's search and the
// waker's lookup (the lookup among the stored wakers is explained in
// thread_table.h, above stored_waker_countLocked).  The wake-up is counted
// in the pair kept in the CPU's record when the section is CPU-local (mine
// is this CPU's reader), in the entry otherwise.  True when the waker is a
// thread of the process missing from the table (the caller warns after
// unlocking).
//
// The first test reads g_tracked_signal where the table rules read the
// group leader's signal structure: under the read side the two are the
// same test, because the gate is written only under the write side, as the
// table changes, and holds the leader's signal structure exactly while
// tracking is active.  While it is set the active table is g_ta_render
// itself (the only table there is, with at least one entry), which the code
// then addresses directly.
bool record_wakeupLocked(plat_percpu_reader *mine, pid_t woken, pid_t waker, const void *sig)
	TA_REQ_SHARED(g_rt_rwlock)
{
	if (READ_ONCE(g_tracked_signal) != sig)
		return false;
	// One register for the table: left to itself the compiler forms the
	// address of its header and of its entries each from the symbol.
	render_related_thread *rtp = &g_ta_render;
	OPTIMIZER_HIDE_VAR(rtp);
	render_related_thread &rt = *rtp;
	child_thread *e = bsearch_child_entryLocked(rt, woken);
	if (e->pid != woken)
		return false;
	const s32 n = stored_waker_countLocked(*e);
	if (!waker_storedLocked(rt, *e, n, waker) && store_new_waker(rt, *e, n, waker))
		return true;
	if (mine)
		keep_pairLocked(cpu_of(mine), rt, (s32)(e - rt.ta_child_threads), woken, waker);
	else
		count_wakeupsLocked(*e, 1);
	return false;
}

} // namespace

// Untraced, as is the hook that calls them (android_rvh_try_to_wake_up):
// they run on every wake-up inside the tracked process whose pair is not
// kept.
PLAT_NOTRACE void record_wakeup_locally(plat_percpu_reader *mine, pid_t woken, pid_t waker, const void *sig)
{
	const bool untracked_waker = record_wakeupLocked(mine, woken, waker, sig);
	plat_percpu_read_unlock_local(&g_rt_rwlock, mine);
	if (untracked_waker)
		warn_untracked_waker();
}

PLAT_NOTRACE void record_wakeup_shared(plat_percpu_reader *mine, pid_t woken, pid_t waker, const void *sig)
{
	const plat_percpu_read r = plat_percpu_read_lock(&g_rt_rwlock, mine);
	const bool untracked_waker = record_wakeupLocked(r.mine, woken, waker, sig);
	plat_percpu_read_unlock(&g_rt_rwlock, r);
	if (untracked_waker)
		warn_untracked_waker();
}

void record_render_wakeup(task_struct *p)
{
	if (!p || plat_oops_in_progress())
		return;
	task_struct *cur = plat_current();
	plat::ReadLockIrqSave guard(g_rt_rwlock);
	if (!table_activeLocked() || !same_processLocked(cur) || plat_task_signal(p) != plat_task_signal(cur))
		return;
	if (record_wakeupLocked(nullptr, plat_task_pid(p), plat_task_pid(cur), plat_task_signal(cur))) {
		guard.unlock();
		warn_untracked_waker();
	}
}
