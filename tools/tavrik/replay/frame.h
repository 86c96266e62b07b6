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
	// Lost data: the known count (LOST lines plus the events the header
	// says were overwritten), and where it was lost (host clock).
	uint64_t lost_events = 0;
	std::vector<trace::Loss> losses;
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
};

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
