/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The sched-walt interface: its per-task record (kept at the start of the
 * task's vendor data), its load sums, its pipeline CPU set and its cluster
 * count.
 *
 * Only the fields this module touches are named; the rest of the record
 * belongs to sched-walt.  The layout below is the one of the sched-walt build
 * this module is built against.
 */
#ifndef TAVRIK_PLATFORM_WALT_H
#define TAVRIK_PLATFORM_WALT_H

#include "platform/task.h"
#include "platform/types.h"

/* placement_flags bit: sched-walt should keep the task on pipeline_cpu. */
#define PIPELINE_PLACED 0x08u

struct walt_task_struct {
	/* sched-walt's own load-tracking state. */
	u64 mark_start;
	u64 ravg_sum;     /* running sum of busy time, ns (tavrik_get_walt_ravg_sum) */
	u64 walt_private0[14];
	/* Pipeline placement, written by SELECT_PIPELINE_CPU. */
	s32 pipeline_cpu; /* -1: none */
	u8 rtg_high_prio;
	u8 placement_flags;
	u8 walt_private1[2];
	/* 1 while this module holds a minimum-clamp boost on the task. */
	u64 is_fas_key_task;
	u64 walt_private2[46];
};

#ifdef __cplusplus
static_assert(sizeof(struct walt_task_struct) <= PLAT_VENDOR_DATA_WORDS * 8, "fits the vendor area");
#else
_Static_assert(sizeof(struct walt_task_struct) <= PLAT_VENDOR_DATA_WORDS * 8, "fits the vendor area");
#endif

static inline struct walt_task_struct *plat_walt_task(struct task_struct *t)
{
	return (struct walt_task_struct *)plat_task_vendor_data(t);
}

PLAT_BEGIN_DECLS
/* Running sum of the task's busy time, ns.  Callable with interrupts off. */
u64 tavrik_get_walt_ravg_sum(struct task_struct *t);
/* The same for one CPU id; 0 for an id the system does not have. */
u64 tavrik_get_cpu_walt_ravg_sum(int cpu);
/* sched-walt's cpus_for_pipeline, plat_nr_cpu_ids() bits. */
const unsigned long *plat_walt_cpus_for_pipeline(void);
/* sched-walt's num_sched_clusters. */
int plat_walt_num_sched_clusters(void);
PLAT_END_DECLS

#endif /* TAVRIK_PLATFORM_WALT_H */
