// SPDX-License-Identifier: GPL-2.0
//
// What the reports (and the live view) say about a replay as a whole,
// gathered frame by frame: the related and the heavy threads over all
// frames, the frame times, the CPU loads.
#ifndef TAVRIK_TOOLS_REPORT_DIGEST_H
#define TAVRIK_TOOLS_REPORT_DIGEST_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tavrik/perf_ctrl.h"
#include "tools/tavrik/replay/frame.h"
#include "tools/tavrik/trace/event.h"

namespace tavrik::report {

// The tree of GET_RENDER_RT's 21 slots: slot 0 is the render thread; slots
// 1-4 (depth 1) the threads that woke it; slots 4h+1 .. 4h+4 (depth 2) the
// threads that woke the thread in slot h, for h = 1..4.
constexpr int kSlots = RENDER_RT_RESULT_ROWS;
int depth_of_slot(int slot);
int parent_of_slot(int slot); // -1 for slot 0

// Per thread over all frames.
struct ThreadSummary {
	pid_t pid = 0;
	trace::Comm name;        // the last name it was reported with
	uint32_t depth0 = 0, depth1 = 0, depth2 = 0; // frames at each depth
	uint64_t util_sum = 0;   // over the frames it appears in
	uint64_t woken_sum = 0;
	uint32_t present = 0;    // frames it appears in
	uint64_t util_max = 0;
};

// The related threads (GET_RENDER_RT's rows) over all frames.
class Summary : public replay::FrameSink {
public:
	void frame(const replay::Info &, const replay::Frame &f) override;
	// Render thread first, then by frames at depth 1, then at depth 2.
	std::vector<ThreadSummary> ranked() const;
	uint64_t frames() const { return frames_; }

private:
	std::map<pid_t, ThreadSummary> by_pid_;
	uint64_t frames_ = 0;
};

// The heavy threads (GET_RENDER_HT's rows) over all frames.
class HeavySummary : public replay::FrameSink {
public:
	void frame(const replay::Info &, const replay::Frame &f) override;
	// By the sum of their util over all frames (mean util over the whole
	// replay), the heaviest first.
	std::vector<ThreadSummary> ranked() const;

private:
	std::map<pid_t, ThreadSummary> by_pid_;
};

// Frame lengths over a replay and their percentiles.  Frame 1 is left out:
// its window runs from the marker where tracking started (INIT_RENDER_PID),
// not from a previous frame, so it measures the start, not a frame.
//
// Every other frame's window is kept, 8 bytes a frame: exact percentiles
// need them all, and a replay's frames are bounded by its trace (a marker,
// or a period of at least 100 us, each), whose text takes two orders of
// magnitude more per frame than this; an approximate sketch would get the
// p99 of a few hundred frames visibly wrong.
class FrameTimes : public replay::FrameSink {
public:
	void frame(const replay::Info &, const replay::Frame &f) override;
	struct Stats {
		uint64_t frames = 0; // in the figures
		uint64_t p50 = 0, p95 = 0, p99 = 0, max = 0; // ns, nearest rank
		uint64_t slow_over = 0; // 1.5 x the median: a longer frame is slow
		uint64_t slow = 0;      // frames longer than slow_over
	};
	// Sorts what it keeps: call once, at the end.
	Stats stats();
	uint64_t first_window() const { return first_window_; }
	bool has_first() const { return has_first_; }

private:
	std::vector<uint64_t> windows_;
	uint64_t first_window_ = 0;
	bool has_first_ = false;
};

// What every report says about the replay as a whole, gathered as the
// frames come: once per replay, for all its reports (Reports, report.h).
class Digest : public replay::FrameSink {
public:
	void frame(const replay::Info &info, const replay::Frame &f) override;
	// At the end, once, before the figures are read.
	void finish() { times_stats_ = times.stats(); }
	const FrameTimes::Stats &time_stats() const { return times_stats_; }

	Summary related;
	HeavySummary heavy;
	FrameTimes times;
	uint64_t frames = 0;
	uint64_t lost_frames = 0;               // frames whose window holds a loss
	std::vector<uint64_t> cpu_util_sum;     // per CPU shown (see shown_cpus)
	uint64_t dqb_max = 0;

private:
	FrameTimes::Stats times_stats_;
};

// The reports' title: "tavrik replay of FILE", or for a live run "tavrik
// live run of GAME/PID" (and the file it was recorded in).  Not escaped.
std::string title(const replay::Info &info);

// The CPUs whose loads a frame shows: GET_FRAME_INFO's record has CPUs 0-7,
// and a machine with fewer has no others.
int shown_cpus(const replay::Info &info);

} // namespace tavrik::report

#endif // TAVRIK_TOOLS_REPORT_DIGEST_H
