// SPDX-License-Identifier: GPL-2.0
//
// What a live run reads of the machine's tasks in /proc: a task's process
// and name, the processes by name, a process's threads and its CPU time.
//
// Tasks is what the run knows of each task id: the process it belongs to
// and the latest name seen, for the header fields a line of the recording
// carries (the TGID column, the task's name).  An id met for the first time
// at the head of an event is looked up in /proc once.
#ifndef TAVRIK_TOOLS_LIVE_PROC_H
#define TAVRIK_TOOLS_LIVE_PROC_H

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/tavrik/trace/event.h"

namespace tavrik::live {

class Tasks {
public:
	struct Known {
		pid_t tgid = trace::kNoTgid;
		trace::Comm name;
	};
	// The process and name of `pid` (0: the idle task, neither): looked up
	// with `lookup` the first time the id is met.
	const Known &of(pid_t pid);
	void set(pid_t pid, pid_t tgid, const trace::Comm &name);
	void named(pid_t pid, const trace::Comm &name);
	void created(pid_t child, pid_t creator, uint64_t clone_flags, const trace::Comm &name);
	void freed(pid_t pid) { known_.erase(pid); }
	// Reads a task's process and name (default: /proc); false when the
	// task is gone.
	std::function<bool(pid_t, pid_t &, trace::Comm &)> lookup;
	uint64_t lookups = 0;

private:
	std::unordered_map<pid_t, Known> known_;
	Known none_;
};

// A task's process and name from /proc (the thread need not lead).
bool proc_task(pid_t tid, pid_t &tgid, trace::Comm &name);
// The raw name in `task_dir`/comm (task_dir: /proc/PID or
// /proc/PID/task/TID), without its newline; false when the task is gone.
bool proc_comm(const std::string &task_dir, std::string &name);

// The game's CPU seconds (all its threads): /proc/PID/stat utime + stime.
double game_cpu_s(pid_t pid);
// The process exists (whoever owns it).
bool alive(pid_t pid);
// The process named `comm` (as /proc/PID/comm has it, 15 bytes at most)
// with the highest id, 0 when none; `matches` counts them.
pid_t find_process(const std::string &comm, size_t &matches);

struct Thread {
	pid_t tid;
	trace::Comm name;
};
// The threads of a process, its leader first, then by id; their names
// text_safe().
std::vector<Thread> threads_of(pid_t pid);

} // namespace tavrik::live

#endif // TAVRIK_TOOLS_LIVE_PROC_H
