// SPDX-License-Identifier: GPL-2.0
//
// Replays a scheduler trace through the module in the host kernel, with a
// daemon that uses only the client library, and hands each frame's answers
// to frame sinks as they come.
//
// The file is read and decoded once, streaming, with bounded memory: the
// first pass builds the task model (Model) and keeps the events it
// decoded (EventSpool), then the render thread is picked, and the second
// pass drives the host kernel with the kept events: both see the same
// events in the same order (TimeOrder's).
//
// The model, in short (docs/replay.md has it in full):
//  - events apply in time order; the host clock follows their stamps;
//  - every task id seen is a host task; its process comes from the TGID
//    column, else the process dump, else task_newtask's CLONE_THREAD, else
//    an atrace "B|tgid|" marker, else it is a process of its own;
//  - sched_waking is the try-to-wake-up hook (current = the line's task),
//    sched_wakeup_new the new-task hook, sched_process_exit the exit probe,
//    sched_yield entries the yield hook;
//  - WALT sums: every sched_switch is played into the host kernel's
//    sched-walt model (host::walt_switch): a CPU's current task is the
//    next_pid of its last switch and is credited with the time since;
//  - the daemon: INIT_RENDER_PID at the render thread's frame markers until
//    it succeeds (a daemon retries), then per marker GET_RENDER_RT,
//    GET_FRAME_INFO and GET_RENDER_HT.
#ifndef TAVRIK_TOOLS_REPLAY_REPLAY_H
#define TAVRIK_TOOLS_REPLAY_REPLAY_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/tavrik/io/input.h"
#include "tools/tavrik/replay/frame.h"
#include "tools/tavrik/trace/event.h"
#include "tools/tavrik/trace/time_order.h"

namespace tavrik::replay {

// The shortest frame period: below it a period is refused.
constexpr uint64_t kMinFramePeriodNs = 100000; // 100 us

struct Options {
	pid_t render_tid = 0;        // 0: pick by markers (or by render_comm)
	std::string render_comm;     // the thread bearing this name with the most markers
	std::string frame_event;     // empty: an event named "swap" or an atrace eglSwapBuffers slice
	uint64_t frame_period_ns = 0; // non-zero: markers every period instead of events
	// Added to every task id but 0, so that one host world can take several
	// replays of the same trace (benchmarks).
	pid_t pid_base = 0;
	// Non-zero: the replay ends after this many frames (the rest of the
	// trace is not replayed).
	uint64_t max_frames = 0;
	// At the end: destroy the tracking, exit every task and the daemon.
	bool cleanup = false;
	// Explain every frame (Frame::explained, explain.h): the readers then
	// decode the values the module does not read (a switch's prev_state,
	// a waking's target CPU, the interrupt context).  Off only to measure
	// what it costs.
	bool explain = true;
	// The frame rate the game aims at, in mHz (--target-fps): the frame
	// budget the reports judge frames by (0: the trace's vsync, else the
	// common refresh rate nearest the median; report/digest.h).
	uint64_t target_mhz = 0;
	// Called now and then: pass 1 (reading) with the text bytes read so far
	// (and 0, or the text's size at its end), or pass 2 (replay) with the
	// kept events' bytes replayed so far and their size.
	std::function<void(int, uint64_t, uint64_t)> progress;
};

// Runs the replay in this process's host world (loading the module when it
// is not loaded yet).  False with a message when the trace cannot be
// replayed at all (unreadable, no events, no render thread); otherwise
// `info` tells what was found, and info.incomplete() whether the answer
// can be trusted whole.
bool run(io::Input &in, const Options &o, const std::vector<FrameSink *> &sinks, Info &info, std::string &err);

// The one-pass replay, for a live source.  Events come as the source hands
// them on (before time order); each is put in time order, indexed with the
// one-pass rules (model.h) and replayed at once, so frames come while the
// events do.  The replay of a recording of the same events (LiveRecorder,
// with the same facts and tasks) decides alike and gives the same frames.
//
// The sinks get begin() when tracking starts, with what was known then;
// a sink that must report what the whole run knew wraps itself in
// DeferredSinks (deferred.h).
class OnePass : public trace::Consumer {
public:
	OnePass(const Options &o, const trace::LiveFacts &facts, const std::vector<FrameSink *> &sinks);
	~OnePass() override;
	OnePass(const OnePass &) = delete;
	OnePass &operator=(const OnePass &) = delete;
	// The tasks known at the start, in the order they are to be created;
	// then start() (it loads the module when it is not loaded yet).
	void live_task(pid_t tid, pid_t tgid, const trace::Comm &name) override;
	bool start(int cpus, std::string &err);
	// The events in the order the source has them in (a file's order).
	void event(const trace::Event &e) override;
	// Or per CPU, as the CPUs' buffers give them, with a watermark saying
	// how far the CPUs were read (trace::TimeOrder::push, watermark): the
	// events under it enter in stamp order, each through `tap` first
	// (false: left out; what a recording of the run keeps).
	void push(const trace::Event &e);
	void watermark(uint64_t ts, const std::vector<bool> &drained, const trace::TimeOrder::Tap &tap);
	void dump_thread(pid_t, pid_t, const trace::Comm &) override {}
	void dump_process(pid_t, std::string_view) override {}
	// The run cannot go on (the model is full); error() says why.
	bool failed() const;
	const std::string &error() const;
	// Ends the replay: the events time order still holds (pushed events
	// should have been let through a last watermark), the last period
	// marker, the sinks' end().  False when no render thread was found.
	bool finish(std::string &err);
	// What was found so far (the caller adds what only it knows: the
	// header counts, the input's name).
	Info &info();
	uint64_t events_in() const; // handed to time order

private:
	struct Impl;
	std::unique_ptr<Impl> impl_;
};

// Why a one-pass replay found no render thread.
std::string no_render_thread(const trace::LiveFacts &f);

} // namespace tavrik::replay

#endif // TAVRIK_TOOLS_REPLAY_REPLAY_H
