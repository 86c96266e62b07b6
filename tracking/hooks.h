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
 * of g_rt_rwlock in its shared form (the lock word written by every call)
 * on every call, then the table rules in their order.  Benchmarks use it as
 * the baseline of the gated hook.
 */
void record_render_wakeup(struct task_struct *p) TA_EXCL(g_rt_rwlock);

/*
 * The parts of a recording that do not find their pair in the CPU's record
 * (thread_table.h, above rt_cpu): the current task, `waker`, woke the
 * thread `woken`, both of the process whose signal structure is sig.  Each
 * records the wake-up the full way.  record_wakeup_locally() runs in the
 * CPU-local read section of mine, which it ends; record_wakeup_shared()
 * takes the read side itself, when no CPU-local section could be had at
 * once (mine is this CPU's reader, or null).  Out of line, with scalar
 * arguments only: inlined, or passed a record, they would give every
 * wake-up the gate turns away a stack frame.
 */
void record_wakeup_locally(struct plat_percpu_reader *mine, pid_t woken, pid_t waker, const void *sig)
	TA_REL_SHARED(g_rt_rwlock);
void record_wakeup_shared(struct plat_percpu_reader *mine, pid_t woken, pid_t waker, const void *sig)
	TA_EXCL(g_rt_rwlock);

/*
 * A recording that passed the gate: the current task `cur` woke p.  In the
 * usual case, a CPU-local read section in which the pair is found in the
 * CPU's record, this is the whole recording: one count in a cache line of
 * this CPU's own, and no call.
 *
 * Only with interrupts off, though: most recordings run under the woken
 * task's pi_lock, which interrupts take too, so g_rt_rwlock must never be
 * read with interrupts on (platform/locks.h says why).  A task woken by
 * itself is the one wake-up whose hook may have them on (no pi_lock is
 * taken then: platform/module.h), and a rare one: it takes the shared form
 * of the read side, which saves them.  (The new-task hook has them off.)
 */
inline void record_wakeup(struct task_struct *cur, struct task_struct *p, const void *sig) TA_EXCL(g_rt_rwlock)
{
	const unsigned int cpu = plat_this_cpu();
	const pid_t woken = plat_task_pid(p);
	const pid_t waker = plat_task_pid(cur);

	if (plat_unlikely(cpu >= PLAT_NR_CPUS || p == cur)) {
		record_wakeup_shared(nullptr, woken, waker, sig);
		return;
	}
	struct plat_percpu_reader *mine = &g_rt_cpus[cpu].reader;
	if (plat_unlikely(!plat_percpu_read_trylock(&g_rt_rwlock, mine))) {
		record_wakeup_shared(mine, woken, waker, sig);
		return;
	}
	struct rt_wake_pair &pair = cpu_of(mine).pair[pair_slot(woken, waker)];
	if (plat_likely(pair.woken == woken && pair.waker == waker)) {
		pair.count++;
		plat_percpu_read_unlock_local(&g_rt_rwlock, mine);
		return;
	}
	record_wakeup_locally(mine, woken, waker, sig);
}

/*
 * The wake-up hook's body: p was woken by the current task.  The gate
 * (explained in tracking/hooks.cc) turns away, before any lock, every
 * wake-up that cannot be recorded: nothing tracked, a waker outside the
 * tracked process, or a woken task outside the waker's process (the locked
 * path refuses that whatever the table holds).  Inline, so that those
 * wake-ups, nearly all of the system's, cost the hook no further call, and
 * so that the usual recording costs none either.  Runs in the hook's
 * context: preemption is disabled, interrupts too unless p is the current
 * task (platform/module.h).
 */
inline void add_waker_to_render_rthread(struct task_struct *p) TA_EXCL(g_rt_rwlock)
{
	// The gate word first: with nothing tracked, the usual state, that is
	// the only test a wake-up pays.  It reads no task, so it may precede
	// the null-task and oops tests, which still come before any lock.
	const void *sig = tracking_gate();
	if (!sig || !p || plat_oops_in_progress())
		return;
	struct task_struct *cur = plat_current();
	if (plat_task_signal(cur) != sig || plat_task_signal(p) != sig)
		return;
	record_wakeup(cur, p, sig);
}

#endif /* TAVRIK_TRACKING_HOOKS_H */
