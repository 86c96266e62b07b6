/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The commands that control/ serves, as the dispatcher sees them.  Each
 * handler takes the caller's argument (the user address of its record) and
 * returns 0 or a negative errno.  The render tracking commands are
 * tracking/'s own (tracking/commands.h); only the dispatcher joins the two.
 */
#ifndef TAVRIK_CONTROL_COMMANDS_H
#define TAVRIK_CONTROL_COMMANDS_H

#include "platform/platform.h"

/* Task statistics and per-task controls. */
int perf_ctrl_get_sched_stat(unsigned long arg);
int perf_ctrl_get_task_yield_time(unsigned long arg);
int perf_ctrl_set_vip_prio(unsigned long arg);
int get_tid_by_name(unsigned long arg);

/* Pipeline placement and GPU load. */
int select_pipeline_cpu(unsigned long arg);
int pipeline_task_boost(unsigned long arg);
int get_gpu_data(unsigned long arg);

#endif /* TAVRIK_CONTROL_COMMANDS_H */
