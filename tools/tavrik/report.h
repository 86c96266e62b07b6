// SPDX-License-Identifier: GPL-2.0
//
// The replay's outputs, each a frame sink written as the frames come: the
// text report, JSON Lines and the HTML page.  Only per-thread summaries are
// kept across frames, never the frames themselves.
#ifndef TAVRIK_TOOLS_REPORT_H
#define TAVRIK_TOOLS_REPORT_H

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tools/tavrik/json.h"
#include "tools/tavrik/replay.h"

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
	bool open(const std::string &path, std::string &err);
	// Into a string instead (tests, fuzzing).
	void capture(std::string &dest) { mem_ = &dest; }
	// Writes what `buf` holds and empties it (only when it has grown
	// past a bound, unless `now`).
	void drain(std::string &buf, bool now = false);
	// Flushes and puts the file in place; false with a message.
	bool commit(std::string &err);
	bool is_stdout() const { return f_ == stdout; }

private:
	std::string path_, tmp_;
	FILE *f_ = nullptr;
	std::string *mem_ = nullptr;
	bool ok_ = true;
};

// An errno value as the kernel names it: "-ESRCH" (and "0" for success).
std::string err_name(int err);

// depth 0: the render thread (slot 0); 1: slots 1-4, the threads that woke
// it; 2: slots 5-20, the threads that woke those.
int depth_of_slot(int slot);

// Per thread over all frames.
struct ThreadSummary {
	pid_t pid = 0;
	trace::Comm name;        // the last name it was reported with
	uint32_t depth0 = 0, depth1 = 0, depth2 = 0; // frames at each depth
	uint64_t util_sum = 0;   // over the frames it appears in
	uint64_t woken_sum = 0;
	uint32_t present = 0;    // frames it appears in
};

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

// Per frame a compact tree with the CPU loads and dqb_dur; then a summary.
class TextReport : public FrameSink {
public:
	explicit TextReport(Output &out) : out_(out) {}
	void begin(const Info &info) override;
	void frame(const Info &info, const Frame &f) override;
	void end(const Info &info) override;

private:
	Output &out_;
	std::string buf_;
	Summary summary_;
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

// One self-contained page (no network): util heatmap, CPU loads, frame
// lengths and top wakers, its data inline.
class HtmlReport : public FrameSink {
public:
	HtmlReport(Output &out, std::string title);
	void begin(const Info &info) override;
	void frame(const Info &info, const Frame &f) override;
	void end(const Info &info) override;

private:
	size_t thread_index(pid_t pid, const trace::Comm &name);

	Output &out_;
	std::string title_;
	std::string buf_;
	text::Json json_;
	Summary summary_;
	std::map<std::pair<pid_t, std::string>, size_t> index_;
	std::vector<std::pair<pid_t, trace::Comm>> threads_;
};

} // namespace tavrik::replay

#endif // TAVRIK_TOOLS_REPORT_H
