// SPDX-License-Identifier: GPL-2.0
//
// Host-side checks and views of the related-thread table.
//
// check_table() takes the write side of g_rt_rwlock (which excludes the
// wake-up recordings, readers that write entries) and verifies every
// invariant of the table: sorted unique pids, render_index naming the render
// thread, waker arrays distinct and in range and matching their bitmaps, and
// the task-reference rule (tracked entries hold live tasks of their own pid;
// an inactive table holds no task at all).  It returns "" when all hold,
// otherwise a description of the first violation.
#ifndef TAVRIK_TESTS_SUPPORT_TABLE_CHECK_H
#define TAVRIK_TESTS_SUPPORT_TABLE_CHECK_H

#include <cstdint>
#include <string>
#include <vector>

#include "tracking/thread_table.h"

namespace table_check {

struct CheckOptions {
	// The table is the active one: nr_threads >= 1 and render_index right.
	bool active = true;
	// Entries below nr_threads carry tasks whose pid is the entry's pid.
	bool tasks = true;
};

// The invariants of one table; the caller holds g_rt_rwlock.
std::string check_invariantsLocked(const render_related_thread &rt, CheckOptions opt)
	TA_REQ_SHARED(g_rt_rwlock);

// The invariants of the module's table, as it stands now.
std::string check_table();

struct EntryView {
	pid_t pid;
	task_struct *task;
	bool visted;
	bool exited;
	uint32_t frame_demand;
	uint64_t last_walt_ravg_sum;
	std::vector<int32_t> wakers; // waker_array[0 .. waker_count-1]
	uint32_t woken_count;
};

struct TableView {
	bool active;      // g_ta_render_ptr set and ta_grp_task set
	bool ptr_set;     // g_ta_render_ptr set
	bool gate_open;   // g_tracked_signal set
	pid_t pid;
	task_struct *ta_grp_task;
	int render_index;
	uint64_t window_start;
	int nr_threads;
	int exited_thread_nr;
	bool stop;
	std::vector<EntryView> entries; // 0 .. nr_threads-1

	std::vector<pid_t> pids() const;
	// The entry of pid, or null.
	const EntryView *entry(pid_t pid) const;
	int index_of(pid_t pid) const;
};

// A copy of g_ta_render (whether or not it is active), under the write side.
TableView snapshot();

// Writes a waker index straight into the table, bypassing every writer's
// checks (to build states writers never store).  Appends `index` to the
// waker array of the entry of `woken` and sets its bit when in range.
void force_waker(pid_t woken, int32_t index);

} // namespace table_check

#endif // TAVRIK_TESTS_SUPPORT_TABLE_CHECK_H
