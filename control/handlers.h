/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The command handlers of the control device and the hooks' bodies, as the
 * dispatcher and start-up see them.  Each handler takes the caller's argument
 * (the user address of its record) and returns 0 or a negative errno.
 */
#ifndef TAVRIK_CONTROL_HANDLERS_H
#define TAVRIK_CONTROL_HANDLERS_H

#include "platform/platform.h"

typedef int (*perf_ctrl_func)(unsigned long arg);

/* Task statistics and per-task controls (control/). */
int perf_ctrl_get_sched_stat(unsigned long arg);
int perf_ctrl_get_task_yield_time(unsigned long arg);
int perf_ctrl_set_vip_prio(unsigned long arg);
int get_tid_by_name(unsigned long arg);

/* Pipeline placement and GPU load (control/). */
int select_pipeline_cpu(unsigned long arg);
int pipeline_task_boost(unsigned long arg);
int get_gpu_data(unsigned long arg);

/* Render related-thread tracking (tracking/). */
int init_render_rthread(unsigned long arg);
int get_render_rthread(unsigned long arg);
int stop_render_rthread(unsigned long arg);
int get_render_hrthread(unsigned long arg);
int destroy_render_rthread(unsigned long arg);
int get_frame_info(unsigned long arg);

/*
 * Body of the yield hook (control/): yield-time accounting of p, the task
 * now yielding.  Runs with interrupts off; never sleeps.
 */
void account_task_yield(struct task_struct *p);

/*
 * Bodies of the new-task hook and of the exit probe (tracking/); the
 * wake-up hook's body, add_waker_to_render_rthread(), is inline in
 * tracking/hooks.h.
 */
void add_render_rthread(struct task_struct *p);
void remove_render_rthread(struct task_struct *p);

#endif /* TAVRIK_CONTROL_HANDLERS_H */
