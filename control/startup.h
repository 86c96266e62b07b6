/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Start-up and the kernel's ways into the module: the three restricted
 * vendor hooks and the post-handler of the exit probe.  None of them may
 * sleep; each forwards to its body in one call.
 */
#ifndef TAVRIK_CONTROL_STARTUP_H
#define TAVRIK_CONTROL_STARTUP_H

#include "platform/platform.h"

/* Vendor hooks; data is the null pointer they were registered with. */
void android_rvh_try_to_wake_up(void *data, struct task_struct *p);
void android_rvh_wake_up_new_task(void *data, struct task_struct *p);
void android_rvh_do_sched_yield(void *data, struct rq *rq);

/* Post-handler of the probe on "do_exit"; runs as the exiting task. */
void handler_post(struct plat_kprobe *p, struct pt_regs *regs, unsigned long flags);

/* Fills in and registers the exit probe; logs the outcome. */
void kprobe_init(void);

#endif /* TAVRIK_CONTROL_STARTUP_H */
