/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in for the Android common kernel 6.1's <trace/hooks/sched.h>: the
 * three restricted scheduler hooks tavrik registers, as that kernel
 * declares them (see vendor_hooks.h beside this file).
 */
#ifndef TAVRIK_GKI_STANDIN_HOOKS_SCHED_H
#define TAVRIK_GKI_STANDIN_HOOKS_SCHED_H

#include <trace/hooks/vendor_hooks.h>

struct task_struct;
struct rq;

DECLARE_RESTRICTED_HOOK(android_rvh_try_to_wake_up,
	TP_PROTO(struct task_struct *p),
	TP_ARGS(p), 1);

DECLARE_RESTRICTED_HOOK(android_rvh_wake_up_new_task,
	TP_PROTO(struct task_struct *p),
	TP_ARGS(p), 1);

DECLARE_RESTRICTED_HOOK(android_rvh_do_sched_yield,
	TP_PROTO(struct rq *rq),
	TP_ARGS(rq), 1);

#endif
