/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Per-task controls: the task lookup every command shares, the minimum
 * utilisation clamp that the pipeline boost applies, and the VIP priority of
 * SET_VIP_PRIO.  All of them run in process context and may sleep.
 */
#ifndef TAVRIK_CONTROL_TASK_CTL_H
#define TAVRIK_CONTROL_TASK_CTL_H

#include "platform/platform.h"

/*
 * The task with id `tid` in the caller's pid namespace, with a reference
 * taken, or null.  The RCU read lock is held for the lookup only; the caller
 * drops the reference (plat_put_task_struct, or adopt it into a TaskRef).
 */
struct task_struct *get_task_by_tid(pid_t tid);

/*
 * Sets the task's minimum utilisation clamp to `min_util` (0..1024; 0 removes
 * the boost) through sched_setattr_nocheck and keeps the module's marks in
 * step with it: the task is marked as a key task (WALT's is_fas_key_task) and
 * its minimum clamp request as user defined before the kernel call, and the
 * key-task mark is cleared after a removal or a refused call.  The caller
 * holds a reference on `task`.  Returns the kernel's verdict unchanged (0 or a
 * negative errno).  May sleep.
 */
int set_task_min_util(struct task_struct *task, u32 min_util);

/*
 * Where a VIP priority would take effect.  This system gives it no effect:
 * the task is left exactly as it is.  Always 0.
 */
int set_vip_prio_tavrik(struct task_struct *task, u32 prio);

#endif /* TAVRIK_CONTROL_TASK_CTL_H */
