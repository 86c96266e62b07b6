// SPDX-License-Identifier: GPL-2.0
//
// The task model of a trace: which task every id on every line means (ids
// are reused), when each task exists, which process it belongs to, and the
// name it bears at each line.
#ifndef TAVRIK_TOOLS_MODEL_H
#define TAVRIK_TOOLS_MODEL_H

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "tools/tavrik/trace.h"

namespace tavrik::replay {

constexpr uint32_t kIdle = 0;            // every CPU's idle task (id 0)
constexpr uint32_t kNoTask = 0xffffffffu;
constexpr uint64_t kCloneThread = 0x10000;

struct TaskModel {
	pid_t id = 0;
	int64_t created_at = -1;     // index of the creating event; -1: exists from the start
	uint32_t first_seen = 0;     // index of the first event that mentions it
	uint32_t creator = kNoTask;  // the task on the creating line
	bool from_newtask = false;   // created by task_newtask (clone flags known)
	bool clone_thread = false;
	bool implicit = false;       // a leader the trace never mentions
	pid_t col_tgid = trace::kNoTgid; // the first numeric TGID column of a line it heads
	uint32_t col_at = 0;
	pid_t atrace_tgid = trace::kNoTgid;
	uint32_t atrace_at = 0;
	uint32_t first_name = trace::kNoName;
	uint32_t leader = kNoTask;   // the task leading its process (itself for a leader)
	uint8_t resolve_state = 0;
};

// The tasks an event names: the line's task and the payload's a / b.
struct Refs {
	uint32_t self = kIdle, a = kNoTask, b = kNoTask;
};

// Calls fn(task, name) for each name an event's payload gives a task it
// refers to (a switch and a fork name both tasks, the other named events
// one).  The header's comm, the current task's name, is not among them.
template <class Fn> void for_each_payload_name(const trace::Event &e, const Refs &r, Fn &&fn)
{
	using trace::EventType;
	switch (e.type) {
	case EventType::Switch:
	case EventType::ProcessFork:
		fn(r.a, e.name_a);
		fn(r.b, e.name_b);
		break;
	case EventType::Waking:
	case EventType::WakeupNew:
	case EventType::ProcessExit:
	case EventType::ProcessFree:
	case EventType::NewTask:
	case EventType::Rename:
		fn(r.a, e.name_a);
		break;
	default:
		break;
	}
}

class Model {
public:
	explicit Model(const trace::Trace &t);

	const trace::Trace &trace;
	std::vector<TaskModel> tasks; // [0] is the idle task
	std::vector<Refs> refs;       // one per event
	pid_t max_id = 0;
	std::vector<std::string> warnings;

private:
	uint32_t mention(pid_t id, uint32_t at);
	uint32_t create(pid_t id, uint32_t at, uint32_t creator);
	uint32_t leader_for(pid_t tgid, uint32_t at);
	void resolve(uint32_t i);

	// The task each id means now: asked two or three times an event, so
	// a flat table with linear probing rather than a node map.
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
	IdMap cur_;
	// Generations of each id, in creation order.
	std::unordered_map<pid_t, std::vector<uint32_t>> gens_;
};

// A task's name at any moment: the latest payload name, else the header's.
class NameTracker {
public:
	explicit NameTracker(const Model &m);
	// Applies the names an event carries; calls changed(task) for each task
	// whose name changed.
	template <class Fn> void apply(const trace::Event &e, const Refs &r, Fn &&changed);
	uint32_t operator[](uint32_t task) const { return names_[task]; }

private:
	template <class Fn> void set_payload(uint32_t task, uint32_t name, Fn &changed)
	{
		if (task == kIdle || task == kNoTask || name == trace::kNoName)
			return;
		has_payload_[task] = true;
		if (names_[task] != name) {
			names_[task] = name;
			changed(task);
		}
	}
	std::vector<uint32_t> names_;
	std::vector<bool> has_payload_;
};

template <class Fn> void NameTracker::apply(const trace::Event &e, const Refs &r, Fn &&changed)
{
	for_each_payload_name(e, r, [&](uint32_t task, uint32_t name) { set_payload(task, name, changed); });
	if (r.self != kIdle && e.comm != trace::kNoName && !has_payload_[r.self] && names_[r.self] != e.comm) {
		names_[r.self] = e.comm;
		changed(r.self);
	}
}

} // namespace tavrik::replay

#endif // TAVRIK_TOOLS_MODEL_H
