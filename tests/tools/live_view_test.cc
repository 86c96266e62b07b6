// SPDX-License-Identifier: GPL-2.0
//
// The live view's screen and line: the budget of the frames in view, the
// sparkline of the last frames' times, and the latest frame over budget
// with its cause, as a run's frames come.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tools/tavrik/live/view.h"

namespace tavrik::live {
namespace {

constexpr uint64_t kMs = 1000000;

// Frames 1..windows.size() back to back, each with its window and cause.
struct LiveRun {
	replay::Info info;
	std::vector<replay::Frame> frames;
	LiveRun(const std::vector<uint64_t> &windows, const std::vector<std::string> &causes)
	{
		info.tracked = true;
		info.render_tid = 101;
		info.tgid = 100;
		uint64_t t = 100 * kMs;
		for (size_t i = 0; i < windows.size(); i++) {
			replay::Frame f;
			f.n = static_cast<uint32_t>(i + 1);
			t += windows[i];
			f.ts_ns = t;
			f.window_ns = windows[i];
			f.explained.made = true;
			f.explained.cause = causes[i];
			frames.push_back(f);
		}
	}
	std::string show(bool screen, size_t upto)
	{
		std::FILE *null = std::fopen("/dev/null", "w");
		std::string text;
		{
			LiveView v(null, screen);
			v.begin(info);
			for (size_t i = 0; i < upto; i++)
				v.frame(info, frames[i]);
			v.tick(Status{});
			text = v.last();
		}
		std::fclose(null);
		return text;
	}
};

// The line of `text` that starts with `head`, or "".
std::string line(const std::string &text, const std::string &head)
{
	for (size_t at = 0; at < text.size();) {
		size_t end = text.find('\n', at);
		std::string l = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
		if (l.rfind(head, 0) == 0)
			return l;
		if (end == std::string::npos)
			break;
		at = end + 1;
	}
	return "";
}

TEST(LiveView, TheLatestFrameOverBudgetWithItsCauseAndTheLastFramesTimes)
{
	// 100 frames of 16.667 ms (a 60 Hz budget), frame 1 long (it runs
	// from the start: never judged), frame 60 at 60 ms and frame 80 at
	// 40 ms over budget (25 ms), frame 90 at 20 ms within it.
	std::vector<uint64_t> w(100, 16667000);
	std::vector<std::string> causes(100, "render thread ran 16.0 ms (96%)");
	w[0] = 300 * kMs;
	w[59] = 60 * kMs;
	causes[59] = "waited 50.0 ms (83%) on worker/102 (ran 45.0 ms (75%))";
	w[79] = 40 * kMs;
	causes[79] = "render thread runnable 30.0 ms (75%) on CPU 2 behind hog/7\x1b[2J";
	w[89] = 20 * kMs;
	LiveRun run(w, causes);

	const std::string screen = run.show(true, 100);
	EXPECT_EQ(line(screen, "  budget"), "  budget     16.67 ms a frame (60 Hz, the refresh rate nearest the median); "
					    "2 over budget (25.0 ms) in the last 5 s")
		<< screen;
	EXPECT_EQ(line(screen, "  slow"), "  slow       frame 80 (the latest over budget), 0.3 s ago, 40.0 ms (2.40x the budget)");
	// The cause as text: no escape sequence reaches the terminal.
	EXPECT_EQ(line(screen, "  cause"), "  cause      render thread runnable 30.0 ms (75%) on CPU 2 behind hog/7\\x1b[2J");
	// Frames 41..100, a block each: half for one budget, whole for two
	// or more, five eighths for 20 ms.
	std::string want;
	for (int n = 41; n <= 100; n++)
		want += n == 60 ? "█" : n == 80 ? "█" : n == 90 ? "▅" : "▄";
	EXPECT_EQ(line(screen, "  last 60"), "  last 60    " + want + "  (a full block: 33.3 ms, two budgets, or more)");

	const std::string l = run.show(false, 100);
	EXPECT_NE(l.find(" slow frame 80 40.0ms: render thread runnable 30.0 ms (75%) on CPU 2 behind hog/7\\x1b[2J |"),
		  std::string::npos)
		<< l;

	// Before any frame over budget, and with frame 1 alone (its long
	// window measures the start).
	EXPECT_EQ(line(run.show(true, 50), "  slow"), "  slow       no frame over budget yet");
	EXPECT_EQ(run.show(false, 1).find("slow frame"), std::string::npos);
}

TEST(LiveView, TargetFpsSetsTheBudget)
{
	std::vector<uint64_t> w(40, 16667000);
	w[30] = 45 * kMs; // over 1.5 budgets at 60 Hz, not at 30 Hz (50 ms)
	LiveRun run(w, std::vector<std::string>(40, "render thread ran 16.0 ms (96%)"));
	EXPECT_EQ(line(run.show(true, 40), "  slow").rfind("  slow       frame 31 (the latest over budget)", 0), 0u);
	run.info.target_mhz = 30000;
	const std::string screen = run.show(true, 40);
	EXPECT_EQ(line(screen, "  budget"), "  budget     33.33 ms a frame (30 Hz, --target-fps); 0 over budget (50.0 ms) in the last 5 s");
	EXPECT_EQ(line(screen, "  slow"), "  slow       no frame over budget yet");
}

} // namespace
} // namespace tavrik::live
