// SPDX-License-Identifier: GPL-2.0
//
// What a live run shows while it runs: a screen redrawn about once a second
// when standard output is a terminal (frames per second, frame-time p50 and
// p99 over the last seconds, the related threads ranked with their depth
// and util as bars, the heavy threads, the run's own cost), a line per
// second otherwise.  It is a frame sink fed as the frames come; it keeps
// only the frames of the last kWindowNs.
#ifndef TAVRIK_TOOLS_LIVE_VIEW_H
#define TAVRIK_TOOLS_LIVE_VIEW_H

#include <cstdio>
#include <deque>
#include <string>

#include "tools/tavrik/replay/frame.h"

namespace tavrik::live {

// The run's own figures, for the status lines.
struct Status {
	double elapsed_s = 0;
	uint64_t events = 0;     // handed to the replay so far
	double events_per_s = 0; // over the last second
	uint64_t lost = 0;       // events the kernel lost (pages and counters)
	double cpu_per_s = 0;    // the run's CPU seconds per second, last second
	double game_cpu_per_s = 0;
	std::string game;        // "name/pid"
};

class LiveView : public replay::FrameSink {
public:
	static constexpr uint64_t kWindowNs = 5000000000; // 5 s of frames
	LiveView(std::FILE *out, bool screen) : out_(out), screen_(screen) {}
	~LiveView() override { leave(); }
	void begin(const replay::Info &info) override;
	void frame(const replay::Info &info, const replay::Frame &f) override;
	// Redraws (or prints a line); once a second.
	void tick(const Status &s);
	// Back to the normal screen (before the final reports).
	void leave();
	// The text of the last screen (tests, the capture in docs/live.md).
	const std::string &last() const { return last_; }

private:
	std::string screen_text(const Status &s) const;
	std::string line_text(const Status &s) const;

	std::FILE *out_;
	bool screen_, entered_ = false;
	std::deque<replay::Frame> frames_;
	replay::Info info_;
	bool tracking_ = false;
	std::string last_;
};

} // namespace tavrik::live

#endif // TAVRIK_TOOLS_LIVE_VIEW_H
