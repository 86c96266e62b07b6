// SPDX-License-Identifier: GPL-2.0
//
// GET_TID_BY_NAME: finds threads by the beginning of their comm, either the
// first match in the whole system (in.pid == -1) or the (up to) 32 busiest
// matching threads of one process.
//
// Each call works on its own copy of the record and keeps nothing; neither
// walk sleeps.  A thread's comm and load figures are read without its locks,
// so a thread renaming itself or running meanwhile is seen either way.
#include "control/commands.h"
#include "tavrik/perf_ctrl.h"

namespace {

constexpr s32 WHOLE_SYSTEM = -1;

// Length of the name up to its NUL, or -1 when the field holds none.
int name_length(const char (&name)[TASK_INFO_NAME_LEN])
{
	for (int i = 0; i < TASK_INFO_NAME_LEN; i++) {
		if (name[i] == '\0')
			return i;
	}
	return -1;
}

// A case-sensitive prefix match of the first len characters of comm.  A
// comm holds at most 15 characters, so a longer prefix matches nothing; no
// byte past the 16 of comm is read.
bool comm_matches(const char *comm, const char *name, int len)
{
	if (len >= PLAT_TASK_COMM_LEN)
		return false;
	for (int i = 0; i < len; i++) {
		if (comm[i] != name[i])
			return false;
	}
	return true;
}

void fill_row(struct task_info_out *row, struct task_struct *t, unsigned long util)
{
	row->tid = plat_task_pid(t);
	row->util_avg = util;
	row->last_update_time = plat_task_util_last_update_time(t);
}

// Whole system: the first matching thread, in process-list order from the
// first process after the initial task, each process from its leader.
int find_first_in_system(struct task_info *info, int len)
	TA_REQ_SHARED(plat_rcu) TA_REQ_SHARED(plat_tasklist_lock)
{
	struct task_struct *init = plat_init_task();
	for (struct task_struct *p = plat_next_task(init); p != init; p = plat_next_task(p)) {
		struct task_struct *t = p;
		do {
			if (comm_matches(plat_task_comm(t), info->in.name, len)) {
				// Only the id: load does not matter in this mode.
				info->out[0].tid = plat_task_pid(t);
				info->nr_out = 1;
				return 0;
			}
			t = plat_next_thread(t);
		} while (t != p);
	}
	return -ESRCH;
}

// One candidate for the full rows: it takes the place of the row with the
// smallest util_avg below its own (the lowest index among equals), if any.
void offer_to_full_rows(struct task_info *info, struct task_struct *t, unsigned long util)
{
	int victim = -1;
	for (int i = 0; i < TASK_INFO_MAX_OUT; i++) {
		if (info->out[i].util_avg < util &&
		    (victim < 0 || info->out[i].util_avg < info->out[victim].util_avg))
			victim = i;
	}
	if (victim >= 0)
		fill_row(&info->out[victim], t, util);
}

// One process: every matching thread with non-zero load, the busiest 32
// when there are more, in the order the rows were filled.  Walks from the
// leader, so every thread id of the process gives the same rows.
int collect_in_process(struct task_info *info, struct task_struct *task, int len)
	TA_REQ_SHARED(plat_rcu)
{
	int count = 0;
	struct task_struct *leader = plat_task_group_leader(task);
	struct task_struct *t = leader;
	do {
		if (comm_matches(plat_task_comm(t), info->in.name, len)) {
			const unsigned long util = plat_task_util_avg(t);
			if (util == 0) {
				// Idle threads are never listed.
			} else if (count < TASK_INFO_MAX_OUT) {
				fill_row(&info->out[count++], t, util);
			} else {
				offer_to_full_rows(info, t, util);
			}
		}
		t = plat_next_thread(t);
	} while (t != leader);
	info->nr_out = count;
	return count ? 0 : -ESRCH;
}

} // namespace

int get_tid_by_name(unsigned long arg)
{
	struct task_info info;
	int ret;

	if (!arg)
		return -EINVAL;
	if (plat_copy_from_user(&info, arg, sizeof(info))) {
		pr_err("perf_ctrl: %s: copy_from_user fail\n", __func__);
		return -EFAULT;
	}
	// Checked right after the copy-in, before any lookup: a name without
	// its NUL is refused and nothing is copied back, so no byte past the
	// 64 of the field is ever taken as part of the name.
	const int len = name_length(info.in.name);
	if (len < 0)
		return -EINVAL;

	if (info.in.pid == WHOLE_SYSTEM) {
		plat::RcuReadLock rcu;
		plat::TasklistReadLock tasklist;
		ret = find_first_in_system(&info, len);
	} else {
		plat::TaskRef task;
		plat::RcuReadLock rcu;
		task = plat::TaskRef::acquire(plat_find_task_by_vpid(info.in.pid));
		if (!task) {
			rcu.unlock();
			pr_info("perf_ctrl: tavrik: no such process\n");
			return -ESRCH;
		}
		ret = collect_in_process(&info, task.get(), len);
		rcu.unlock();
	}

	// The whole record, also for -ESRCH: bytes not written come back as sent.
	if (plat_copy_to_user(arg, &info, sizeof(info))) {
		pr_err("perf_ctrl: %s: copy_to_user fail\n", __func__);
		return -EFAULT;
	}
	return ret;
}
