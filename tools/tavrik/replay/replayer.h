// SPDX-License-Identifier: GPL-2.0
//
// The replay of events through the module in the host kernel, one event at
// a time in time order, for both drivers (replay.h): the two-pass replay
// of a file, whose model is built ahead, and the one-pass replay of a live
// run, whose model grows as the events come.
//
// Each event moves the host clock to its stamp (the clock never goes back:
// a trace that starts before it is shifted, Info::time_base_ns), is mapped
// to the model's tasks (TaskIds), and is played into the host kernel: the
// task lifecycle (HostTasks), sched-walt's switch model, the scheduler
// hooks, the render thread's buffer-queue slices (BufferQueueSlices) and
// its frame markers, at which the daemon asks for the frame's answers
// (Daemon).  Beside the module, the same events on the same clock go to the
// explanation of each frame (Explainer) and the display's vsync
// (VsyncClock).
#ifndef TAVRIK_TOOLS_REPLAY_REPLAYER_H
#define TAVRIK_TOOLS_REPLAY_REPLAYER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/tavrik/replay/daemon.h"
#include "tools/tavrik/replay/explain.h"
#include "tools/tavrik/replay/frame.h"
#include "tools/tavrik/replay/model.h"
#include "tools/tavrik/replay/replay.h"
#include "tools/tavrik/replay/slices.h"
#include "tools/tavrik/replay/tasks.h"
#include "tools/tavrik/replay/vsync.h"
#include "tools/tavrik/trace/event.h"
#include "tools/tavrik/trace/time_order.h"

namespace tavrik::replay {

class Replayer : public trace::Consumer {
public:
	Replayer(const Model &m, const Options &o, Info &info, const std::vector<FrameSink *> &sinks);
	// Whatever way the replay ends (a refused file, an answer that
	// cannot be given), the tasks, the tracking and the daemon it made
	// leave the host world with it (with Options::cleanup).
	~Replayer() override { release(); }
	Replayer(const Replayer &) = delete;
	Replayer &operator=(const Replayer &) = delete;

	// With one-pass rules: how the render thread is chosen (before start()).
	void set_rule(const trace::LiveFacts &f) { rule_ = f; }
	// first_ts kUnknownTs: taken from the first event (one-pass).
	static constexpr uint64_t kUnknownTs = UINT64_MAX;
	// Loads the module when it is not loaded yet, creates the tasks that
	// exist from the start and the daemon.  `render` is the two-pass
	// model's choice (one-pass rules choose as the markers come).
	bool start(uint32_t render, uint64_t first_ts, std::string &err);
	void event(const trace::Event &e) override;
	void dump_thread(pid_t, pid_t, const trace::Comm &) override {}
	void dump_process(pid_t, std::string_view) override {}
	// The last period marker, then the frames' sinks' end(); with
	// `cleanup`, releases the host world too.
	void finish();

	bool render_known() const { return render_ != kNoTask; }
	uint32_t render() const { return render_; }
	bool based() const { return based_; }
	bool failed() const { return failed_; }
	bool stopped() const { return info_.stopped; }
	uint64_t index() const { return index_; }

private:
	void set_time_base(uint64_t first_ts);
	void set_clock(uint64_t trace_ts);
	void bring_in(const Refs &r);
	void choose_render_now(uint32_t task);
	void decide_render(uint32_t task);
	void apply(const trace::Event &e, const Refs &r);
	void marker() { daemon_.marker(render_, clock_); }
	void release();

	const Model &m_;
	const Options &o_;
	Info &info_;
	TaskIds ids_;
	HostTasks tasks_;
	Daemon daemon_;
	BufferQueueSlices slices_;
	const std::vector<trace::Consumer *> event_consumers_; // the sinks' (FrameSink::event_consumers)
	std::unique_ptr<Explainer> explainer_; // made at start(), with Options::explain
	VsyncClock vsync_;
	uint64_t index_ = 0;    // events applied
	bool failed_ = false;   // an event did not match the index
	// One-pass rules: tasks are created at their first mention, and the
	// render thread is chosen as the markers come (rule_).
	const bool one_pass_;
	trace::LiveFacts rule_;
	bool based_ = false; // the time base is set
	int cpus_ = 0;
	uint64_t clock_ = 0;
	uint64_t base_ = 0;
	uint32_t render_ = kNoTask;
	bool released_ = false;
	uint64_t next_marker_ = 0; // with a frame period: the next marker's trace time
};

// What a run's time order tells of it once all its events are through:
// the counts, and every event lost (`lost_in`, those the input itself
// reported, and those a trace's header says its buffers held no room for).
// A two-pass replay and a live run fill these alike, so that the replay of
// a live run's recording reports what the live run did.
void take_time_order(Info &info, const trace::TimeOrder &order, uint64_t lost_in);

} // namespace tavrik::replay

#endif // TAVRIK_TOOLS_REPLAY_REPLAYER_H
