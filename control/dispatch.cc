// SPDX-License-Identifier: GPL-2.0
//
// The control device and its dispatcher.
//
// The dispatcher keeps no state and takes no lock: the handler table and the
// file operations are constant, and every handler does its own locking.  Any
// number of callers may be inside handlers at once.
//
// This is the one place where the commands of control/ and of tracking/
// meet: each directory declares only its own.
#include "control/dispatch.h"

#include "control/commands.h"
#include "tracking/commands.h"

// The handler table, by command number.  A slot without a handler is a
// number the command set reserves; it is refused like any unknown number.
constexpr perf_ctrl_func g_func_array[PERF_CTRL_MAX_NR] = {
	nullptr,                       /*  0 */
	perf_ctrl_get_sched_stat,      /*  1 GET_SCHED_STAT */
	nullptr,                       /*  2 SET_TASK_UTIL */
	nullptr,                       /*  3 GET_IPA_STAT */
	nullptr,                       /*  4 GET_DDR_FLUX */
	nullptr,                       /*  5 GET_RELATED_TID */
	nullptr,                       /*  6 GET_DEV_FREQ */
	nullptr,                       /*  7 GET_THERMAL_CDEV_POWER */
	nullptr,                       /*  8 SET_FRAME_RATE */
	nullptr,                       /*  9 SET_FRAME_MARGIN */
	nullptr,                       /* 10 SET_FRAME_STATUS */
	nullptr,                       /* 11 SET_TASK_RTG */
	nullptr,                       /* 12 SET_RTG_CPUS */
	nullptr,                       /* 13 SET_RTG_FREQ */
	nullptr,                       /* 14 SET_RTG_FREQ_UPDATE_INTERVAL */
	nullptr,                       /* 15 SET_RTG_UTIL_INVALID_INTERVAL */
	nullptr,                       /* 16 GET_GPU_FENCE */
	init_render_rthread,           /* 17 INIT_RENDER_PID */
	get_render_rthread,            /* 18 GET_RENDER_RT */
	stop_render_rthread,           /* 19 STOP_RENDER_RT */
	get_render_hrthread,           /* 20 GET_RENDER_HT */
	destroy_render_rthread,        /* 21 DESTROY_RENDER_RT */
	nullptr,                       /* 22 SET_RTG_LOAD_MODE */
	nullptr,                       /* 23 SET_RTG_ED_PARAMS */
	nullptr,                       /* 24 GET_DEV_CAP */
	perf_ctrl_set_vip_prio,        /* 25 SET_VIP_PRIO */
	nullptr,                       /* 26 SET_FAVOR_SMALL_CAP */
	nullptr,                       /* 27 SET_TASK_RTG_MIN_FREQ */
	nullptr,                       /* 28 SET_TASK_MIN_UTIL: set_task_min_util is internal only */
	nullptr,                       /* 29 GET_GPU_BUFFER_SIZE */
	nullptr,                       /* 30 SET_LB_POLICY */
	nullptr,                       /* 31 RESET_LB_POLICY */
	nullptr,                       /* 32 GET_LB_LITE_INFO */
	nullptr,                       /* 33 ENABLE_GPU_LB */
	nullptr,                       /* 34 GET_CPU_BUSY_TIME */
	nullptr,                       /* 35 SET_TASK_MAX_UTIL */
	perf_ctrl_get_task_yield_time, /* 36 GET_TASK_YIELD_TIME */
	nullptr,                       /* 37 GET_DDR_OTHER_VOTE */
	nullptr,                       /* 38 SET_TASK_CLUSTER_FREQ */
	get_tid_by_name,               /* 39 GET_TID_BY_NAME */
	get_frame_info,                /* 40 GET_FRAME_INFO */
	select_pipeline_cpu,           /* 41 SELECT_PIPELINE_CPU */
	pipeline_task_boost,           /* 42 PIPELINE_TASK_BOOST */
	get_gpu_data,                  /* 43 GET_GPU_DATA */
};

// Each handler sits at its command's number.
static_assert(g_func_array[GET_SCHED_STAT] == perf_ctrl_get_sched_stat);
static_assert(g_func_array[INIT_RENDER_PID] == init_render_rthread);
static_assert(g_func_array[GET_RENDER_RT] == get_render_rthread);
static_assert(g_func_array[STOP_RENDER_RT] == stop_render_rthread);
static_assert(g_func_array[GET_RENDER_HT] == get_render_hrthread);
static_assert(g_func_array[DESTROY_RENDER_RT] == destroy_render_rthread);
static_assert(g_func_array[SET_VIP_PRIO] == perf_ctrl_set_vip_prio);
static_assert(g_func_array[GET_TASK_YIELD_TIME] == perf_ctrl_get_task_yield_time);
static_assert(g_func_array[GET_TID_BY_NAME] == get_tid_by_name);
static_assert(g_func_array[GET_FRAME_INFO] == get_frame_info);
static_assert(g_func_array[SELECT_PIPELINE_CPU] == select_pipeline_cpu);
static_assert(g_func_array[PIPELINE_TASK_BOOST] == pipeline_task_boost);
static_assert(g_func_array[GET_GPU_DATA] == get_gpu_data);

// The commands that change another task's scheduling or the tracking state
// need an opener with CAP_SYS_NICE: the node's mode is the only other
// barrier, and these act on any thread of the caller's pid namespace (the
// boost through sched_setattr_nocheck, which skips the kernel's own owner
// and CAP_SYS_NICE checks).  The queries stay open to whoever may open the
// node.  Checked after the request itself, so a malformed request is
// refused as before, with its log line; a refusal for want of the
// capability logs nothing (an unprivileged caller could fill the log).
constexpr u64 command_bit(unsigned int nr)
{
	return (u64)1 << nr;
}

constexpr u64 g_privileged_commands = command_bit(INIT_RENDER_PID) | command_bit(STOP_RENDER_RT) |
				      command_bit(DESTROY_RENDER_RT) | command_bit(SET_VIP_PRIO) |
				      command_bit(SELECT_PIPELINE_CPU) | command_bit(PIPELINE_TASK_BOOST);
static_assert(PERF_CTRL_MAX_NR <= 64);

static bool opener_may_issue(const struct file *file, unsigned int nr)
{
	return !(g_privileged_commands & command_bit(nr)) || plat_file_opener_capable(file, PLAT_CAP_SYS_NICE);
}

// That every other slot is empty cannot be asserted here: a function's
// address compared with null is not a constant where null-pointer checks are
// kept (the kernel's -fno-delete-null-pointer-checks, the sanitizer builds),
// so the control tests check every slot.

long perf_ctrl_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	if (arg == 0) {
		pr_err("perf_ctrl: %s: invalid user uarg\n", __func__);
		return -EINVAL;
	}

	const unsigned int type = PERF_CTRL_IOC_TYPE(cmd);
	if (type != PERF_CTRL_MAGIC) {
		pr_err("perf_ctrl: %s: PERF_CTRL_MAGIC fail, TYPE=%d\n", __func__, (int)type);
		return -EINVAL;
	}

	unsigned int nr = PERF_CTRL_IOC_NR(cmd);
	if (nr >= PERF_CTRL_MAX_NR) {
		pr_err("perf_ctrl: %s: PERF_CTRL_MAX_NR fail, _IOC_NR(cmd)=%d, MAX_NR=%d\n",
		       __func__, (int)nr, (int)PERF_CTRL_MAX_NR);
		return -EINVAL;
	}
	// The check above may be mispredicted; the load below must not follow
	// it out of the table.
	nr = (unsigned int)array_index_nospec(nr, PERF_CTRL_MAX_NR);

	const perf_ctrl_func func = g_func_array[nr];
	if (!func) {
		pr_err("perf_ctrl: no such ioctl=%d\n", (int)nr);
		return -EINVAL;
	}
	if (!opener_may_issue(file, nr))
		return -EPERM;
	return func(arg);
}

int perf_ctrl_open(struct inode *, struct file *)
{
	return 0;
}

int perf_ctrl_release(struct inode *, struct file *)
{
	return 0;
}

// No compat_ioctl: 32-bit callers are not served.
constexpr struct plat_file_operations perf_ctrl_fops = {
	&plat_this_module,
	perf_ctrl_ioctl,
	perf_ctrl_open,
	perf_ctrl_release,
};

// The node's owner and mode come from the platform's device-node rules.
constinit struct plat_miscdevice perf_ctrl_device = {
	PLAT_MISC_DYNAMIC_MINOR,
	PERF_CTRL_DEVICE_NAME,
	&perf_ctrl_fops,
	nullptr,
};
