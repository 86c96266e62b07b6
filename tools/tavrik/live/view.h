// SPDX-License-Identifier: GPL-2.0
//
// What a live run shows while it runs: a screen redrawn about once a second
// when standard output is a terminal (frames per second, frame-time p50 and
// p99 over the last seconds, the frame budget, the last frames' times as a
// sparkline, the latest frame over budget with its cause, the related
// threads ranked with their depth and util as bars, the heavy threads, the
// run's own cost), a line per second otherwise (the latest slow frame's
// cause there too).  It is a frame sink fed as the frames come; it keeps
// only the frames of the last kWindowNs, and the latest slow frame.
#ifndef TAVRIK_TOOLS_LIVE_VIEW_H
#define TAVRIK_TOOLS_LIVE_VIEW_H

#include <cstdio>
#include <deque>
#include <string>

#include "tools/tavrik/replay/frame.h"
#include "tools/tavrik/report/digest.h"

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
	// The frames the screen's sparkline shows, the latest last.
	static constexpr size_t kHistory = 60;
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
	// The latest frame over budget, as the view tells it.
	struct Slow {
		uint32_t n = 0; // 0: none yet
		uint64_t ts_ns = 0, window_ns = 0;
		std::string cause;
	};
	void judge();
	std::string screen_text(const Status &s) const;
	std::string line_text(const Status &s) const;
	std::string history() const;

	std::FILE *out_;
	bool screen_, entered_ = false;
	std::deque<replay::Frame> frames_;
	replay::Info info_;
	bool tracking_ = false;
	std::string last_;
	// The budget of the frames in view (report::frame_budget: their
	// median's unless --target-fps gives one), found at each tick; the
	// frames up to `judged_` were held against it.
	report::Budget budget_;
	uint32_t judged_ = 0;
	Slow slow_;
};

} // namespace tavrik::live

#endif // TAVRIK_TOOLS_LIVE_VIEW_H
