// SPDX-License-Identifier: GPL-2.0
//
// What a replay hands on: each frame's answers (Frame), what the replay
// found about its trace and the daemon's start (Info), and the sinks that
// take them (FrameSink).  The reports see the replay through these alone.
#ifndef TAVRIK_TOOLS_REPLAY_FRAME_H
#define TAVRIK_TOOLS_REPLAY_FRAME_H

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/tavrik/trace/event.h"
#include "tools/tavrik/trace/stats.h"
#include "tools/tavrik/trace/time_order.h"

namespace tavrik::replay {

struct Row {
	int slot = 0;
	pid_t pid = 0;     // the trace's id
	trace::Comm name;  // the task's name at the query
	uint64_t util = 0;
	uint32_t woken_count = 0;
};

// A thread's state at each moment of a frame's window, as the scheduler
// events tell it (docs/replay.md#why-a-frame-was-slow has the rules):
//  - Running: from a sched_switch onto a CPU to the next switch off it;
//  - Runnable: after a switch off with prev_state R or R+ (preempted), or
//    from its wake-up (sched_waking, else sched_wakeup; sched_wakeup_new
//    for a new task) until it next runs, waiting for a CPU;
//  - Blocked: after a switch off with a prev_state that holds D, until its
//    wake-up;
//  - Sleeping: after a switch off with any other prev_state, until its
//    wake-up;
//  - Unknown: until the first event that tells it (a state told before
//    the window carries into it), and after lost data on its CPU.
// The order is the JSON's and the arrays' below.
enum class ThreadState : uint8_t { Running, Runnable, Blocked, Sleeping, Unknown };
constexpr size_t kThreadStates = 5;
// "running", "runnable", "blocked", "sleeping", "unknown".
const char *state_name(ThreadState s);

// A task as the explanation names it: its id, its process's and its name
// at the frame's query.  Id 0 is a CPU's idle task, named "<idle>".
struct Who {
	pid_t pid = 0;
	pid_t tgid = 0;
	trace::Comm comm;
};

// What held a CPU while a thread waited for it: a task that ran there, and
// for how long of the thread's wait.
struct HeldBy {
	Who who;
	uint64_t ns = 0;
};

// A thread's window split by state: the five sum exactly to the window.
struct ThreadStates {
	Who who;
	std::array<uint64_t, kThreadStates> ns{}; // by ThreadState
	// While it was runnable, the tasks that ran on the CPU it waited on,
	// the longest first (at most three; fewer when fewer ran there, or
	// when what ran there is not known).
	std::array<HeldBy, 3> behind{};
	uint8_t behind_n = 0;
};

// How a path segment's thread was woken at the segment's start, when it
// starts at a wake-up: by the thread of the segment before it, from an
// interrupt (the wake-up was made in interrupt context), or by a CPU's idle
// task.  The path goes on back through the waking thread only; an
// interrupt or an idle CPU ends its chain of wakers there, so the thread's
// own sleep is on the path before it.
enum class Woken : uint8_t { No, ByThread, ByInterrupt, ByIdle };

// A piece of the frame's critical path: one thread in one state.
struct PathSegment {
	Who who;
	ThreadState state = ThreadState::Unknown;
	Woken woken = Woken::No;
	ThreadState woken_from = ThreadState::Unknown; // with `woken`: the state the wake-up ended
	int16_t cpu = -1;      // where it ran or waited to run; -1: none (asleep) or not known
	int16_t wake_cpu = -1; // with `woken`: the CPU the wake-up was made on
	uint64_t start_ns = 0; // host clock, as Frame::ts_ns
	uint64_t dur_ns = 0;
};

// Why a frame took as long as it did, worked out by the replay beside the
// module's answers, from the same events on the same clock
// (replay/explain.h).  Every report, the live view and a comparison of
// runs read it from here.
struct Explanation {
	bool made = false;    // the replay explained the frame (Options::explain)
	// The window's history was kept whole; false when it held more than
	// the replay keeps (kMaxWindowHistory, explain.h): the earliest part
	// is then unknown, and said so, never a different path.
	bool complete = true;
	// The render thread first, then each thread of the frame's
	// GET_RENDER_RT rows once, in slot order.
	std::vector<ThreadStates> states;
	// Walked back from the frame's end on the render thread: while a
	// thread runs or is runnable the path stays on it; where it slept or
	// was blocked the path goes to the thread that woke it, at the
	// wake-up, through threads of any process, to the window's start.  In
	// time order; its segments tile the window (contiguous, summing to
	// Frame::window_ns); adjacent segments of one thread in one state are
	// one.
	std::vector<PathSegment> path;
	// One line a person reads, from the path's largest parts, in ms and
	// per cent of the window ("waited 180.2 ms (80%) on llvmpipe-3/12112
	// (ran 150.0 ms)").
	std::string cause;
};

struct Frame {
	uint32_t n = 0;
	uint64_t ts_ns = 0;     // host clock at the query
	uint64_t window_ns = 0; // since the previous marker's query
	bool lost = false;      // data was lost within the window (see Info::losses)
	int rt_ret = 0;
	int related_thread_nr = 0;
	std::vector<Row> rt;    // non-empty slots, in slot order
	int fi_ret = 0;
	uint64_t dqb_dur = 0;
	std::array<uint64_t, 8> cpu_util{};
	int ht_ret = 0;
	std::vector<Row> ht;    // heaviest first
	Explanation explained;  // beside the module's answers, not from them
};

// What the replay found: the trace, how it was read, and the daemon's start.
struct Info {
	std::string input;        // the file's name ("live" for a live run that records nothing)
	// A live run: the game it followed ("etr/1234"), and whether its
	// events were recorded (in `input`).  A replay leaves them empty.
	std::string game;
	bool recorded = false;
	trace::ReadStats read;    // the reader's counts
	bool gzip = false;
	bool complete = true;     // the data ended where the file says it ends
	std::string input_problem; // what went wrong (or a note) otherwise
	uint64_t events = 0;      // events replayed (in time order)
	uint64_t reordered = 0;   // events merged back into time order
	uint64_t outliers = 0, too_old = 0; // events dropped for their stamps
	uint64_t too_old_for_room = 0;      // of too_old, those a whole window would have kept
	std::vector<trace::TimeOrder::Dropped> dropped_first;
	uint64_t first_ns = 0, last_ns = 0; // the replayed span, host clock
	int cpus = 0;
	// Lost data: the known count (LOST lines or a Perfetto trace's
	// ftrace_stats, plus the events the header says were overwritten), and
	// where it was lost (host clock).
	uint64_t lost_events = 0;
	std::vector<trace::Loss> losses;
	// CPUs' counts of lost events (a Perfetto trace's ftrace_stats) that
	// no one loss holds: the CPU had several, or none, of unknown size.
	std::vector<trace::ReadStats::CpuCount> lost_unplaced;
	uint64_t skipped = 0;     // events naming a task that no longer exists
	trace::Notes warnings;
	// The caps of the replay's own tables (each also a row of stats.h):
	// the process dump's names beyond those kept, and the render thread's
	// slices nested too deep to follow (of them, its dequeueBuffer and
	// queueBuffer slices, which the frames' dequeue durations need).
	uint64_t process_names_dropped = 0;
	uint64_t slices_too_deep = 0, slice_marks_too_deep = 0;

	pid_t render_tid = 0;
	pid_t tgid = 0;
	trace::Comm render_name;
	std::string process_name; // from a process dump, when the trace has one
	uint64_t markers = 0;     // the render thread's frame markers
	uint64_t frame_period_ns = 0; // markers every period instead (Options)
	// The render thread's dequeueBuffer slices replayed so far: without
	// them no frame has a dequeue duration to show.
	uint64_t dequeue_marks = 0;
	uint64_t time_base_ns = 0; // added to trace times to get host times
	uint64_t target_mhz = 0;   // the frame rate aimed at (Options::target_mhz), 0: none given
	// The display's refresh as the trace's vsync counters tick
	// (VsyncClock, replay/vsync.h): their period, and the ticks it was
	// measured from; 0 when the trace has none.
	uint64_t vsync_period_ns = 0;
	uint64_t vsync_ticks = 0;
	// Frames whose window held more scheduler changes than the
	// explanation keeps (kMaxWindowHistory): explained in part.
	uint64_t explain_incomplete = 0;
	// The daemon's start: INIT_RENDER_PID at each marker until it worked.
	bool tracked = false;
	uint64_t init_attempts = 0;
	int init_ret = 0;         // the last attempt's result
	uint64_t init_ts_ns = 0;  // host clock of the attempt that worked
	int threads = 0;          // entries INIT_RENDER_PID loaded (0 when it failed)
	uint64_t frames = 0;
	bool stopped = false;     // ended at Options::max_frames
	pid_t next_pid_base = 0;  // a pid_base for another replay in the same world

	// A replay whose answer is incomplete: the reason, empty when sound.
	std::string incomplete() const;
	// Where the trace's data is whole (host clock): the latest place a
	// CPU's data starts late (Loss::start); 0 when it is whole from the
	// start.  INIT_RENDER_PID before it is marked, as the frames whose
	// window starts before it are (their window holds that loss).
	uint64_t complete_from_ns() const;
	// The time base of everything a run says to people: seconds from the
	// trace's first replayed event (t=0).
	uint64_t origin_ns() const { return first_ns; }
	bool init_lost() const { return tracked && init_ts_ns < complete_from_ns(); }
};

// Consumers of the replay's frames, in order.  begin() comes once the
// daemon's start is known (at the INIT that worked, or at the end when none
// did), before the first frame.
class FrameSink {
public:
	virtual ~FrameSink() = default;
	virtual void begin(const Info &) {}
	virtual void frame(const Info &, const Frame &) = 0;
	virtual void end(const Info &) {}
	// The replayed events, for a sink that writes them out beside the
	// frames (the Perfetto output): the one way a replay hands on its
	// input.  A sink that wants them adds its consumers here; a replay
	// with none spends nothing on them.  Each consumer gets, on the
	// replay's thread:
	//  - the input's process dump (dump_thread(), dump_process()) as the
	//    first pass reads it, before any event;
	//  - every event the replay plays (event()), in its time order, with
	//    the trace's own stamps, just before it is played: after the frames
	//    of the markers before it, before the frame it marks.  Its carried
	//    values are there when the consumer reads_carried(); no event
	//    comes with its text (event_with_text() is not called).
	// The events begin before begin() and end before end().
	virtual void event_consumers(std::vector<trace::Consumer *> &) {}
};

// The event consumers of a replay's sinks (FrameSink::event_consumers).
std::vector<trace::Consumer *> event_consumers(const std::vector<FrameSink *> &sinks);

// A sink that keeps every frame (tests, small tools).
class FrameList : public FrameSink {
public:
	void frame(const Info &, const Frame &f) override { frames.push_back(f); }
	std::vector<Frame> frames;
};

// Whether data was lost within (from, to]: windows are asked in time order,
// and `cursor` (0 at first) skips the losses that end before them.
bool window_has_loss(const std::vector<trace::Loss> &losses, size_t &cursor, uint64_t from, uint64_t to);

} // namespace tavrik::replay

#endif // TAVRIK_TOOLS_REPLAY_FRAME_H
