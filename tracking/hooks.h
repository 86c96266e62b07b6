/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Birth, exit and wake-up tracking: the bodies of the new-task hook, the
 * exit probe and the wake-up hook (declared in control/handlers.h).
 */
#ifndef TAVRIK_TRACKING_HOOKS_H
#define TAVRIK_TRACKING_HOOKS_H

#include "tracking/thread_table.h"

/*
 * The wake-up recording itself, without the read-mostly gate: the read side
 * of g_rt_rwlock taken on every call.  add_waker_to_render_rthread() calls
 * it for the wake-ups that pass the gate; benchmarks use it as the baseline.
 */
void record_render_wakeup(struct task_struct *p) TA_EXCL(g_rt_rwlock);

#endif /* TAVRIK_TRACKING_HOOKS_H */
