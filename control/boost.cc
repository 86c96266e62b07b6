// SPDX-License-Identifier: GPL-2.0
//
// PIPELINE_TASK_BOOST: a minimum utilisation clamp for the listed pipeline
// threads, and its removal from the threads that a new list leaves out.
//
// The remembered list (last_boost_info) and the per-thread work that follows
// from comparing it with the new one form one step: two daemon threads
// interleaving here could leave a thread of neither final list boosted, or
// remember a mix of both lists.  The boost mutex makes each request whole.
// It is held across sched_setattr_nocheck, which may sleep; that is fine for
// a sleeping lock, and the command is not a hot path.
#include "control/commands.h"
#include "control/pipeline.h"
#include "control/task_ctl.h"

namespace {

constexpr struct plat_lock_class boost_lock_class = { "boost_lock", 3 };

} // namespace

constinit struct plat_mutex g_boost_lock = PLAT_MUTEX_INIT(&boost_lock_class);
constinit struct pipeline_info last_boost_info = {};

void tavrik_task_boost(pid_t rpid, s32 boost_util)
{
	plat::TaskRef task = plat::TaskRef::adopt(get_task_by_tid(rpid));
	if (!task)
		return;
	// Not reported: the kernel's refusal leaves the task unmarked, which
	// is all the daemon can be told.
	(void)set_task_min_util(task.get(), (u32)boost_util);
}

namespace {

// uclamp_value percent of full capacity, truncated toward zero; 0 for no
// boost.  The product is formed in 64 bits: in 32 bits it overflows from
// about 2.1 million percent on and could wrap into an accepted clamp (4194354
// percent would become 512).  A result too large for the clamp argument is
// saturated, so the kernel refuses it like any clamp above 1024.
s32 boost_util_from_percent(s32 percent)
{
	const s64 util = (s64)percent * PLAT_SCHED_CAPACITY_SCALE / 100;
	if (util <= 0)
		return 0;
	if (util > 0x7fffffff)
		return 0x7fffffff;
	return (s32)util;
}

void unboost_droppedLocked(const struct pipeline_info &req) TA_REQ(g_boost_lock)
{
	for (const struct pipeline_task_info &old : last_boost_info.pipeline_tasks_info)
		if (old.pid && !pipeline_info_lists(&req, old.pid))
			tavrik_task_boost(old.pid, 0);
}

// Listed threads are boosted again whether or not the last call boosted them
// already; a request without a positive boost leaves them as they are.
void boost_listedLocked(const struct pipeline_info &req) TA_REQ(g_boost_lock)
{
	const s32 util = boost_util_from_percent(req.uclamp_value);
	if (util <= 0)
		return;
	for (const struct pipeline_task_info &row : req.pipeline_tasks_info)
		if (row.pid)
			tavrik_task_boost(row.pid, util);
}

// A failed copy-out after this leaves the boosts in force.
struct PipelineTaskBoost {
	static plat_mutex &lock() TA_RET_CAP(g_boost_lock) { return g_boost_lock; }
	static void runLocked(const struct pipeline_info &req) TA_REQ(g_boost_lock)
	{
		unboost_droppedLocked(req);
		boost_listedLocked(req);
		__builtin_memcpy(&last_boost_info, &req, sizeof(req));
	}
	static void dropLocked(const struct pipeline_info &req) TA_REQ(g_boost_lock) { unboost_droppedLocked(req); }
	static struct pipeline_info &lastLocked() TA_REQ(g_boost_lock) { return last_boost_info; }
};

} // namespace

int pipeline_task_boost(unsigned long arg)
{
	return pipeline_command<PipelineTaskBoost>(arg);
}

void unboost_pipeline_tasks(void)
{
	pipeline_forget<PipelineTaskBoost>();
}
