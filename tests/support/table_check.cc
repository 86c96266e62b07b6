// SPDX-License-Identifier: GPL-2.0
#include "table_check.h"

#include <cstdio>
#include <memory>

namespace table_check {
namespace {

// Checks the related-thread table against its rules and copies it out for tests to look at. A
// check reports as a string: the first broken rule is formatted and returned at once, and an empty
// string means that all held, so later rules may rely on earlier ones. The functions ending in
// Locked need g_rt_rwlock held by the caller, while check_table(), snapshot() and force_waker()
// take its write side themselves and must not be called with it held.
template <class... Args> std::string fmt(const char *f, Args... args)
{
	char buf[256];
	std::snprintf(buf, sizeof(buf), f, args...);
	return buf;
}

bool bit_set(const child_thread &e, int i) TA_REQ_SHARED(g_rt_rwlock)
{
	// The caller must have range-checked i, since it indexes the array directly. Index 70, for
	// example, is bit 6 of word 1.
	return (e.waker_bitmap[i / 64] >> (i % 64)) & 1;
}

std::string check_entryLocked(const render_related_thread &rt, int i, CheckOptions opt) TA_REQ_SHARED(g_rt_rwlock)
{
	const child_thread &e = rt.ta_child_threads[i];
	const int n = rt.nr_threads;

	// This has to come first, because the count bounds the walk over waker_array below.
	if (e.waker_count < 0 || e.waker_count > RENDER_RT_MAX_WAKERS)
		return fmt("entry %d: waker_count %d", i, e.waker_count);
	if (e.visted)
		return fmt("entry %d: visted outside a ranking", i);
	int stored_bits = 0;
	for (int j = 0; j < e.waker_count; j++) {
		const int32_t w = e.waker_array[j];
		if (w < 0 || w >= n)
			return fmt("entry %d: waker_array[%d] = %d out of range (nr_threads %d)", i, j, w, n);
		// Comparing with the earlier slots only is enough to meet each pair once.
		for (int k = 0; k < j; k++)
			if (e.waker_array[k] == w)
				return fmt("entry %d: waker %d stored twice", i, w);
		if (!bit_set(e, w))
			return fmt("entry %d: bit %d of stored waker clear", i, w);
		stored_bits++;
	}
	int bits = 0;
	for (u64 word : e.waker_bitmap)
		bits += __builtin_popcountll(word);
	// The stored wakers are known to be distinct and to have their bits set, so equal totals rule
	// out stray bits. Wakers {2, 70} with bits 2, 5 and 70 set give 3 bits for 2 wakers.
	if (bits != stored_bits)
		return fmt("entry %d: %d bitmap bits for %d stored wakers", i, bits, stored_bits);

	if (opt.tasks && opt.active) {
		if (!e.task)
			return fmt("entry %d (pid %d): no task", i, e.pid);
		if (plat_task_pid(e.task) != e.pid)
			return fmt("entry %d: pid %d but its task has pid %d", i, e.pid, plat_task_pid(e.task));
	}
	if (opt.tasks && !opt.active && e.task)
		return fmt("entry %d: inactive table still holds a task", i);
	return "";
}

} // namespace

std::string check_invariantsLocked(const render_related_thread &rt, CheckOptions opt)
{
	const int n = rt.nr_threads;

	// An out-of-range count must end the check here, before it is used to index the entries.
	if (n < 0 || n > RENDER_RT_MAX_NR)
		return fmt("nr_threads %d", n);
	for (int i = 1; i < n; i++)
		if (rt.ta_child_threads[i - 1].pid >= rt.ta_child_threads[i].pid)
			return fmt("pids not strictly ascending at %d: %d then %d", i, rt.ta_child_threads[i - 1].pid,
				   rt.ta_child_threads[i].pid);
	if (opt.active) {
		if (n < 1)
			return "active table without entries";
		// The range is settled before render_index is used as a subscript in the next check.
		if (rt.render_index < 0 || rt.render_index >= n)
			return fmt("render_index %d outside 0..%d", rt.render_index, n - 1);
		if (rt.ta_child_threads[rt.render_index].pid != rt.pid)
			return fmt("render_index %d names pid %d, not the render pid %d", rt.render_index,
				   rt.ta_child_threads[rt.render_index].pid, rt.pid);
	}
	if (opt.tasks && !opt.active && rt.ta_grp_task)
		return "inactive table still holds the group leader";
	for (int i = 0; i < n; i++) {
		std::string err = check_entryLocked(rt, i, opt);
		if (!err.empty())
			return err;
	}
	// Past nr_threads no task pointer may linger.
	if (opt.tasks)
		for (int i = n; i < RENDER_RT_MAX_NR; i++)
			if (rt.ta_child_threads[i].task)
				return fmt("entry %d beyond nr_threads %d keeps a task", i, n);
	return "";
}

std::string check_table()
{
	// The write side: wake-up recordings run under the read side and would
	// be seen half done.
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	const bool active = table_activeLocked();
	std::string err = check_invariantsLocked(g_ta_render, { active, true });
	if (!err.empty())
		return err;
	const void *gate = READ_ONCE(g_tracked_signal);
	if (active != (gate != nullptr))
		return "tracking gate disagrees with the table state";
	// The gate must hold the signal of the group leader stored in this same table, not just any
	// non-null pointer.
	if (active && gate != plat_task_signal(g_ta_render.ta_grp_task))
		return "tracking gate is not the tracked process's signal";
	if (g_ta_render_ptr && g_ta_render_ptr != &g_ta_render)
		return "active pointer names another table";
	return "";
}

std::vector<pid_t> TableView::pids() const
{
	std::vector<pid_t> out;
	for (const EntryView &e : entries)
		out.push_back(e.pid);
	return out;
}

int TableView::index_of(pid_t pid) const
{
	for (size_t i = 0; i < entries.size(); i++)
		if (entries[i].pid == pid)
			return static_cast<int>(i);
	return -1;
}

const EntryView *TableView::entry(pid_t pid) const
{
	const int i = index_of(pid);
	return i < 0 ? nullptr : &entries[i];
}

TableView snapshot()
{
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	const render_related_thread &rt = g_ta_render;
	TableView v;

	v.active = table_activeLocked();
	v.ptr_set = g_ta_render_ptr != nullptr;
	v.gate_open = READ_ONCE(g_tracked_signal) != nullptr;
	v.pid = rt.pid;
	v.ta_grp_task = rt.ta_grp_task;
	v.render_index = rt.render_index;
	v.window_start = rt.window_start;
	v.nr_threads = rt.nr_threads;
	v.exited_thread_nr = rt.exited_thread_nr;
	v.stop = rt.stop;
	// The view keeps the raw nr_threads, but the copy loop uses a clamped count, so a table with a
	// broken count can still be looked at without leaving the array.
	const int n = rt.nr_threads < 0 ? 0 : (rt.nr_threads > RENDER_RT_MAX_NR ? RENDER_RT_MAX_NR : rt.nr_threads);
	for (int i = 0; i < n; i++) {
		const child_thread &e = rt.ta_child_threads[i];
		EntryView ev{ e.pid, e.task, e.visted, e.exited, e.frame_demand, e.last_walt_ravg_sum, {}, e.woken_count };
		const int count = e.waker_count < 0 ? 0 : (e.waker_count > 8 ? 8 : e.waker_count);
		ev.wakers.assign(e.waker_array, e.waker_array + count);
		v.entries.push_back(ev);
	}
	return v;
}

void force_waker(pid_t woken, int32_t index)
{
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	render_related_thread &rt = g_ta_render;
	const int32_t i = bsearch_child_indexLocked(rt, woken);
	// RENDER_RT_MAX_NR is the search's answer for a pid that is not in the table; nothing is
	// changed then.
	if (i == RENDER_RT_MAX_NR)
		return;
	child_thread &e = rt.ta_child_threads[i];
	if (e.waker_count >= RENDER_RT_MAX_WAKERS)
		return;
	// The index is stored even when it is out of range. Only the bit is conditional, as -1 has no
	// place in the bitmap.
	e.waker_array[e.waker_count++] = index;
	if (index >= 0 && index < RENDER_RT_MAX_NR)
		e.waker_bitmap[index / 64] |= 1ull << (index % 64);
}

} // namespace table_check
