// SPDX-License-Identifier: GPL-2.0
//
// Frame timing: the dequeue duration latch and GET_FRAME_INFO.
#include "tracking/frame.h"

#include "tracking/commands.h"

constinit frame_msg g_frame_msg = {};

void frame_msg_reset(pid_t render_pid)
{
	// Field by field rather than one memset: GET_FRAME_INFO and the
	// reporting module read and write these words concurrently.
	WRITE_ONCE(g_frame_msg.dqb_dur, 0);
	WRITE_ONCE(g_frame_msg.dqb_start, 0);
	WRITE_ONCE(g_frame_msg.dqb_end, 0);
	for (cpu_msg &c : g_frame_msg.cpu_msgs) {
		WRITE_ONCE(c.last_cpu_util_sum, 0);
		WRITE_ONCE(c.last_frame_cpu_util, 0);
	}
	WRITE_ONCE(g_frame_msg.render_pid, render_pid);
}

extern "C" void update_game_dequeue_time(pid_t pid, u64 timestamp, s32 state)
{
	if (pid != READ_ONCE(g_frame_msg.render_pid))
		return;
	if (state == QB_START)
		WRITE_ONCE(g_frame_msg.dqb_dur, READ_ONCE(g_frame_msg.dqb_end) - READ_ONCE(g_frame_msg.dqb_start));
	else if (state == DQB_END)
		WRITE_ONCE(g_frame_msg.dqb_end, timestamp);
	else if (state == DQB_START)
		WRITE_ONCE(g_frame_msg.dqb_start, timestamp);
}
PLAT_EXPORT_SYMBOL_GPL(update_game_dequeue_time);

int get_frame_info(unsigned long arg)
{
	upload_frame_msg rec;

	rec.dqb_dur = READ_ONCE(g_frame_msg.dqb_dur);
	for (int i = 0; i < FRAME_MSG_NR_CPUS; i++)
		rec.utils[i] = READ_ONCE(g_frame_msg.cpu_msgs[i].last_frame_cpu_util);
	if (plat_copy_to_user(arg, &rec, sizeof(rec))) {
		pr_err_ratelimited("[%s %d] ret=%d\n", "get_frame_info", 531, -EIO);
		return -EIO;
	}
	return 0;
}
