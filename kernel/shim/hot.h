/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Inline bodies, for the C++ objects of the kernel build, of the platform
 * accessors that every recorded wake-up calls: the oops flag, the current
 * task, a task's pid and signal structure, and the CPU it runs on.  Each is
 * one load (as in the kernel's own inline versions), where a call into the
 * shim costs a call, a traced entry and a return around that load.  The
 * same path takes the fast read side of a per-CPU rwlock: one atomic add
 * to a word of the CPU's own and a store, inline, with the rare contended
 * cases in the shim (and, on a kernel with lockdep, the fast side there
 * too, to be announced).  The rwlock and raw spinlock bodies here
 * call the shim's untraced lock functions with the flags by value, so that
 * once inlined the caller's flags never have their address taken (which
 * would give the caller a stack guard and keep the flags in memory).
 *
 * platform/ stays the one contract: the declarations are platform/'s own
 * and this header only gives them bodies, which do exactly what the shim's
 * out-of-line definitions in platform.c and locks.c do (those stay, for C
 * callers).
 * The build force-includes it into every C++ object (kernel/Kbuild), with
 * the field offsets generated from the kernel's own headers (offsets.c).
 */
#ifndef TAVRIK_KERNEL_SHIM_HOT_H
#define TAVRIK_KERNEL_SHIM_HOT_H

#include "platform/kernel.h"
#include "platform/locks.h"
#include "platform/task.h"
#include "tavrik_offsets.h"

#ifndef __cplusplus
#error "hot.h is for the C++ objects; the shim's C files use platform.c"
#endif

extern "C" {

extern int oops_in_progress;

inline int plat_oops_in_progress(void)
{
	return READ_ONCE(oops_in_progress);
}

/* The kernel's get_current(). */
inline struct task_struct *plat_current(void)
{
	struct task_struct *t;
#if defined(__x86_64__)
	/* The per-CPU current_task, read as this_cpu_read_stable() reads it. */
	asm("movq %%gs:current_task, %0" : "=r"(t));
#elif defined(__aarch64__)
	/* The kernel keeps the current task in sp_el0. */
	asm("mrs %0, sp_el0" : "=r"(t));
#else
#error "plat_current(): no inline body for this architecture"
#endif
	return t;
}

inline pid_t plat_task_pid(const struct task_struct *t)
{
	return *(const pid_t *)((const char *)t + TAVRIK_TASK_PID);
}

inline const void *plat_task_signal(const struct task_struct *t)
{
	return READ_ONCE(*(const void *const *)((const char *)t + TAVRIK_TASK_SIGNAL));
}

/*
 * task_cpu(current), the CPU the caller runs on while it cannot be
 * preempted (what arm64's raw_smp_processor_id() reads).  On a kernel built
 * for no more CPUs than the platform counts the test is compiled away.
 */
inline unsigned int plat_this_cpu(void)
{
	const u32 cpu = *(const u32 *)((const char *)plat_current() + TAVRIK_TASK_CPU);

	if (TAVRIK_NR_CPUS <= PLAT_NR_CPUS) {
		if (cpu >= TAVRIK_NR_CPUS)
			__builtin_unreachable(); /* the kernel numbers no CPU that high */
		return cpu;
	}
	return cpu < PLAT_NR_CPUS ? cpu : PLAT_NR_CPUS;
}

/* locks.c: the kernel's inline lock bodies, untraced. */
unsigned long tavrik_read_lock_irqsave(struct plat_rwlock *l);
void tavrik_read_unlock_irqrestore(struct plat_rwlock *l, unsigned long flags);
unsigned long tavrik_raw_spin_lock_irqsave(struct plat_raw_spinlock *l);
void tavrik_raw_spin_unlock_irqrestore(struct plat_raw_spinlock *l, unsigned long flags);
/* locks.c: the fast read side below, with lockdep told of the section. */
bool tavrik_percpu_read_trylock(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine);
void tavrik_percpu_read_unlock_local(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine);

/*
 * The fast read side of the per-CPU rwlock, a CPU-local section: one atomic
 * add to a word of the CPU's own, and a store to end it.  The shared
 * forms, which wait or nest, stay in locks.c; so does this one on a kernel
 * with lockdep, which must be told of every read section (locks.c says
 * how).
 */
inline bool plat_percpu_read_trylock(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine)
{
#if TAVRIK_LOCKDEP
	return tavrik_percpu_read_trylock(l, mine);
#else
	(void)l;
	if (__builtin_expect(__atomic_fetch_add(&mine->word, 1u, __ATOMIC_ACQUIRE) == 0, 1))
		return true;
	__atomic_fetch_sub(&mine->word, 1u, __ATOMIC_RELEASE);
	return false;
#endif
}

inline void plat_percpu_read_unlock_local(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine)
{
#if TAVRIK_LOCKDEP
	tavrik_percpu_read_unlock_local(l, mine);
#else
	(void)l;
	__atomic_store_n(&mine->word, 0u, __ATOMIC_RELEASE);
#endif
}

inline void plat_read_lock_irqsave(struct plat_rwlock *l, unsigned long *flags)
{
	*flags = tavrik_read_lock_irqsave(l);
}

inline void plat_read_unlock_irqrestore(struct plat_rwlock *l, unsigned long flags)
{
	tavrik_read_unlock_irqrestore(l, flags);
}

inline void plat_raw_spin_lock_irqsave(struct plat_raw_spinlock *l, unsigned long *flags)
{
	*flags = tavrik_raw_spin_lock_irqsave(l);
}

inline void plat_raw_spin_unlock_irqrestore(struct plat_raw_spinlock *l, unsigned long flags)
{
	tavrik_raw_spin_unlock_irqrestore(l, flags);
}

} /* extern "C" */

#endif /* TAVRIK_KERNEL_SHIM_HOT_H */
