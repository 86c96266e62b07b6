// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/model.h"

#include <string>

namespace tavrik::replay {

using trace::Event;
using trace::EventType;
using trace::kNoName;
using trace::kNoTgid;

Model::Model(const trace::Trace &t) : trace(t)
{
	tasks.emplace_back(); // the idle task
	tasks[0].leader = kIdle;
	tasks[0].resolve_state = 2;
	refs.resize(t.events.size());
	bool has_newtask = false;
	for (const Event &e : t.events)
		has_newtask |= e.type == EventType::NewTask;

	auto name_first = [this](uint32_t task, uint32_t name) {
		if (task != kIdle && task != kNoTask && name != kNoName && tasks[task].first_name == kNoName)
			tasks[task].first_name = name;
	};
	for (uint32_t i = 0; i < t.events.size(); i++) {
		const Event &e = t.events[i];
		Refs &r = refs[i];
		r.self = mention(e.pid, i);
		switch (e.type) {
		case EventType::Switch:
			r.a = mention(e.a, i);
			r.b = mention(e.b, i);
			break;
		case EventType::Waking:
		case EventType::WakeupNew:
		case EventType::ProcessExit:
		case EventType::ProcessFree:
		case EventType::Rename:
			r.a = mention(e.a, i);
			break;
		case EventType::NewTask:
			r.a = create(e.a, i, r.self);
			tasks[r.a].from_newtask = true;
			tasks[r.a].clone_thread = (e.arg & kCloneThread) != 0;
			break;
		case EventType::ProcessFork:
			r.a = mention(e.a, i);
			r.b = has_newtask ? mention(e.b, i) : create(e.b, i, r.self);
			break;
		case EventType::SliceBegin:
			if (r.self != kIdle && e.a > 0 && tasks[r.self].atrace_tgid == kNoTgid) {
				tasks[r.self].atrace_tgid = e.a;
				tasks[r.self].atrace_at = i;
			}
			break;
		default:
			break;
		}
		if (r.self != kIdle && e.tgid > 0 && tasks[r.self].col_tgid == kNoTgid) {
			tasks[r.self].col_tgid = e.tgid;
			tasks[r.self].col_at = i;
		}
		// First names: the payload's names, then the header's.
		for_each_payload_name(e, r, name_first);
		name_first(r.self, e.comm);
	}
	for (uint32_t i = 1; i < tasks.size(); i++) // grows with implicit leaders
		resolve(i);
	for (uint32_t i = 1; i < tasks.size(); i++) {
		TaskModel &tm = tasks[i];
		if (tm.first_name == kNoName) {
			auto d = t.dump_name.find(tm.id);
			if (d != t.dump_name.end())
				tm.first_name = d->second;
		}
		if (tm.id > max_id)
			max_id = tm.id;
	}
}

void Model::IdMap::set(pid_t id, uint32_t task)
{
	if ((used_ + 1) * 2 > slots_.size()) { // at most half full
		std::vector<Slot> old = std::move(slots_);
		slots_.assign(old.empty() ? 1024 : old.size() * 2, Slot{});
		used_ = 0;
		for (const Slot &o : old)
			if (o.task != kNoTask)
				set(o.id, o.task);
	}
	size_t i = hash(id);
	while (slots_[i].task != kNoTask && slots_[i].id != id)
		i = (i + 1) & (slots_.size() - 1);
	if (slots_[i].task == kNoTask)
		used_++;
	slots_[i] = Slot{id, task};
}

uint32_t Model::mention(pid_t id, uint32_t at)
{
	if (id == 0)
		return kIdle;
	if (uint32_t cur = cur_.find(id); cur != kNoTask)
		return cur;
	uint32_t n = static_cast<uint32_t>(tasks.size());
	tasks.emplace_back();
	tasks[n].id = id;
	tasks[n].first_seen = at;
	gens_[id].insert(gens_[id].begin(), n); // exists from the start: the first generation
	cur_.set(id, n);
	return n;
}

uint32_t Model::create(pid_t id, uint32_t at, uint32_t creator)
{
	if (id == 0)
		return kIdle;
	uint32_t n = static_cast<uint32_t>(tasks.size());
	tasks.emplace_back();
	tasks[n].id = id;
	tasks[n].created_at = at;
	tasks[n].first_seen = at;
	tasks[n].creator = creator;
	gens_[id].push_back(n);
	cur_.set(id, n);
	return n;
}

// The task with id `tgid` that exists at event `at`: the last generation
// created at or before it.  A process whose leader the trace never mentions
// gets an implicit one that exists from the start.
uint32_t Model::leader_for(pid_t tgid, uint32_t at)
{
	auto it = gens_.find(tgid);
	if (it != gens_.end()) {
		uint32_t found = kNoTask;
		for (uint32_t g : it->second)
			if (tasks[g].created_at <= static_cast<int64_t>(at))
				found = g;
		if (found != kNoTask)
			return found;
	}
	uint32_t n = static_cast<uint32_t>(tasks.size());
	tasks.emplace_back();
	tasks[n].id = tgid;
	tasks[n].first_seen = at;
	tasks[n].implicit = true;
	tasks[n].leader = n;
	tasks[n].resolve_state = 2;
	gens_[tgid].insert(gens_[tgid].begin(), n);
	return n;
}

void Model::resolve(uint32_t i)
{
	TaskModel *tm = &tasks[i];
	if (tm->resolve_state == 2)
		return;
	if (tm->resolve_state == 1) { // a cycle of claimed leaders: break it here
		tm->leader = i;
		tm->resolve_state = 2;
		return;
	}
	tm->resolve_state = 1;
	pid_t tgid = tm->id;
	uint32_t at = tm->first_seen;
	if (tm->col_tgid != kNoTgid) {
		tgid = tm->col_tgid;
		at = tm->col_at;
	} else if (auto d = trace.dump_tgid.find(tm->id); d != trace.dump_tgid.end()) {
		tgid = d->second;
	} else if (tm->from_newtask) {
		if (tm->clone_thread && tm->creator != kIdle) {
			uint32_t c = tm->creator;
			resolve(c);
			tm = &tasks[i];
			tm->leader = tasks[c].leader;
			tm->resolve_state = 2;
			return;
		}
	} else if (tm->atrace_tgid != kNoTgid) {
		tgid = tm->atrace_tgid;
		at = tm->atrace_at;
	}
	uint32_t leader = i;
	if (tgid != tm->id) {
		uint32_t l = leader_for(tgid, at);
		resolve(l);
		tm = &tasks[i];
		// A leader must lead its own process and exist no later than its
		// members; a trace that says otherwise keeps the task on its own.
		if (tasks[l].leader == l && tasks[l].created_at <= tm->created_at)
			leader = l;
		else
			warnings.push_back("task " + std::to_string(tm->id) + ": process " + std::to_string(tgid) +
					   " has no usable leader; the task is a process of its own");
	}
	tm->leader = leader;
	tm->resolve_state = 2;
}

NameTracker::NameTracker(const Model &m) : names_(m.tasks.size(), kNoName), has_payload_(m.tasks.size(), false)
{
	for (size_t i = 0; i < m.tasks.size(); i++)
		names_[i] = m.tasks[i].first_name;
	// An implicit leader is named after its process's first member.
	for (size_t i = 1; i < m.tasks.size(); i++) {
		uint32_t l = m.tasks[i].leader;
		if (l != kNoTask && m.tasks[l].implicit && names_[l] == kNoName)
			names_[l] = names_[i];
	}
}

} // namespace tavrik::replay
