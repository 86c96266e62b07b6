// SPDX-License-Identifier: GPL-2.0
//
// Why each frame took as long as it did: the analyst's view beside the
// module's answers (Explanation, frame.h), made from the events the module
// is fed, in the same order and on the same clock.
//
// Every event the replay applies comes here too.  From each sched_switch,
// sched_waking, sched_wakeup and sched_wakeup_new it keeps every task's
// state (the rules are ThreadState's) and, for the frame window that is
// open, a history of the changes: one record per change of a task's state
// and per change of what a CPU runs.  At the frame's query the window is
// explained from that history alone:
//  - each thread's split by state: its records in the window, with the
//    state it had at the window's start (the first record's earlier one);
//  - what held the CPU a runnable thread waited on: what each CPU ran,
//    from its record at the window's start and its switches since;
//  - the critical path, walked back from the window's end on the render
//    thread through each wake-up's waker, record by record;
//  - the cause line, from the path's largest parts.
//
// Two cases the rules must get right:
//  - a sched_waking of a thread that is still running (it has set its
//    sleep state and is on its way off the CPU: the kernel finishes the
//    wake-up once the switch is done) makes it runnable from its switch
//    off with S or D, not asleep;
//  - a wake-up made in interrupt context (the event's context: the flags
//    column of tracefs text, common_flags in Perfetto), or by a CPU's idle
//    task, is the doing of no thread: the path's chain of wakers ends
//    there, and the woken thread's own sleep is on the path before it.
//
// Memory is per task and per CPU, plus the open window's history, which is
// bounded: at most kMaxWindowHistory records are kept, the latest ones.  A
// window that held more is explained from what is kept: the part before
// it is unknown on the path and in every thread's split, and the frame's
// explanation says it is incomplete (Explanation::complete), never a
// different path.  Time is linear in the events: each record is written
// once and read a bounded number of times per frame (once per thread
// explained, once for the CPUs' runs, once on the path).
#ifndef TAVRIK_TOOLS_REPLAY_EXPLAIN_H
#define TAVRIK_TOOLS_REPLAY_EXPLAIN_H

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tools/tavrik/replay/frame.h"
#include "tools/tavrik/replay/model.h"
#include "tools/tavrik/replay/tasks.h"
#include "tools/tavrik/trace/event.h"

namespace tavrik::replay {

// The records of one window the explanation keeps: 8 MiB at 32 bytes
// each.  A 16 ms frame of a whole-system trace holds a few hundred; the
// default trace's 225 ms frame some 57,000 (1.8 MiB).
constexpr size_t kMaxWindowHistory = size_t(1) << 18;

// How soon after a sched_waking that found its thread still running the
// thread's switch off with S or D must come for the waking to have met it
// on its way off (the kernel's own window is microseconds: the switch is
// the next thing the thread does, unless an interrupt comes between).
// Later, or after an event of the thread's own, the switch off is a sleep
// of its own.
constexpr uint64_t kEarlyWakeNs = 1000000; // 1 ms

// A switch's prev_state as a thread's state from the switch on: R or R+ is
// Runnable, a state that holds D Blocked, any other Sleeping.
ThreadState state_after_switch(uint16_t prev_state);

class Explainer {
public:
	// `tasks` names the tasks at the query; `cpus` is the machine's;
	// `history` the records a window keeps (less only to test the cap).
	Explainer(const Model &m, const HostTasks &tasks, int cpus, size_t history = kMaxWindowHistory);
	Explainer(const Explainer &) = delete;
	Explainer &operator=(const Explainer &) = delete;

	// One event as the replay applies it (its CPU is one the machine
	// has), with the tasks it names, at host time `now`.
	void event(const trace::Event &e, const Refs &r, uint64_t now);
	// The first window starts (where tracking started).
	void open(uint64_t at);
	// Explains the open window, from its start to `to` (the frame's
	// query), for the render thread and the threads of the frame's
	// GET_RENDER_RT rows; the next window starts at `to`.
	void explain(uint32_t render, const std::vector<Row> &rt, uint64_t to, Explanation &out);

private:
	// One change, numbered in its window from 0.
	struct Rec {
		uint64_t ts;
		uint32_t prev;     // back to the task's previous record (this number less its); 0: none
		uint32_t task;     // the task changed, or with `runner` what the CPU runs now (kIdle; kNoTask: not known)
		uint32_t waker;    // a wake-up by a thread: the thread
		int16_t cpu;       // where the task runs or waits in its new state (-1: not known, or asleep)
		int16_t from_cpu;  // the same for the state it leaves
		int16_t wake_cpu;  // a wake-up: the CPU it was made on
		ThreadState from, to;
		Woken woken;       // a wake-up: how (No: not one)
		bool runner;       // the record changes what `cpu` runs
	};
	static_assert(sizeof(Rec) == 32);

	// A task now.
	struct Live {
		ThreadState state = ThreadState::Unknown;
		int16_t cpu = -1;         // running: where; runnable: where it waits (-1: not known)
		bool woken_early = false; // a waking came while it still ran: its switch off leaves it runnable
		uint64_t early_ts = 0;    // when that waking came
		uint64_t last = 0;        // its latest record in window `window`: its number + 1 (0: none)
		uint64_t window = 0;
	};

	// A task's records in the window being explained, in order.
	struct History {
		std::vector<uint64_t> recs; // record numbers
		bool cut = false;           // its earlier records were not kept
		ThreadState start = ThreadState::Unknown; // its state at the window's start (unless cut)
		int16_t start_cpu = -1;
	};
	// A stretch of one state of a task, as the explanation walks it.
	struct Stretch {
		ThreadState state;
		int16_t cpu;
		uint64_t from, to;
	};

	void grow();
	Live &live(uint32_t task) { return live_[task]; }
	void set(uint32_t task, ThreadState to, int16_t cpu, uint64_t now, Woken woken = Woken::No, uint32_t waker = kNoTask,
		 int16_t wake_cpu = -1);
	void runner(int cpu, uint32_t task, uint64_t now);
	void record(const Rec &r);
	void switched(const trace::Event &e, const Refs &r, uint64_t now);
	void woken(const trace::Event &e, const Refs &r, uint64_t now);
	void lost(int cpu, uint64_t since);

	const Rec &at(uint64_t n) const
	{
		const uint64_t i = n % cap_;
		return chunks_[i / kChunk][i % kChunk];
	}
	uint64_t first_kept() const { return count_ > cap_ ? count_ - cap_ : 0; }
	const History &history(uint32_t task);
	template <class Fn> void each_stretch(const History &h, uint64_t to, Fn &&fn);
	void build_runs();
	void held_by(int cpu, uint64_t from, uint64_t to, uint32_t waiting, std::vector<std::pair<uint32_t, uint64_t>> &acc);
	Who who(uint32_t task) const;
	ThreadStates states_of(uint32_t task, uint64_t to);
	std::vector<PathSegment> path_of(uint32_t render, uint64_t to, std::vector<uint32_t> &tasks, bool &complete);
	std::string cause_of(uint32_t render, const std::vector<PathSegment> &path, const std::vector<uint32_t> &tasks,
			     uint64_t window, bool complete);

	const Model &m_;
	const HostTasks &tasks_;
	const int cpus_;
	const uint64_t cap_; // the records kept of a window
	std::vector<Live> live_;
	std::vector<uint64_t> cpu_last_;    // per CPU: its latest event's time
	std::vector<uint32_t> runner_;      // per CPU: what it runs now (kNoTask: not known)
	std::vector<uint32_t> runner_open_; // per CPU: what it ran when the window started
	// The open window: its number (0: none yet), start, records.
	uint64_t window_ = 0;
	uint64_t from_ = 0;
	uint64_t count_ = 0;
	// Record n at n % cap_, in chunks made as a window first needs them
	// (and kept for the next windows): no copy as the history grows.
	static constexpr uint64_t kChunk = 4096;
	std::vector<std::unique_ptr<Rec[]>> chunks_;
	// Scratch of one explain(): the histories read, each CPU's runs.
	std::unordered_map<uint32_t, History> histories_;
	std::vector<std::vector<std::pair<uint64_t, uint32_t>>> runs_;
	bool runs_built_ = false;
};

} // namespace tavrik::replay

#endif // TAVRIK_TOOLS_REPLAY_EXPLAIN_H
