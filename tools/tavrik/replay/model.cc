// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/replay/model.h"

#include <algorithm>
#include <string>

namespace tavrik::replay {

using trace::Comm;
using trace::Event;
using trace::EventType;
using trace::kNoTgid;

void IdMap::set(pid_t id, uint32_t task)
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

NameTracker::NameTracker(const std::vector<TaskModel> &tasks, bool one_pass)
    : names_(tasks.size()), has_payload_(tasks.size(), false)
{
	for (size_t i = 0; i < tasks.size(); i++)
		names_[i] = one_pass ? tasks[i].appear_name : tasks[i].first_name;
}

void NameTracker::grow_from(const std::vector<TaskModel> &tasks)
{
	for (size_t i = names_.size(); i < tasks.size(); i++) {
		names_.push_back(tasks[i].appear_name);
		has_payload_.push_back(false);
	}
}

Model::Model(RenderPick pick) : pick_(pick)
{
	tasks.emplace_back(); // the idle task
	tasks[0].leader = kIdle;
	tasks[0].resolve_state = 2;
}

uint32_t Model::new_task(pid_t id)
{
	if (tasks.size() >= kMaxTasks) {
		if (error_.empty())
			error_ = "the trace names more than " + std::to_string(kMaxTasks) +
				 " tasks (ids and their reuses); the replay holds at most that many";
		return kIdle;
	}
	uint32_t n = static_cast<uint32_t>(tasks.size());
	tasks.emplace_back();
	tasks[n].id = id;
	max_id = std::max(max_id, id);
	return n;
}

// The task `id` means now; a task first mentioned (not created) exists from
// the start.
uint32_t Model::mention(pid_t id)
{
	if (id == 0)
		return kIdle;
	if (uint32_t cur = cur_.find(id); cur != kNoTask)
		return cur;
	uint32_t n = new_task(id);
	if (n == kIdle)
		return kIdle;
	tasks[n].first_seen = events - 1;
	start_.set(id, n);
	cur_.set(id, n);
	if (one_pass_)
		appeared_.push_back(n);
	return n;
}

uint32_t Model::create(pid_t id, uint32_t creator)
{
	if (id == 0)
		return kIdle;
	uint32_t n = new_task(id);
	if (n == kIdle)
		return kIdle;
	TaskModel &tm = tasks[n];
	tm.created_at = static_cast<int64_t>(events - 1);
	tm.first_seen = events - 1;
	tm.creator = creator;
	if (uint32_t last = last_created_.find(id); last != kNoTask)
		tasks[last].next_created = n;
	else
		first_created_.set(id, n);
	last_created_.set(id, n);
	cur_.set(id, n);
	if (one_pass_)
		appeared_.push_back(n);
	return n;
}

void Model::add(const Event &e)
{
	if (!ok())
		return;
	events++;
	// Ids become tasks as they come.
	struct Indexing {
		Model &m;
		uint32_t mention(pid_t id) { return m.mention(id); }
		uint32_t create(pid_t id, uint32_t creator, const Event &ev)
		{
			uint32_t t = m.create(id, creator);
			if (t != kIdle) {
				m.tasks[t].from_newtask = true;
				m.tasks[t].clone_thread = (ev.arg & trace::kCloneThread) != 0;
			}
			return t;
		}
		// With task_newtask in the trace the child was created by its
		// task_newtask line (the kernel traces that one first); without
		// it, the fork creates the child.
		uint32_t fork_child(pid_t id, uint32_t creator)
		{
			uint32_t c = id == 0 ? kIdle : m.cur_.find(id);
			bool by_newtask = c != kNoTask && c != kIdle && m.tasks[c].from_newtask && !m.tasks[c].forked;
			uint32_t t = by_newtask ? c : m.create(id, creator);
			if (t != kIdle)
				m.tasks[t].forked = true;
			return t;
		}
	};
	Refs r;
	refs_of(e, Indexing{*this}, r);
	if (e.type == EventType::SliceBegin && r.self != kIdle && e.a > 0 && tasks[r.self].atrace_tgid == kNoTgid) {
		tasks[r.self].atrace_tgid = e.a;
		tasks[r.self].atrace_at = events - 1;
	}
	if (!ok())
		return;
	if (r.self != kIdle && e.tgid > 0 && tasks[r.self].col_tgid == kNoTgid) {
		tasks[r.self].col_tgid = e.tgid;
		tasks[r.self].col_at = events - 1;
	}
	// First names: the payload's names, then the header's.
	auto name_first = [this](uint32_t task, const Comm &name) {
		if (task != kIdle && task != kNoTask && !name.empty() && tasks[task].first_name.empty())
			tasks[task].first_name = name;
	};
	for_each_payload_name(e, r, name_first);
	name_first(r.self, e.comm);
	if (one_pass_) {
		for (size_t k = 0; k < appeared_.size() && ok(); k++)
			resolve_now(appeared_[k], e, r.self);
		for (uint32_t t : appeared_)
			if (t < tasks.size())
				tasks[t].appear_name = tasks[t].first_name;
		appeared_.clear();
		if (!ok())
			return;
	}
	if (pick_.by_comm) { // names over time matter only for --render-comm
		names_.grow(tasks.size());
		names_.apply(e, r, [this](uint32_t t) { seen_comm_ |= names_[t] == pick_.comm; });
	}
	count_marker(e, r.self);
}

void Model::count_marker(const Event &e, uint32_t self)
{
	bool marker = pick_.every_event || trace::frame_marker(e);
	if (self == kIdle || !marker)
		return;
	const uint64_t at = events - 1;
	TaskModel &tm = tasks[self];
	tm.markers++;
	if (pick_.tid && tm.id != pick_.tid)
		return;
	if (pick_.by_comm) {
		// Until its first name the task bears the name it will first be
		// given: finish() counts these once that name is known.
		const Comm &n = names_[self];
		if (n.empty()) {
			tm.unnamed++;
			tm.first_unnamed = std::min(tm.first_unnamed, at);
			return;
		}
		if (!(n == pick_.comm))
			return;
	}
	tm.chosen++;
	tm.first_chosen = std::min(tm.first_chosen, at);
}

void Model::dump_thread(pid_t tid, pid_t tgid, const Comm &name)
{
	// Id 0 is each CPU's idle task, in no process: a row that puts a
	// thread in process 0 (or names thread 0) claims nothing.
	if (tid <= 0 || tgid <= 0)
		return;
	DumpRow *row = dump_.get(tid);
	if (!row) // beyond what a kernel gives: the readers take no such id
		return;
	row->tgid = tgid;
	if (!name.empty())
		row->name = name;
}

void Model::dump_process(pid_t pid, std::string_view name)
{
	DumpRow *row = pid > 0 ? dump_.get(pid) : nullptr;
	if (!row)
		return;
	row->tgid = pid;
	if (name.empty())
		return;
	row->name = Comm(name);
	if (auto it = process_names.find(pid); it != process_names.end())
		it->second = std::string(name);
	else if (process_names.size() < kMaxTasks)
		process_names.emplace(pid, std::string(name));
	else
		process_names_dropped++;
}

void Model::list_task(pid_t tid, pid_t tgid, const Comm &name)
{
	if (!ok() || tid <= 0 || tgid <= 0 || cur_.find(tid) != kNoTask)
		return; // a second line for the same id changes nothing
	uint32_t n = new_task(tid);
	if (n == kIdle)
		return;
	TaskModel &tm = tasks[n];
	tm.listed = true;
	tm.first_name = tm.appear_name = name;
	start_.set(tid, n);
	cur_.set(tid, n);
	uint32_t l = tgid == tid ? n : leader_now(tgid, n);
	if (l != n && (tasks[l].leader != l || tasks[l].created_at >= 0)) {
		warnings.add("task " + std::to_string(tid) + ": process " + std::to_string(tgid) +
			     " has no usable leader; the task is a process of its own");
		l = n;
	}
	tasks[n].leader = l;
	tasks[n].resolve_state = 2;
}

// One-pass: the task `tgid` means now, or an implicit leader that exists
// from the start, named after `member`.
uint32_t Model::leader_now(pid_t tgid, uint32_t member)
{
	if (uint32_t found = cur_.find(tgid); found != kNoTask)
		return found;
	uint32_t n = new_task(tgid);
	if (n == kIdle)
		return kIdle;
	TaskModel &l = tasks[n];
	l.first_seen = tasks[member].first_seen;
	l.implicit = true;
	l.leader = n;
	l.resolve_state = 2;
	l.first_name = l.appear_name = tasks[member].first_name;
	start_.set(tgid, n);
	cur_.set(tgid, n);
	return n;
}

// One-pass: the process of task i, brought in by event e (whose line task
// is `self`), from what is known now.
void Model::resolve_now(uint32_t i, const Event &e, uint32_t self)
{
	TaskModel &tm = tasks[i];
	if (tm.resolve_state == 2)
		return;
	tm.resolve_state = 2;
	tm.leader = i;
	if (tm.from_newtask) {
		if (tm.clone_thread && tm.creator != kIdle)
			tm.leader = tasks[tm.creator].leader;
		return;
	}
	pid_t tgid = kNoTgid;
	if (i == self)
		tgid = e.tgid > 0 ? e.tgid : e.type == EventType::SliceBegin && e.a > 0 ? e.a : kNoTgid;
	if (tgid == kNoTgid || tgid == tm.id)
		return;
	uint32_t l = leader_now(tgid, i);
	if (l == kIdle)
		return;
	if (tasks[l].leader == l && tasks[l].created_at <= tasks[i].created_at)
		tasks[i].leader = l;
	else
		warnings.add("task " + std::to_string(tasks[i].id) + ": process " + std::to_string(tgid) +
			     " has no usable leader; the task is a process of its own");
}

// The task with id `tgid` that exists at event `at`: the last one created
// at or before it.  A process whose leader the trace never mentions gets an
// implicit one that exists from the start.
uint32_t Model::leader_for(pid_t tgid, uint64_t at)
{
	uint32_t found = start_.find(tgid);
	for (uint32_t g = first_created_.find(tgid); g != kNoTask && tasks[g].created_at <= static_cast<int64_t>(at);
	     g = tasks[g].next_created)
		found = g;
	if (found != kNoTask)
		return found;
	uint32_t n = new_task(tgid);
	if (n == kIdle)
		return kIdle;
	tasks[n].first_seen = at;
	tasks[n].implicit = true;
	tasks[n].leader = n;
	tasks[n].resolve_state = 2;
	start_.set(tgid, n);
	return n;
}

// Resolves a task's process: its TGID column, else the dump, else its
// creator's process (a CLONE_THREAD task_newtask), else an atrace marker's
// tgid, else its own.  A claimed leader must lead its own process (which
// depends on that leader's own claim, and so on down a chain) and exist no
// later than its member.  Written as a loop with its own stack: a chain of
// claims as long as the trace is must not overflow the program's stack.
// The claims of a cycle are all refused: each of its tasks leads itself.
void Model::resolve(uint32_t root)
{
	struct Frame {
		uint32_t task;
		uint32_t dep;       // the task its answer depends on
		bool via_creator;   // dep is its creator (else its claimed leader)
		bool dep_entered;
		bool in_cycle;      // its claim leads back to itself
	};
	std::vector<Frame> stack;
	// Starts resolving `i`; true when it waits for a dependency (pushed).
	auto enter = [&](uint32_t i) {
		if (tasks[i].resolve_state == 2)
			return false;
		if (tasks[i].resolve_state == 1) {
			// A cycle of claims: every task on it, from i's own frame
			// up, is refused its claim.
			for (size_t k = stack.size(); k-- > 0;) {
				stack[k].in_cycle = true;
				if (stack[k].task == i)
					break;
			}
			return false;
		}
		tasks[i].resolve_state = 1;
		const TaskModel &tm = tasks[i];
		pid_t tgid = tm.id;
		uint64_t at = tm.first_seen;
		if (tm.col_tgid != kNoTgid) {
			tgid = tm.col_tgid;
			at = tm.col_at;
		} else if (const DumpRow *d = dump_.find(tm.id); d && d->tgid > 0) {
			tgid = d->tgid;
		} else if (tm.from_newtask) {
			if (tm.clone_thread && tm.creator != kIdle) {
				stack.push_back({i, tm.creator, true, false, false});
				return true;
			}
		} else if (tm.atrace_tgid != kNoTgid) {
			tgid = tm.atrace_tgid;
			at = tm.atrace_at;
		}
		if (tgid != tm.id && tgid > 0) {
			uint32_t l = leader_for(tgid, at); // may grow `tasks`
			stack.push_back({i, l, false, false, false});
			return true;
		}
		tasks[i].leader = i;
		tasks[i].resolve_state = 2;
		return false;
	};
	auto complete = [&](const Frame &f) {
		TaskModel &tm = tasks[f.task];
		uint32_t l = f.dep;
		if (f.in_cycle) {
			tm.leader = f.task;
			warnings.add("task " + std::to_string(tm.id) +
				     ": the processes its trace lines claim form a cycle; the task is a process of its own");
		} else if (f.via_creator) {
			tm.leader = tasks[l].leader;
		} else if (tasks[l].leader == l && tasks[l].created_at <= tm.created_at) {
			tm.leader = l;
		} else {
			tm.leader = f.task;
			warnings.add("task " + std::to_string(tm.id) + ": process " + std::to_string(tasks[l].id) +
				     " has no usable leader; the task is a process of its own");
		}
		tm.resolve_state = 2;
	};
	if (!enter(root))
		return;
	while (!stack.empty()) {
		Frame &top = stack.back();
		if (!top.dep_entered) {
			top.dep_entered = true;
			if (enter(top.dep))
				continue;
		}
		Frame f = stack.back();
		stack.pop_back();
		complete(f);
	}
}

void Model::finish()
{
	if (!ok() || one_pass_) // one-pass rules decided everything on the way
		return;
	for (uint32_t i = 1; i < tasks.size() && ok(); i++) // grows with implicit leaders
		resolve(i);
	for (uint32_t i = 1; i < tasks.size(); i++) {
		TaskModel &tm = tasks[i];
		if (tm.first_name.empty())
			if (const DumpRow *d = dump_.find(tm.id))
				tm.first_name = d->name;
	}
	// An implicit leader is named after its process's first member.
	for (uint32_t i = 1; i < tasks.size(); i++) {
		uint32_t l = tasks[i].leader;
		if (l != kNoTask && tasks[l].implicit && tasks[l].first_name.empty())
			tasks[l].first_name = tasks[i].first_name;
	}
	if (pick_.by_comm) {
		for (TaskModel &tm : tasks) {
			if (tm.first_name == pick_.comm) {
				seen_comm_ = true;
				tm.chosen += tm.unnamed;
				tm.first_chosen = std::min(tm.first_chosen, tm.first_unnamed);
			}
		}
	}
}

uint32_t Model::choose_render(std::string &err) const
{
	if (pick_.by_comm && !seen_comm_) {
		err = "no thread is named \"" + std::string(pick_.comm.view()) + "\"";
		return kNoTask;
	}
	if (pick_.every_event && !pick_.tid && !pick_.by_comm) {
		err = "a frame period needs --render-tid or --render-comm";
		return kNoTask;
	}
	// The most markers; a tie goes to the earliest first marker.
	uint32_t best = kNoTask;
	for (uint32_t i = 1; i < tasks.size(); i++) {
		const TaskModel &t = tasks[i];
		if (!t.chosen)
			continue;
		if (best == kNoTask || t.chosen > tasks[best].chosen ||
		    (t.chosen == tasks[best].chosen && t.first_chosen < tasks[best].first_chosen))
			best = i;
	}
	// A render thread named by id needs no marker of its own (a frame
	// period, or a trace without markers: INIT never comes).
	for (uint32_t i = 1; best == kNoTask && pick_.tid && i < tasks.size(); i++)
		if (tasks[i].id == pick_.tid)
			best = i;
	if (best == kNoTask) {
		if (pick_.tid)
			err = "no task " + std::to_string(pick_.tid) + " in the trace";
		else if (pick_.by_comm)
			err = "no frame markers of a thread named \"" + std::string(pick_.comm.view()) +
			      "\" (see --frame-event, --frame-period)";
		else
			err = "no frame markers in the trace (see --frame-event, --frame-period)";
	}
	return best;
}

TaskIds::TaskIds(const Model &m) : m_(m)
{
	if (m.one_pass())
		return;
	for (uint32_t i = 1; i < m.tasks.size(); i++)
		if (m.tasks[i].created_at < 0 && !m.tasks[i].implicit)
			cur_.set(m.tasks[i].id, i);
}

uint32_t TaskIds::mention(pid_t id, uint64_t index)
{
	if (id == 0)
		return kIdle;
	uint32_t t = cur_.find(id);
	if (t != kNoTask || !m_.one_pass())
		return t;
	t = m_.start_task(id);
	if (t == kNoTask || (!m_.tasks[t].listed && m_.tasks[t].first_seen > index))
		return kNoTask;
	cur_.set(id, t);
	return t;
}

uint32_t TaskIds::create(pid_t id, uint64_t index)
{
	if (id == 0)
		return kIdle;
	uint32_t last = last_created_.find(id);
	uint32_t next = last == kNoTask ? m_.first_created(id) : m_.tasks[last].next_created;
	if (next == kNoTask || m_.tasks[next].created_at != static_cast<int64_t>(index))
		return kNoTask;
	last_created_.set(id, next);
	cur_.set(id, next);
	return next;
}

bool TaskIds::refs(const Event &e, uint64_t index, Refs &r)
{
	// The tasks the indexing pass made, in the order it made them.
	struct Finding {
		TaskIds &ids;
		uint64_t index;
		uint32_t mention(pid_t id) { return ids.mention(id, index); }
		uint32_t create(pid_t id, uint32_t, const Event &) { return ids.create(id, index); }
		uint32_t fork_child(pid_t id, uint32_t)
		{
			uint32_t last = id == 0 ? kNoTask : ids.last_created_.find(id);
			uint32_t next = id == 0 ? kNoTask : last == kNoTask ? ids.m_.first_created(id) : ids.m_.tasks[last].next_created;
			bool creates = next != kNoTask && ids.m_.tasks[next].created_at == static_cast<int64_t>(index);
			return creates ? ids.create(id, index) : mention(id);
		}
	};
	return refs_of(e, Finding{*this, index}, r);
}

} // namespace tavrik::replay
