// SPDX-License-Identifier: GPL-2.0
//
// The replay's outputs, each a frame sink written as the frames come: the
// text report, JSON Lines, the HTML page and the trace-event file.  What
// they keep across frames is bounded by the trace's tasks (per-thread
// summaries), plus 8 bytes a frame for the frame-time percentiles (see
// FrameTimes); never the frames themselves.
#ifndef TAVRIK_TOOLS_REPORT_REPORT_H
#define TAVRIK_TOOLS_REPORT_REPORT_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tavrik/perf_ctrl.h"
#include "tools/tavrik/io/json.h"
#include "tools/tavrik/replay/replay.h"

namespace tavrik::replay {

// A file being written ("-": standard output).  A file is written under a
// temporary name beside it and renamed into place by commit(), so that a
// replay that fails leaves no half-written file behind.
class Output {
public:
	Output() = default;
	~Output();
	Output(const Output &) = delete;
	Output &operator=(const Output &) = delete;
	// A regular file (or a new one) is written beside itself and put in
	// place at commit(), so that a failed run leaves no half report (a
	// symbolic link to a file stays, and its file is replaced).  Anything
	// else that exists (/dev/null, a FIFO, a terminal) is written in
	// place, never replaced.  "-" is standard output.
	bool open(const std::string &path, std::string &err);
	// Into a string instead (tests, fuzzing).
	void capture(std::string &dest) { mem_ = &dest; }
	// Writes what `buf` holds and empties it (only when it has grown
	// past a bound, unless `now`).
	void drain(std::string &buf, bool now = false);
	// Flushes and puts the file in place; false with a message.
	bool commit(std::string &err);
	bool is_stdout() const { return f_ == stdout; }
	// A write failed on the way (commit() says so too).
	void fail() { ok_ = false; }

private:
	std::string path_, tmp_; // tmp_ empty: written in place
	FILE *f_ = nullptr;
	std::string *mem_ = nullptr;
	bool ok_ = true;
};

// An errno value as the kernel names it: "-ESRCH" (and "0" for success).
std::string err_name(int err);
// A command's result for people: "ok" or "-ESRCH".
std::string result_name(int err);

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
class Summary : public FrameSink {
public:
	void frame(const Info &, const Frame &f) override;
	// Render thread first, then by frames at depth 1, then at depth 2.
	std::vector<ThreadSummary> ranked() const;
	uint64_t frames() const { return frames_; }

private:
	std::map<pid_t, ThreadSummary> by_pid_;
	uint64_t frames_ = 0;
};

// The heavy threads (GET_RENDER_HT's rows) over all frames.
class HeavySummary : public FrameSink {
public:
	void frame(const Info &, const Frame &f) override;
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
class FrameTimes : public FrameSink {
public:
	void frame(const Info &, const Frame &f) override;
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
// frames come.
class Digest : public FrameSink {
public:
	void frame(const Info &info, const Frame &f) override;
	// At the end, once.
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

// The CPUs whose loads a frame shows: GET_FRAME_INFO's record has CPUs 0-7,
// and a machine with fewer has no others.
int shown_cpus(const Info &info);

// Which frames the text report prints after its summary.
struct FrameChoice {
	enum Kind { Slowest, All, None, Slow, Range } kind = Slowest;
	uint32_t from = 0, to = 0; // Range: frames from..to
	// "all", "none", "slow", "N" or "N-M"; false for anything else.
	bool parse(const std::string &s);
};

// A summary that answers "which threads matter to this game's frames?"
// first, then the frames chosen (by default the slowest), each a tree.
// Frames are printed after the summary, which needs all of them: each
// chosen frame's text is kept in an unlinked temporary file until the end
// (the slowest few in memory).
class TextReport : public FrameSink {
public:
	explicit TextReport(Output &out, FrameChoice choice = {});
	~TextReport() override;
	TextReport(const TextReport &) = delete;
	TextReport &operator=(const TextReport &) = delete;
	void frame(const Info &info, const Frame &f) override;
	void end(const Info &info) override;

	// How many of the slowest frames the default choice prints.
	static constexpr size_t kSlowest = 5;
	struct Kept; // a frame's text, with what choosing it needs

private:
	bool spools() const;
	void spool(const Kept &k);
	void summary(const Info &info);
	void frames_chosen(const Info &info);
	void print(const Info &info, const Kept &k);

	Output &out_;
	FrameChoice choice_;
	std::string buf_;
	Digest digest_;
	int spool_fd_ = -1;
	bool spool_failed_ = false;
	std::string spool_err_;
	uint64_t spooled_ = 0;
	std::vector<Kept> slowest_; // a min-heap of the kSlowest slowest
	uint64_t median_ = 0;       // set at the end, for the "x the median" note
};

// JSON Lines: the header object, then one object per frame.
class JsonLines : public FrameSink {
public:
	explicit JsonLines(Output &out) : out_(out), json_(buf_) {}
	void begin(const Info &info) override;
	void frame(const Info &info, const Frame &f) override;
	void end(const Info &info) override;

private:
	Output &out_;
	std::string buf_;
	text::Json json_;
};

// Threads are numbered in the page's and the trace-event file's data as
// they first appear; rows refer to them by number.  A thread that is
// renamed during the replay gets a new number for its new name.
class ThreadIndex {
public:
	size_t of(pid_t pid, const trace::Comm &name);
	const std::vector<std::pair<pid_t, trace::Comm>> &all() const { return threads_; }

private:
	std::map<std::pair<pid_t, std::string>, size_t> index_;
	std::vector<std::pair<pid_t, trace::Comm>> threads_;
};

// One self-contained page (no network): the replay on a time axis that
// zooms (frame lengths, the related threads' util heat map, CPU loads,
// lost data), a selected frame's wake tree, and the summary's tables.  Its
// data is written inline as the frames come.
class HtmlReport : public FrameSink {
public:
	HtmlReport(Output &out, std::string title);
	void begin(const Info &info) override;
	void frame(const Info &info, const Frame &f) override;
	void end(const Info &info) override;

private:
	Output &out_;
	std::string title_;
	std::string buf_;
	text::Json json_;
	Digest digest_;
	ThreadIndex threads_;
	uint64_t origin_ = 0; // the replay's first event, host clock
};

// The replay in the Chrome trace-event JSON format (the Perfetto UI and
// chrome://tracing open it): the game's process with a track per thread;
// each frame a slice on the render thread's track and on the track of each
// thread of its tree; the wake edges as flows; per-thread util and
// woken_count, and the CPU loads, as counters; lost data as instants.
class TraceJson : public FrameSink {
public:
	explicit TraceJson(Output &out) : out_(out), json_(buf_) {}
	void begin(const Info &info) override;
	void frame(const Info &info, const Frame &f) override;
	void end(const Info &info) override;

	// The pseudo-process that holds the CPU counters: above every id a
	// kernel gives, so that it is no process of the trace.
	static constexpr int64_t kCpuPid = trace::kMaxPid + 1;

private:
	void event_head(const char *ph, std::string_view name, int64_t pid, int64_t tid, uint64_t ts_ns);
	void metadata(std::string_view what, int64_t pid, int64_t tid);
	void thread_name(pid_t tid, const trace::Comm &name);
	void counters(const Frame &f, uint64_t start_ns);

	Output &out_;
	std::string buf_;
	text::Json json_;
	uint64_t origin_ = 0;
	pid_t tgid_ = 0, render_ = 0;
	std::map<pid_t, std::string> named_;   // the track names given so far
	std::vector<pid_t> last_rows_;         // the previous frame's related threads
};

} // namespace tavrik::replay

#endif // TAVRIK_TOOLS_REPORT_REPORT_H
