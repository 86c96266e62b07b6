// SPDX-License-Identifier: GPL-2.0
//
// The trace's tasks in the host kernel, as a replay creates and ends them.
//
// One record per task of the model (Model::tasks, same index): its host
// task, the process it was created in, whether it exists, whether its exit
// probe has run, and its name at the current event.  A task exists from its
// creation (at the start, at its creating event, or with one-pass rules at
// its first mention) to the end of its do_exit (sched_process_free); a
// process's leader stays, as a zombie no event reaches, until its last
// thread has gone.  A task whose id a new task takes is gone by then, even
// when the trace lost the lines that ended it.
#ifndef TAVRIK_TOOLS_REPLAY_TASKS_H
#define TAVRIK_TOOLS_REPLAY_TASKS_H

#include <sys/types.h>

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "host/host.h"
#include "tools/tavrik/replay/model.h"
#include "tools/tavrik/trace/stats.h"

namespace tavrik::replay {

class HostTasks {
public:
	// With one-pass rules the names start from those the tasks had when
	// they came in (NameTracker).
	HostTasks(const Model &m, pid_t pid_base, trace::Notes &warnings);
	// Releases nothing: release() does, when the replay cleans up.
	~HostTasks() = default;
	HostTasks(const HostTasks &) = delete;
	HostTasks &operator=(const HostTasks &) = delete;

	// Records for the tasks the model added since (one-pass rules).
	void grow();

	// Host ids are the trace's plus the base (Options::pid_base).
	pid_t pid_base() const { return pid_base_; }
	pid_t host_id(uint32_t task) const { return m_.tasks[task].id + pid_base_; }
	// The task as events reach it: the idle task, or null unless it exists.
	task_struct *host_task(uint32_t task) const
	{
		return task == kIdle ? host::init_task() : all_[task].alive ? all_[task].host : nullptr;
	}
	bool born(uint32_t task) const { return all_[task].born; }
	// The leader it was created under (kNoTask before that).
	uint32_t process(uint32_t task) const { return all_[task].process; }
	const trace::Comm &name(uint32_t task) const { return names_[task]; }
	// The threads INIT_RENDER_PID finds in `leader`'s process: those that
	// exist and are not exiting.
	int live_threads(uint32_t leader) const;
	// The name of the task last created with a host id (a thread that
	// exited within the frame is still named); null for an id never given.
	const trace::Comm *name_of_host_id(pid_t id) const;
	// The task last created with a host id (kNoTask: none was).
	uint32_t task_of_host_id(pid_t id) const;

	// The names an event gives, each set on its host task.
	void apply_names(const trace::Event &e, const Refs &r);
	// Creates the task in the host kernel, in its process unless that has
	// gone (then it leads a process of its own, with a warning).
	void create(uint32_t task);
	// Creates a task that exists from the start, its leader first.
	void ensure_start_task(uint32_t task);
	// sched_process_exit (or the kprobe on do_exit): the exit probe, once;
	// from then on the task is flagged exiting.  False when the task does
	// not exist.
	bool exit(uint32_t task);
	// sched_process_free of the trace's id `id`: the rest of do_exit (the
	// exit probe first, when its line was lost).  A free owed by a task
	// that was ended early, when its id was taken, is taken by that one.
	// False when the task does not exist.
	bool free(uint32_t task, pid_t id);
	// The end of the replay, with cleanup: every task leaves the host.
	void release();

private:
	struct Record {
		task_struct *host = nullptr; // kept for a zombie leader
		uint32_t process = kNoTask;  // the leader it was created under
		uint32_t live_members = 0;   // as a leader: tasks of its process not yet finished
		bool alive = false;          // exists, and events reach it
		bool exiting = false;        // its exit probe has run
		bool born = false;           // created (alive, or finished since)
	};
	void finish(uint32_t task);
	void set_comm(uint32_t task);

	const Model &m_;
	const pid_t pid_base_;
	trace::Notes &warnings_;
	std::vector<Record> all_;
	NameTracker names_;
	std::unordered_map<pid_t, uint32_t> by_host_id_; // live tasks by host id
	std::unordered_map<pid_t, uint32_t> named_;      // the last task created with a host id
	std::unordered_map<pid_t, int> owed_frees_;      // frees of ids whose task was ended early
};

} // namespace tavrik::replay

#endif // TAVRIK_TOOLS_REPLAY_TASKS_H
