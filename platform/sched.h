/* SPDX-License-Identifier: GPL-2.0 */
/* sched_setattr_nocheck() and its attribute record. */
#ifndef TAVRIK_PLATFORM_SCHED_H
#define TAVRIK_PLATFORM_SCHED_H

#include "platform/types.h"

/* The kernel's struct sched_attr (its user ABI layout, 56 bytes). */
struct plat_sched_attr {
	u32 size;
	u32 sched_policy;
	u64 sched_flags;
	s32 sched_nice;
	u32 sched_priority;
	u64 sched_runtime;
	u64 sched_deadline;
	u64 sched_period;
	u32 sched_util_min;
	u32 sched_util_max;
};

#define PLAT_SCHED_ATTR_SIZE 56u
#define PLAT_SCHED_FLAG_KEEP_POLICY 0x08u
#define PLAT_SCHED_FLAG_KEEP_PARAMS 0x10u
#define PLAT_SCHED_FLAG_UTIL_CLAMP_MIN 0x20u
#define PLAT_SCHED_FLAG_UTIL_CLAMP_MAX 0x40u
/* sched_policy value that keeps the task's current policy. */
#define PLAT_SETPARAM_POLICY_KEEP 0xffffffffu
#define PLAT_SCHED_CAPACITY_SCALE 1024u

#ifdef __cplusplus
static_assert(sizeof(struct plat_sched_attr) == PLAT_SCHED_ATTR_SIZE, "sched_attr ABI");
#else
_Static_assert(sizeof(struct plat_sched_attr) == PLAT_SCHED_ATTR_SIZE, "sched_attr ABI");
#endif

PLAT_BEGIN_DECLS
/* Applies attr without permission checks; 0 or a negative errno.  May sleep. */
int plat_sched_setattr_nocheck(struct task_struct *t, const struct plat_sched_attr *attr);
PLAT_END_DECLS

#endif /* TAVRIK_PLATFORM_SCHED_H */
