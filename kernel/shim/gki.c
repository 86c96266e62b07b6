// SPDX-License-Identifier: GPL-2.0
/*
 * The GKI flavour: the Android GKI 6.1 kernel with sched-walt, for which
 * the module is written.  Built with TAVRIK_GKI=1 against that kernel's
 * headers (an Android kernel tree with its vendor hooks); this file
 * replaces what hooks.c and walt.c do for a mainline kernel:
 *
 *  - the three scheduler events are the restricted vendor hooks themselves
 *    (registered with a null data pointer by start-up, never removed);
 *  - the per-task record is the task's own vendor data area, which
 *    sched-walt owns, and the OEM words after it (platform.c);
 *  - the load sums, cpus_for_pipeline and num_sched_clusters are
 *    sched-walt's exports: modpost records the dependency, and the module
 *    information asks for sched-walt to be loaded first (module.c);
 *  - so is the halted-CPU mask; tasklist_lock is the kernel's (platform.c).
 *
 * sched-walt's imports are plain: without sched-walt the kernel refuses to
 * load the module, naming each missing symbol ("Unknown symbol
 * cpus_for_pipeline").  (Weak imports, for a message of the module's own,
 * would need GOT relocations, which the arm64 module loader does not take.)
 */
#ifdef TAVRIK_GKI
#include <linux/cpumask.h>
#include <trace/hooks/sched.h>

#include "shim.h"

/* sched-walt's exports. */
extern cpumask_t cpus_for_pipeline;
extern int num_sched_clusters;
extern cpumask_t __cpu_halt_mask;

int tavrik_shim_setup(void)
{
	return 0;
}

int plat_register_rvh_try_to_wake_up(plat_rvh_task_fn fn, void *data)
{
	return register_trace_android_rvh_try_to_wake_up((void (*)(void *, struct task_struct *))fn, data);
}

int plat_register_rvh_wake_up_new_task(plat_rvh_task_fn fn, void *data)
{
	return register_trace_android_rvh_wake_up_new_task((void (*)(void *, struct task_struct *))fn, data);
}

int plat_register_rvh_do_sched_yield(plat_rvh_rq_fn fn, void *data)
{
	return register_trace_android_rvh_do_sched_yield((void (*)(void *, struct rq *))fn, data);
}

const unsigned long *plat_walt_cpus_for_pipeline(void)
{
	return cpumask_bits(&cpus_for_pipeline);
}

int plat_walt_num_sched_clusters(void)
{
	return READ_ONCE(num_sched_clusters);
}

const unsigned long *plat_cpu_halt_bits(void)
{
	return cpumask_bits(&__cpu_halt_mask);
}
#endif /* TAVRIK_GKI */
