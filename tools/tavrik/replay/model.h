// SPDX-License-Identifier: GPL-2.0
//
// The task model of a trace: which task every id on every event means (ids
// are reused), when each task exists, which process it belongs to, the name
// it bears at each event, and which thread renders.
//
// The model needs to know the trace ahead of the replay (a task's process
// may first be told by a later line, a process dump may come at the end), so
// it is built in an indexing pass over the events (Model::add, then
// Model::finish), and the replay's pass maps the same events to the same
// tasks again with TaskIds.  Both passes see the same events with the same
// indexes (TimeOrder's output).  Memory is per task (at most kMaxTasks), not
// per event.
//
// One-pass rules (set_one_pass()): a live run cannot look ahead, so every
// decision about a task is made at the event that brings it in, from what
// came before it and nothing after:
//  - a task the run knew at its start (list_task(), a recording's
//    "tavrik-live-task" lines) exists from the start, in its listed
//    process, bearing its listed name;
//  - a task created by task_newtask belongs to its creator's process
//    (CLONE_THREAD) or is a process of its own, as in the two-pass rules;
//  - any other task comes into being at its first mention; its process is
//    the TGID column of that line when it heads the line (or an atrace
//    marker's tgid there), else it is a process of its own, and later
//    lines do not change it; a process whose leader was not seen yet gets
//    an implicit leader then, named after that first member;
//  - a task bears no name until a line gives it one (appear_name: the name
//    it had by the end of the event that brought it in);
//  - process dumps are not used.
// The live run and the replay of its recording both index with these
// rules, event by event, so they decide alike by construction.
#ifndef TAVRIK_TOOLS_REPLAY_MODEL_H
#define TAVRIK_TOOLS_REPLAY_MODEL_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/tavrik/trace/event_table.h"
#include "tools/tavrik/trace/id_table.h"
#include "tools/tavrik/trace/stats.h"

namespace tavrik::replay {

constexpr uint32_t kIdle = 0;            // every CPU's idle task (id 0)
constexpr uint32_t kNoTask = 0xffffffffu;
// The task generations a replay holds: beyond this the trace is refused.
constexpr size_t kMaxTasks = size_t(1) << 18;

struct TaskModel {
	pid_t id = 0;
	int64_t created_at = -1;     // index of the creating event; -1: exists from the start
	uint64_t first_seen = 0;     // index of the first event that mentions it
	uint32_t creator = kNoTask;  // the task on the creating line
	uint32_t leader = kNoTask;   // the task leading its process (itself for a leader)
	uint32_t next_created = kNoTask; // the next task created with the same id
	pid_t col_tgid = trace::kNoTgid; // the first numeric TGID column of a line it heads
	pid_t atrace_tgid = trace::kNoTgid;
	uint64_t col_at = 0, atrace_at = 0;
	trace::Comm first_name;
	bool from_newtask = false;   // created by task_newtask (clone flags known)
	bool clone_thread = false;
	bool implicit = false;       // a leader the trace never mentions
	bool forked = false;         // its sched_process_fork line was seen
	bool listed = false;         // one-pass: known at the start (list_task)
	trace::Comm appear_name;     // one-pass: its name by the end of the event that brought it in
	uint8_t resolve_state = 0;
	// Frame markers it emitted: all of them, those that count for the
	// render thread's choice, and (with --render-comm) those emitted
	// before it had any name.
	uint64_t markers = 0, chosen = 0, unnamed = 0;
	uint64_t first_chosen = UINT64_MAX, first_unnamed = UINT64_MAX;
};

// The tasks an event names: the line's task and the payload's a / b.
struct Refs {
	uint32_t self = kIdle, a = kNoTask, b = kNoTask;
};

// The tasks an event refers to, by its row's roles (trace::Role): one rule
// for both passes.  The indexing pass makes the tasks as they come
// (Model::add), the replay's pass finds the ones it made (TaskIds::refs):
// each passes its own `p`, which maps an id to a task for a role with
// mention(id), create(id, creator, event) and fork_child(id, creator)
// (kNoTask: no task).  False when an id the event refers to has no task.
template <class Pass> bool refs_of(const trace::Event &e, Pass &&p, Refs &r)
{
	r = Refs{};
	r.self = p.mention(e.pid);
	const trace::EventDef &d = trace::event_def(e.type);
	auto task = [&](trace::Role role, pid_t id) {
		switch (role) {
		case trace::Role::Mentions: return p.mention(id);
		case trace::Role::Creates: return p.create(id, r.self, e);
		case trace::Role::Forks: return p.fork_child(id, r.self);
		case trace::Role::None: break;
		}
		return kNoTask;
	};
	r.a = task(d.a, e.a);
	r.b = task(d.b, e.b);
	return r.self != kNoTask && (d.a == trace::Role::None || r.a != kNoTask) && (d.b == trace::Role::None || r.b != kNoTask);
}

// Calls fn(task, name) for each name an event's payload gives a task it
// refers to (trace::for_each_payload_name).
template <class Fn> void for_each_payload_name(const trace::Event &e, const Refs &r, Fn &&fn)
{
	trace::for_each_payload_name(e, r.a, r.b, fn);
}

// A task's name at any moment: the latest payload name, else the header's.
class NameTracker {
public:
	NameTracker() = default;
	// Starting from the tasks' first names (the replay's pass), or with
	// one-pass rules from the names they had when they came in.
	explicit NameTracker(const std::vector<TaskModel> &tasks, bool one_pass = false);
	// One-pass: the tasks the model has added since.
	void grow_from(const std::vector<TaskModel> &tasks);
	void grow(size_t n)
	{
		if (names_.size() < n) {
			names_.resize(n);
			has_payload_.resize(n, false);
		}
	}
	// Applies the names an event carries; calls changed(task) for each task
	// whose name changed.
	template <class Fn> void apply(const trace::Event &e, const Refs &r, Fn &&changed);
	const trace::Comm &operator[](uint32_t task) const { return names_[task]; }

private:
	template <class Fn> void set_payload(uint32_t task, const trace::Comm &name, Fn &changed)
	{
		if (task == kIdle || task == kNoTask || name.empty())
			return;
		has_payload_[task] = true;
		if (!(names_[task] == name)) {
			names_[task] = name;
			changed(task);
		}
	}
	std::vector<trace::Comm> names_;
	std::vector<bool> has_payload_;
};

template <class Fn> void NameTracker::apply(const trace::Event &e, const Refs &r, Fn &&changed)
{
	for_each_payload_name(e, r, [&](uint32_t task, const trace::Comm &name) { set_payload(task, name, changed); });
	if (r.self != kIdle && !e.comm.empty() && !has_payload_[r.self] && !(names_[r.self] == e.comm)) {
		names_[r.self] = e.comm;
		changed(r.self);
	}
}

// A flat id -> task table with linear probing: asked two or three times an
// event, so not a node map.
class IdMap {
public:
	uint32_t find(pid_t id) const
	{
		if (slots_.empty())
			return kNoTask;
		for (size_t i = hash(id);; i = (i + 1) & (slots_.size() - 1)) {
			if (slots_[i].task == kNoTask)
				return kNoTask;
			if (slots_[i].id == id)
				return slots_[i].task;
		}
	}
	void set(pid_t id, uint32_t task);

private:
	struct Slot {
		pid_t id = 0;
		uint32_t task = kNoTask; // kNoTask: empty
	};
	size_t hash(pid_t id) const
	{
		return static_cast<size_t>((static_cast<uint32_t>(id) * 0x9e3779b1u) >> 8) & (slots_.size() - 1);
	}
	std::vector<Slot> slots_;
	size_t used_ = 0;
};

// What picks the render thread.
struct RenderPick {
	pid_t tid = 0;            // 0: by markers (or by comm)
	trace::Comm comm;         // empty: any name
	bool by_comm = false;
	bool every_event = false; // a frame period: every line a thread heads counts
};

class Model {
public:
	explicit Model(RenderPick pick);

	// Before the first add(): index with the one-pass rules (above).
	void set_one_pass() { one_pass_ = true; }
	bool one_pass() const { return one_pass_; }
	// One-pass: a task known at the start, before the first event.
	void list_task(pid_t tid, pid_t tgid, const trace::Comm &name);

	// The indexing pass: every event in replay order, and the dump's rows.
	void add(const trace::Event &e);
	void dump_thread(pid_t tid, pid_t tgid, const trace::Comm &name);
	void dump_process(pid_t pid, std::string_view name);
	// False (with a message) once the trace is beyond what the model holds.
	bool ok() const { return error_.empty(); }
	const std::string &error() const { return error_; }
	// After the last event: resolves processes and names.
	void finish();

	// The render thread by RenderPick's rules; kNoTask with a message.
	uint32_t choose_render(std::string &err) const;

	std::vector<TaskModel> tasks; // [0] is the idle task
	uint64_t events = 0;          // events added
	pid_t max_id = 0;
	trace::Notes warnings;
	// The process dump's process names (by leader id), for the report: at
	// most kMaxTasks of them (each up to 255 bytes); the names of more
	// processes are counted, not kept (the frames do not use them).
	std::unordered_map<pid_t, std::string> process_names;
	uint64_t process_names_dropped = 0;

	// The task an id first means in the replay, and the first task created
	// with it (later ones follow TaskModel::next_created).
	uint32_t start_task(pid_t id) const { return start_.find(id); }
	uint32_t first_created(pid_t id) const { return first_created_.find(id); }

private:
	uint32_t mention(pid_t id);
	uint32_t create(pid_t id, uint32_t creator);
	uint32_t new_task(pid_t id);
	uint32_t leader_for(pid_t tgid, uint64_t at);
	void resolve(uint32_t i);
	void resolve_now(uint32_t i, const trace::Event &e, uint32_t self);
	uint32_t leader_now(pid_t tgid, uint32_t member);
	void count_marker(const trace::Event &e, uint32_t self);

	RenderPick pick_;
	std::string error_;
	IdMap cur_, start_, first_created_, last_created_;
	// The process dump's rows, by id: every id a kernel gives has its
	// row, so a dump of any size drops none.
	struct DumpRow {
		pid_t tgid = 0; // 0: the dump gave none
		trace::Comm name;
	};
	trace::IdTable<DumpRow> dump_;
	NameTracker names_; // only kept when the render thread is picked by name
	bool seen_comm_ = false;
	bool one_pass_ = false;
	std::vector<uint32_t> appeared_; // one-pass: the tasks the current event brought in
};

// The replay's pass: the tasks each event names, as the indexing pass saw
// them.  False when an event does not match the index (the file changed
// between the passes).
class TaskIds {
public:
	explicit TaskIds(const Model &m);
	bool refs(const trace::Event &e, uint64_t index, Refs &r);

private:
	// With one-pass rules a task that is not created by a line is taken
	// up at its first mention.
	uint32_t mention(pid_t id, uint64_t index);
	uint32_t create(pid_t id, uint64_t index);

	const Model &m_;
	IdMap cur_, last_created_;
};

} // namespace tavrik::replay

#endif // TAVRIK_TOOLS_REPLAY_MODEL_H
