// SPDX-License-Identifier: GPL-2.0
//
// The implemented commands as a caller sees them: request word, record
// size, whether the record is read, the result of a record that cannot be
// copied, and every result each command can give.  Shared by the fuzzer and
// the soak test, which both check every result against it.
#ifndef TAVRIK_FUZZ_COMMANDS_H
#define TAVRIK_FUZZ_COMMANDS_H

#include <cerrno>
#include <cstddef>
#include <vector>

#include "tavrik/perf_ctrl.h"

namespace tavrik_fuzz {

struct Command {
	unsigned nr;
	unsigned word;
	size_t size;
	bool reads_record; // copies its record in (GET_FRAME_INFO, GET_GPU_DATA do not)
	bool writes_record; // copies a record back (the lifecycle commands and SET_VIP_PRIO do not)
	int fault;         // the result when the record cannot be copied
	std::vector<int> results;

	bool can_return(long ret) const
	{
		for (int v : results)
			if (v == ret)
				return true;
		return false;
	}
};

// In CmdIndex order (ops.h).
inline const std::vector<Command> &commands()
{
	static const std::vector<Command> cmds = {
		{GET_SCHED_STAT, PERF_CTRL_GET_SCHED_STAT, sizeof(sched_stat), true, true, -EFAULT,
		 {0, -EINVAL, -EFAULT, -ENOENT}},
		{INIT_RENDER_PID, PERF_CTRL_INIT_RENDER_PID, sizeof(render_init_paras), true, false, -EFAULT,
		 {0, -EFAULT, -ENOMEM, -EBUSY, -ENODEV, -EINVAL}},
		{GET_RENDER_RT, PERF_CTRL_GET_RENDER_RT, sizeof(render_rt), true, true, -EFAULT,
		 {0, -EFAULT, -ENOENT, -ENODEV, -EIO}},
		{STOP_RENDER_RT, PERF_CTRL_STOP_RENDER_RT, sizeof(render_stop), true, false, -EFAULT,
		 {0, -EFAULT, -ENODEV}},
		{GET_RENDER_HT, PERF_CTRL_GET_RENDER_HT, sizeof(render_ht), true, true, -EFAULT,
		 {0, -EFAULT, -ENODEV}},
		{DESTROY_RENDER_RT, PERF_CTRL_DESTROY_RENDER_RT, sizeof(int32_t), true, false, -EFAULT,
		 {0, -EFAULT, -ENODEV}},
		{SET_VIP_PRIO, PERF_CTRL_SET_VIP_PRIO, sizeof(sched_task_config), true, false, -EFAULT,
		 {0, -EINVAL, -EFAULT, -ESRCH}},
		{GET_TASK_YIELD_TIME, PERF_CTRL_GET_TASK_YIELD_TIME, sizeof(sched_task_config), true, true, -EFAULT,
		 {0, -EINVAL, -EFAULT, -ESRCH}},
		{GET_TID_BY_NAME, PERF_CTRL_GET_TID_BY_NAME, sizeof(task_info), true, true, -EFAULT,
		 {0, -EINVAL, -EFAULT, -ESRCH}},
		{GET_FRAME_INFO, PERF_CTRL_GET_FRAME_INFO, sizeof(upload_frame_msg), false, true, -EIO, {0, -EIO}},
		{SELECT_PIPELINE_CPU, PERF_CTRL_SELECT_PIPELINE_CPU, sizeof(pipeline_info), true, true, -EFAULT,
		 {0, -EINVAL, -EFAULT}},
		{PIPELINE_TASK_BOOST, PERF_CTRL_PIPELINE_TASK_BOOST, sizeof(pipeline_info), true, true, -EFAULT,
		 {0, -EINVAL, -EFAULT}},
		{GET_GPU_DATA, PERF_CTRL_GET_GPU_DATA, sizeof(gpu_info), false, true, -EFAULT, {0, -EINVAL, -EFAULT}},
	};
	return cmds;
}

// The implemented command a request word reaches, or null when the
// dispatcher refuses it.
inline const Command *command_for(unsigned cmd)
{
	if (PERF_CTRL_IOC_TYPE(cmd) != PERF_CTRL_MAGIC)
		return nullptr;
	for (const Command &c : commands())
		if (c.nr == PERF_CTRL_IOC_NR(cmd))
			return &c;
	return nullptr;
}

} // namespace tavrik_fuzz

#endif // TAVRIK_FUZZ_COMMANDS_H
