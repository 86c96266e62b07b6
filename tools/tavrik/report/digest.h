// SPDX-License-Identifier: GPL-2.0
//
// What the reports (and the live view) say about a replay as a whole,
// gathered frame by frame: the related and the heavy threads over all
// frames, the frame times, the CPU loads.
#ifndef TAVRIK_TOOLS_REPORT_DIGEST_H
#define TAVRIK_TOOLS_REPORT_DIGEST_H

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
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
	double util_sq = 0;      // the sum of its squares (a comparison's spread)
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

// The time a frame may take: from --target-fps, else the display's vsync
// as the trace ticks it (replay/vsync.h), else the common refresh rate
// (replay::kRefreshRates) nearest the median frame time.
struct Budget {
	enum Source : uint8_t { None, Target, Vsync, Nearest } source = None;
	uint64_t ns = 0;      // one frame at the rate
	double hz = 0;        // the rate
	// A frame over budget took more than 1.5 budgets: at a display's
	// refresh it missed at least one (frames a little over one budget are
	// the markers' jitter, not a missed refresh).
	uint64_t over_ns = 0;
};
// The budget of a run whose median frame time is `median` (its Info has
// --target-fps and the vsync): what FrameTimes::stats finds, and what the
// live view judges its latest frames by.
Budget frame_budget(const replay::Info &info, uint64_t median);
// The stutter rule in words, as the reports state it ("longer than twice
// the median of the 30 frames before"): FrameTimes' rule, said once.
std::string stutter_rule();
// How the budget was found, for people: "--target-fps", "the trace's
// vsync (HW_VSYNC, ...)", "the common refresh rate nearest the median
// (24, 25, ... Hz)".
std::string budget_source(const Budget &b);

// Frame lengths over a replay and their figures.  Frame 1 is left out: its
// window runs from the marker where tracking started (INIT_RENDER_PID),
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
	// A stutter: a frame over budget (Budget::over_ns) and more than twice
	// as long as the median of the (up to) kStutterSpan frames before it:
	// a missed refresh that breaks the game's recent pace.  A frame within
	// budget is on time however short the frames before it were (a start's
	// 2 ms frame makes the 17 ms after it twice the median).
	static constexpr size_t kStutterSpan = 30;
	struct Stats {
		uint64_t frames = 0; // in the figures
		uint64_t p50 = 0, p95 = 0, p99 = 0, p999 = 0, max = 0; // ns, nearest rank
		// The 1% and 0.1% lows: the mean of the slowest 1% (0.1%) of
		// the frames, at least one frame; low_fps() makes a rate of it.
		uint64_t low1 = 0, low01 = 0;
		uint64_t stutters = 0;
		Budget budget;
		uint64_t over_budget = 0; // frames longer than budget.over_ns
		uint64_t slow_over = 0;   // 1.5 x the median (the page's orange frames)
		uint64_t slow = 0;        // frames longer than slow_over
	};
	// Sorts what it keeps: call once, at the end, with the run's Info
	// (its --target-fps and vsync).
	Stats stats(const replay::Info &info);
	uint64_t first_window() const { return first_window_; }
	bool has_first() const { return has_first_; }
	// The last frame given: whether it is in the figures, and whether it
	// was more than twice the median before it, a stutter when it is also
	// over budget (for a sink that keeps the frames in their order).
	bool took_last() const { return took_last_; }
	bool last_jump() const { return last_jump_; }
	// After stats(): the frames longer than `ns`; the stutters against a
	// budget whose "over" line is `over_ns`.
	uint64_t longer_than(uint64_t ns) const;
	uint64_t stutters_over(uint64_t over_ns) const;

	// Where the nearest-rank percentile of `per_mille` is among n sorted
	// frames (n > 0), and how many of the slowest make a low.
	static size_t rank_index(size_t n, unsigned per_mille);
	static size_t low_count(size_t n, unsigned per_mille);

private:
	std::vector<uint64_t> windows_;
	uint64_t first_window_ = 0;
	bool has_first_ = false;
	std::vector<uint64_t> jumps_; // frames more than twice the median before them
	bool took_last_ = false, last_jump_ = false;
};

// A frame time as a frame rate, frames per second (0 for 0).
double low_fps(uint64_t ns);

// A figure's mean and spread over the frames it was taken in.
struct Moments {
	uint64_t n = 0;
	double sum = 0, sq = 0;
	void add(double x)
	{
		n++;
		sum += x;
		sq += x * x;
	}
	double mean() const { return n ? sum / static_cast<double>(n) : 0.0; }
	double variance() const; // of one frame's value (n - 1 in the divisor)
};

// What a frame's critical path spent most of its window on, the cause in
// a class: the render thread's own running, its waiting for a CPU, its
// sleep that no tracked thread ended (an interrupt, an idle CPU), the
// game's other threads, other processes, or what is not known.  The class
// is the largest of these shares of the path (the first of them on a tie).
enum class Cause : uint8_t { RenderRunning, RenderRunnable, RenderAsleep, GameThreads, OtherProcesses, Unknown };
constexpr size_t kCauses = 6;
// "render_running", ...: the JSON's keys.
const char *cause_key(Cause c);
// "the render thread ran", ...: for people.
const char *cause_words(Cause c);
// The class of a frame's explanation (`render` and `tgid` are the trace's
// ids of the render thread and its process); false when it has no path.
bool cause_of(const replay::Explanation &x, pid_t render, pid_t tgid, Cause &out);

// What every report says about the replay as a whole, gathered as the
// frames come: once per replay, for all its reports (Reports, report.h).
class Digest : public replay::FrameSink {
public:
	void frame(const replay::Info &info, const replay::Frame &f) override;
	// At the end, once, before the figures are read.
	void finish(const replay::Info &info) { times_stats_ = times.stats(info); }
	const FrameTimes::Stats &time_stats() const { return times_stats_; }

	Summary related;
	HeavySummary heavy;
	FrameTimes times;
	uint64_t frames = 0;
	uint64_t lost_frames = 0;               // frames whose window holds a loss
	std::vector<uint64_t> cpu_util_sum;     // per CPU shown (see shown_cpus)
	uint64_t dqb_max = 0;
	// Frames whose four depth-1 slots were all taken: more threads may
	// have woken the render thread than the slots hold, so a ranking of
	// depth-1 threads is capped by the slots there, not measured.
	uint64_t depth1_full = 0;
	// Per CPU shown: the sum of the squares of its loads.
	std::vector<double> cpu_util_sq;
	// Where the explanation exists, over the frames of the frame times
	// (frame 1 left out): the render thread's share of each frame's
	// window in each state (replay::ThreadState's order), and the frames
	// by the class of their cause.
	std::array<Moments, replay::kThreadStates> render_states;
	std::array<uint64_t, kCauses> causes{};
	uint64_t explained = 0; // frames with a path

private:
	FrameTimes::Stats times_stats_;
};

// The reports' title: "tavrik replay of FILE", or for a live run "tavrik
// live run of GAME/PID" (and the file it was recorded in).  Not escaped.
std::string title(const replay::Info &info);

// The reports' one time base: the replay's first event (Info::first_ns).
// The text, the page and the trace-event file give times from it; the
// JSON Lines keep the trace's clock.
uint64_t time_origin(const replay::Info &info);
// A host time as seconds from the origin.
double seconds_from_origin(const replay::Info &info, uint64_t ns);
// The time base in words, for times in `unit`: "in s from the trace's
// first event (t=0), which is at 9638.830991 s on the trace's clock".
std::string time_base(const replay::Info &info, std::string_view unit = "s");

// The CPUs whose loads a frame shows: GET_FRAME_INFO's record has CPUs 0-7,
// and a machine with fewer has no others.
int shown_cpus(const replay::Info &info);

} // namespace tavrik::report

#endif // TAVRIK_TOOLS_REPORT_DIGEST_H
