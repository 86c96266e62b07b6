// SPDX-License-Identifier: GPL-2.0
/*
 * Field offsets of struct task_struct for the inline task accessors of the
 * C++ objects (hot.h), and the kernel's CPU limit.  Compiled to assembly
 * only, never linked: the build turns its markers into the generated header
 * tavrik_offsets.h, in the way the kernel makes its own asm-offsets.h.
 */
#include <linux/kbuild.h>
#include <linux/sched.h>

void tavrik_offsets(void);

void tavrik_offsets(void)
{
	DEFINE(TAVRIK_TASK_PID, offsetof(struct task_struct, pid));
	DEFINE(TAVRIK_TASK_SIGNAL, offsetof(struct task_struct, signal));
	/* task_cpu(): the CPU number the scheduler keeps in thread_info. */
	DEFINE(TAVRIK_TASK_CPU, offsetof(struct task_struct, thread_info.cpu));
	DEFINE(TAVRIK_NR_CPUS, NR_CPUS);
}
