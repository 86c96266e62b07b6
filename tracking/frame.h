/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The frame record: the render thread's last buffer-dequeue duration,
 * reported by another module, and each CPU's load over the last frame
 * window, computed by GET_RENDER_RT.
 *
 * No lock orders its writers against each other or against GET_FRAME_INFO:
 * every field is a naturally aligned word stored and loaded whole
 * (WRITE_ONCE / READ_ONCE), so a reader may mix two frames but never sees a
 * torn value.  The CPU fields are written only under the write side of
 * g_rt_rwlock (GET_RENDER_RT, INIT_RENDER_PID), which keeps those writers
 * apart.
 */
#ifndef TAVRIK_TRACKING_FRAME_H
#define TAVRIK_TRACKING_FRAME_H

#include "platform/platform.h"
#include "tavrik/perf_ctrl.h"

struct cpu_msg {
	u64 last_cpu_util_sum;
	u64 last_frame_cpu_util;
};

struct frame_msg {
	s32 render_pid;
	u64 dqb_dur;
	u64 dqb_start;
	u64 dqb_end;
	struct cpu_msg cpu_msgs[FRAME_MSG_NR_CPUS];
};

extern struct frame_msg g_frame_msg;

/* INIT_RENDER_PID: the whole record to zero, then render_pid set. */
void frame_msg_reset(pid_t render_pid);

/* Exported GPL-only to the module that reports buffer-queue events. */
PLAT_EXTERN_C void update_game_dequeue_time(pid_t pid, u64 timestamp, s32 state);

#endif /* TAVRIK_TRACKING_FRAME_H */
