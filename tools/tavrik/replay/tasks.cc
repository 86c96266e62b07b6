// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/replay/tasks.h"

#include <string>

#include "platform/platform.h"

namespace tavrik::replay {

HostTasks::HostTasks(const Model &m, pid_t pid_base, trace::Notes &warnings)
    : m_(m), pid_base_(pid_base), warnings_(warnings), names_(m.tasks, m.one_pass())
{
	grow();
}

void HostTasks::grow()
{
	// Records are only appended, and the resize may move them, so no Record reference may be held
	// across this call.
	if (all_.size() == m_.tasks.size())
		return;
	all_.resize(m_.tasks.size());
	names_.grow_from(m_.tasks);
}

int HostTasks::live_threads(uint32_t leader) const
{
	int n = 0;
	for (uint32_t i = 1; i < all_.size(); i++)
		if (all_[i].alive && !all_[i].exiting && all_[i].process == leader)
			n++;
	return n;
}

const trace::Comm *HostTasks::name_of_host_id(pid_t id) const
{
	// Entries in named_ outlive finish(), unlike those in by_host_id_, so a finished task is still
	// found until a new task takes its id.
	auto it = named_.find(id);
	return it == named_.end() ? nullptr : &names_[it->second];
}

uint32_t HostTasks::task_of_host_id(pid_t id) const
{
	auto it = named_.find(id);
	return it == named_.end() ? kNoTask : it->second;
}

void HostTasks::set_comm(uint32_t task)
{
	task_struct *t = host_task(task);
	if (!t || names_[task].empty())
		return;
	char s[trace::Comm::kMax + 1];
	names_[task].c_str(s);
	host::set_comm(t, s);
}

void HostTasks::apply_names(const trace::Event &e, const Refs &r)
{
	names_.apply(e, r, [this](uint32_t task) { set_comm(task); });
}

void HostTasks::create(uint32_t task)
{
	const TaskModel &tm = m_.tasks[task];
	// An earlier task with this id that the trace never finished (lost
	// lines) is gone by now: a new task has its id.
	if (auto it = by_host_id_.find(host_id(task)); it != by_host_id_.end()) {
		// With base 1000, if task 7 still holds trace id 500 when task 9 is created with it, host
		// id 1500 finds task 7. It is finished here and owed_frees_[500] becomes 1, so a later
		// free of 500 is used up by that debt and task 9 stays alive.
		uint32_t old = it->second;
		if (!all_[old].exiting)
			host::exit_probe(all_[old].host);
		finish(old);
		owed_frees_[m_.tasks[old].id]++;
	}
	char name[trace::Comm::kMax + 1];
	names_[task].c_str(name);
	uint32_t leader = tm.leader;
	task_struct *t;
	// The test is on live_members and not on the leader's alive flag, because a leader that has
	// finished keeps its host task while other threads remain and can still take new ones.
	if (leader != task && all_[leader].host && all_[leader].live_members > 0) {
		t = host::create_thread(all_[leader].host, host_id(task), name);
	} else {
		if (leader != task)
			warnings_.add("task " + std::to_string(tm.id) + ": its process " + std::to_string(m_.tasks[leader].id) +
				      " no longer exists when it is created; it becomes a process of its own");
		leader = task;
		t = host::create_process(host_id(task), name);
	}
	Record &rec = all_[task];
	rec.host = t;
	rec.alive = true;
	rec.born = true;
	rec.process = leader;
	by_host_id_[host_id(task)] = task;
	named_[host_id(task)] = task;
	all_[leader].live_members++;
}

void HostTasks::ensure_start_task(uint32_t task)
{
	if (all_[task].born)
		return;
	uint32_t leader = m_.tasks[task].leader; // leads itself: no deeper chain
	// The leader must exist first, or create() would make the thread a process of its own.
	if (leader != task)
		ensure_start_task(leader);
	create(task);
}

bool HostTasks::exit(uint32_t task)
{
	if (task == kIdle || !host_task(task))
		return false;
	Record &rec = all_[task];
	if (rec.exiting) // the later of the kprobe and sched_process_exit
		return true;
	host::exit_probe(rec.host);
	rec.exiting = true;
	// From its exit line on the task is exiting (INIT skips it).
	host::set_flags(rec.host, plat_task_flags(rec.host) | PLAT_PF_EXITING);
	return true;
}

bool HostTasks::free(uint32_t task, pid_t id)
{
	// Debts are keyed by the trace's id, not the host id, and are settled before the task is
	// looked at, since that task may be the id's new holder.
	if (auto it = owed_frees_.find(id); it != owed_frees_.end() && it->second > 0) {
		it->second--;
		return true;
	}
	if (!host_task(task))
		return false;
	if (!all_[task].exiting) // its exit line was lost
		host::exit_probe(all_[task].host);
	finish(task);
	return true;
}

// The end of do_exit: the task leaves its process and its id is free again.
void HostTasks::finish(uint32_t task)
{
	Record &rec = all_[task];
	// This makes a repeated call harmless and lets release() pass over tasks never created.
	if (!rec.alive)
		return;
	host::exit_finish(rec.host);
	rec.alive = false;
	rec.exiting = true;
	if (auto it = by_host_id_.find(host_id(task)); it != by_host_id_.end() && it->second == task)
		by_host_id_.erase(it);
	Record &leader = all_[rec.process];
	leader.live_members--;
	// A leader with one thread that finishes first goes from 2 live members to 1 and keeps its
	// host pointer; the thread's finish brings the count to 0 and clears both.
	if (task != rec.process)
		rec.host = nullptr;
	if (leader.live_members == 0)
		leader.host = nullptr;
}

void HostTasks::release()
{
	for (uint32_t i = 1; i < m_.tasks.size() && i < all_.size(); i++) {
		if (host_task(i) && !all_[i].exiting)
			host::exit_probe(all_[i].host);
		finish(i);
	}
}

} // namespace tavrik::replay
