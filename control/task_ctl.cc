// SPDX-License-Identifier: GPL-2.0
//
// Per-task controls: task lookup by id, the minimum utilisation clamp, and
// SET_VIP_PRIO.
#include "control/task_ctl.h"

#include "control/commands.h"
#include "tavrik/perf_ctrl.h"

struct task_struct *get_task_by_tid(pid_t tid)
{
	// RCU keeps the task valid only while the section lasts; the reference
	// keeps it valid for the caller's work, which may sleep.
	plat::RcuReadLock rcu;
	struct task_struct *task = plat_find_task_by_vpid(tid);
	if (task)
		plat_get_task_struct(task);
	return task;
}

namespace {

// The priority that keeps a real-time task's parameters as they are; the
// kernel ignores it for the other policies, which must carry 0.
u32 kept_sched_priority(const struct task_struct *task)
{
	const int policy = plat_task_policy(task);
	if (policy == PLAT_SCHED_FIFO || policy == PLAT_SCHED_RR)
		return plat_task_rt_priority(task);
	return 0;
}

// The attributes that change only the minimum clamp: the policy and the
// scheduling parameters are kept, and no maximum clamp is asked for.  The
// maximum is filled in all the same, never below the new minimum.
struct plat_sched_attr min_util_attr(const struct task_struct *task, u32 min_util)
{
	struct plat_sched_attr attr;
	__builtin_memset(&attr, 0, sizeof(attr));
	attr.size = PLAT_SCHED_ATTR_SIZE;
	attr.sched_policy = PLAT_SETPARAM_POLICY_KEEP;
	attr.sched_flags = PLAT_SCHED_FLAG_KEEP_PARAMS | PLAT_SCHED_FLAG_UTIL_CLAMP_MIN;
	attr.sched_nice = 0;
	attr.sched_priority = kept_sched_priority(task);
	attr.sched_util_min = min_util;
	const u32 cur_max = plat_task_uclamp_req_value(task, PLAT_UCLAMP_MAX);
	attr.sched_util_max = min_util > cur_max ? min_util : cur_max;
	return attr;
}

} // namespace

int set_task_min_util(struct task_struct *task, u32 min_util)
{
	const struct plat_sched_attr attr = min_util_attr(task, min_util);
	struct walt_task_struct *wts = plat_walt_task(task);

	// Marked before the call, so that while the kernel applies a non-zero
	// clamp sched-walt already sees the task as boosted.  is_fas_key_task
	// is read by sched-walt on other CPUs: single 64-bit stores only.
	if (min_util)
		WRITE_ONCE(wts->is_fas_key_task, (u64)1);
	// The user_defined bit shares its word with the clamp value, bucket
	// and active bits, which the scheduler updates under the task's
	// run-queue lock (not available to modules).  The platform sets just
	// this bit with an atomic read-modify-write of the word, so such a
	// concurrent update is never lost.
	plat_task_uclamp_req_assign_user_defined(task, PLAT_UCLAMP_MIN, min_util != 0);

	const int ret = plat_sched_setattr_nocheck(task, &attr);

	// After a removal or a refusal the task holds no boost of ours.  The
	// user_defined bit keeps what it was given above.
	if (!min_util || ret)
		WRITE_ONCE(wts->is_fas_key_task, (u64)0);
	return ret;
}

int set_vip_prio_tavrik(struct task_struct *task, u32 prio)
{
	(void)task;
	(void)prio;
	return 0;
}

int perf_ctrl_set_vip_prio(unsigned long arg)
{
	if (!arg)
		return -EINVAL;

	struct sched_task_config cfg;
	__builtin_memset(&cfg, 0, sizeof(cfg));
	if (plat_copy_from_user(&cfg, arg, sizeof(cfg)))
		return -EFAULT;

	plat::TaskRef task = plat::TaskRef::adopt(get_task_by_tid(cfg.pid));
	if (!task)
		return -ESRCH;
	set_vip_prio_tavrik(task.get(), cfg.value);
	return 0;
}
