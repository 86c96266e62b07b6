/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Birth, exit and wake-up tracking: the bodies of the new-task hook, the
 * exit probe and the wake-up hook, as start-up's hooks call them.
 */
#ifndef TAVRIK_TRACKING_HOOKS_H
#define TAVRIK_TRACKING_HOOKS_H

#include "tracking/thread_table.h"

/*
 * The new-task hook's body: p was just created (a thread of the tracked
 * process joins the table).  The exit probe's body: p, the current task,
 * is exiting.  Neither sleeps; both take the write side of g_rt_rwlock
 * with interrupts saved.
 */
void add_render_rthread(struct task_struct *p) TA_EXCL(g_rt_rwlock);
void remove_render_rthread(struct task_struct *p) TA_EXCL(g_rt_rwlock);

/*
 * The wake-up recording itself, without the read-mostly gate: the read side
 * of g_rt_rwlock taken on every call, then the table rules in their order.
 * Benchmarks use it as the baseline of the gated hook.
 */
void record_render_wakeup(struct task_struct *p) TA_EXCL(g_rt_rwlock);

/*
 * The locked recording of a wake-up that passed the gate: the current task
 * woke the thread `woken`, both of the process whose signal structure is
 * sig.  Out of line: inlined, the registers it saves would be saved before
 * the gate's tests, by every wake-up the gate turns away.
 */
void record_wakeup(pid_t woken, const void *sig) TA_EXCL(g_rt_rwlock);

/*
 * The wake-up hook's body: p was woken by the current task.  The gate
 * (explained in tracking/hooks.cc) turns away, before any lock, every
 * wake-up that cannot be recorded: nothing tracked, a waker outside the
 * tracked process, or a woken task outside the waker's process (the locked
 * path refuses that whatever the table holds).  Inline, so that those
 * wake-ups, nearly all of the system's, cost the hook no further call.
 */
inline void add_waker_to_render_rthread(struct task_struct *p) TA_EXCL(g_rt_rwlock)
{
	// The gate word first: with nothing tracked, the usual state, that is
	// the only test a wake-up pays.  It reads no task, so it may precede
	// the null-task and oops tests, which still come before any lock.
	const void *sig = tracking_gate();
	if (!sig || !p || plat_oops_in_progress())
		return;
	if (plat_task_signal(plat_current()) != sig || plat_task_signal(p) != sig)
		return;
	record_wakeup(plat_task_pid(p), sig);
}

#endif /* TAVRIK_TRACKING_HOOKS_H */
