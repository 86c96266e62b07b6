// SPDX-License-Identifier: GPL-2.0
//
// Replays a scheduler trace through the module in the host kernel, with a
// daemon that uses only the client library.
//
// The model, in short (README.md has it in full):
//  - events apply in file order; the host clock follows their times and is
//    held when a line is older than the clock;
//  - every task id seen is a host task; its process comes from the TGID
//    column, else the process dump, else task_newtask's CLONE_THREAD, else
//    an atrace "B|tgid|" marker, else it is a process of its own;
//  - sched_waking is the try-to-wake-up hook (current = the line's task),
//    sched_wakeup_new the new-task hook, sched_process_exit the exit probe,
//    sched_yield entries the yield hook;
//  - WALT sums: a CPU's current task is the next_pid of its last
//    sched_switch and is credited with the time since; sums are settled
//    before every exit probe and every GET_RENDER_RT;
//  - the daemon: INIT_RENDER_PID at the render thread's first frame marker,
//    then per marker GET_RENDER_RT, GET_FRAME_INFO and GET_RENDER_HT.
#ifndef TAVRIK_TOOLS_REPLAY_H
#define TAVRIK_TOOLS_REPLAY_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/tavrik/trace.h"

namespace tavrik::replay {

struct Options {
	pid_t render_tid = 0;        // 0: pick by markers (or by render_comm)
	std::string render_comm;     // the thread bearing this name with the most markers
	std::string frame_event;     // empty: an event named "swap" or an atrace eglSwapBuffers slice
	uint64_t frame_period_ns = 0; // non-zero: markers every period instead of events
	// Added to every task id but 0, so that one host world can take several
	// replays of the same trace (benchmarks).
	pid_t pid_base = 0;
	// At the end: destroy the tracking, exit every task and the daemon.
	bool cleanup = false;
	// Called now and then with (events applied, events in all).
	std::function<void(uint64_t, uint64_t)> progress;
};

struct Row {
	int slot = 0;
	pid_t pid = 0;             // the trace's id
	uint32_t name = trace::kNoName; // the task's name at the query
	uint64_t util = 0;
	uint32_t woken_count = 0;
};

struct Frame {
	uint32_t n = 0;
	uint64_t ts_ns = 0;     // host clock at the query
	uint64_t window_ns = 0; // since the previous marker's query
	int rt_ret = 0;
	int related_thread_nr = 0;
	std::vector<Row> rt;    // non-empty slots, in slot order
	int fi_ret = 0;
	uint64_t dqb_dur = 0;
	std::array<uint64_t, 8> cpu_util{};
	int ht_ret = 0;
	std::vector<Row> ht;    // heaviest first
};

struct Report {
	pid_t render_tid = 0;
	pid_t tgid = 0;
	uint32_t render_name = trace::kNoName;
	int init_ret = 0;
	bool initialised = false; // a first marker was reached
	int threads = 0;          // entries INIT_RENDER_PID loaded (0 when it failed)
	int cpus = 0;
	uint64_t markers = 0;     // the render thread's frame markers
	uint64_t time_base_ns = 0; // added to trace times to get host times
	uint64_t events = 0;      // events applied
	uint64_t skipped = 0;     // events naming a task that no longer exists
	pid_t next_pid_base = 0;  // a pid_base for another replay in the same world
	std::vector<Frame> frames;
	std::vector<std::string> warnings;
};

// Runs the replay in this process's host world (loading the module when it
// is not loaded yet).  False with a message when the trace cannot be
// replayed at all (no events, no render thread).
bool run(const trace::Trace &t, const Options &o, Report &out, std::string &err);

} // namespace tavrik::replay

#endif // TAVRIK_TOOLS_REPLAY_H
