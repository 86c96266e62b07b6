// SPDX-License-Identifier: GPL-2.0
/*
 * Field offsets of struct task_struct for the inline task accessors of the
 * C++ objects (hot.h), the kernel's CPU limit, whether it has lockdep, and
 * the sizes of the kernel's lock types for the storage of the platform's
 * locks (platform/locks.h, seen by the C and the C++ objects alike).
 * Compiled to assembly only, never linked: the build turns its markers
 * into the generated header tavrik_offsets.h, in the way the kernel makes
 * its own asm-offsets.h.  Includes no platform header.
 */
#include <linux/kbuild.h>
#include <linux/kernel.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/spinlock.h>

void tavrik_offsets(void);

void tavrik_offsets(void)
{
	DEFINE(TAVRIK_TASK_PID, offsetof(struct task_struct, pid));
	DEFINE(TAVRIK_TASK_SIGNAL, offsetof(struct task_struct, signal));
	/* task_cpu(): the CPU number the scheduler keeps in thread_info. */
	DEFINE(TAVRIK_TASK_CPU, offsetof(struct task_struct, thread_info.cpu));
	DEFINE(TAVRIK_NR_CPUS, NR_CPUS);
	/* lockdep's lock maps, which the fast per-CPU read side must feed. */
	DEFINE(TAVRIK_LOCKDEP, IS_ENABLED(CONFIG_DEBUG_LOCK_ALLOC));
	DEFINE(TAVRIK_RWLOCK_WORDS, DIV_ROUND_UP(sizeof(rwlock_t), sizeof(u64)));
	DEFINE(TAVRIK_RAW_SPINLOCK_WORDS, DIV_ROUND_UP(sizeof(raw_spinlock_t), sizeof(u64)));
	DEFINE(TAVRIK_MUTEX_WORDS, DIV_ROUND_UP(sizeof(struct mutex), sizeof(u64)));
}
