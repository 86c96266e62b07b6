/* SPDX-License-Identifier: GPL-2.0 */
/* Yield-time accounting, as start-up's yield hook sees it. */
#ifndef TAVRIK_CONTROL_YIELD_H
#define TAVRIK_CONTROL_YIELD_H

#include "platform/platform.h"

/*
 * Body of the yield hook: yield-time accounting of p, the task now
 * yielding.  Runs with interrupts off; never sleeps.
 */
void account_task_yield(struct task_struct *p);

#endif /* TAVRIK_CONTROL_YIELD_H */
