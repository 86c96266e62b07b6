// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/live/view.h"

#include <algorithm>
#include <cinttypes>
#include <vector>

#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/report/digest.h"

namespace tavrik::live {

namespace {

using io::appendf;

std::string who(const trace::Comm &name, pid_t pid) { return io::who_for_terminal(name.view(), pid); }

// Scales util, capped at 1024, to `width` characters by integer division: 512 at width 24 gives 12
// '#' and 12 '.'. The cap keeps n from exceeding width, without which the count of dots would go
// negative.
std::string bar(uint64_t util, int width)
{
	int n = static_cast<int>(std::min<uint64_t>(util, 1024) * static_cast<uint64_t>(width) / 1024);
	return std::string(static_cast<size_t>(n), '#') + std::string(static_cast<size_t>(width - n), '.');
}

struct Window {
	double fps = 0, p50_ms = 0, p99_ms = 0;
	size_t frames = 0;
	uint64_t lost = 0;
};

// The frame time at quantile p of the sorted window lengths ms, in ms.
double percentile_ms(const std::vector<uint64_t> &ms, double p)
{
	// The index is p times the size, rounded down: 4 entries at p 0.5 give index 2, the third
	// shortest. The min keeps it on the last entry. Despite its name, ms holds nanoseconds, and
	// the division by 1e6 makes them milliseconds.
	return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))] / 1e6;
}

// "60 Hz, --target-fps" and the like: the budget's rate and where it came
// from, in a few words.
std::string budget_words(const report::Budget &b)
{
	std::string t;
	appendf(t, "%.2f ms a frame (%.0f Hz, %s)", b.ns / 1e6, b.hz,
		b.source == report::Budget::Target ? "--target-fps"
		: b.source == report::Budget::Vsync ? "the display's vsync"
						    : "the refresh rate nearest the median");
	return t;
}

} // namespace

// The frames not yet judged, against the budget of the frames in view.
void LiveView::judge()
{
	std::vector<uint64_t> w;
	for (const replay::Frame &f : frames_)
		if (f.n >= 2) // frame 1's window runs from the start
			w.push_back(f.window_ns);
	if (w.empty())
		return;
	// Puts the lower median at index (size - 1) / 2 without sorting the rest: with 4 windows that
	// is the second shortest.
	std::nth_element(w.begin(), w.begin() + static_cast<ptrdiff_t>((w.size() - 1) / 2), w.end());
	budget_ = report::frame_budget(info_, w[(w.size() - 1) / 2]);
	for (const replay::Frame &f : frames_) {
		if (f.n <= judged_ || f.n < 2)
			continue;
		// Moves on even when the frame is within budget, so a frame is judged once, against the
		// budget of the tick that first saw it. Later changes of the budget don't revisit it,
		// though screen_text() recounts the frames over budget with the current one.
		judged_ = f.n;
		// Copies what the display needs, because the frame itself may leave frames_ long before a
		// newer slow one replaces it. The loop runs from oldest to newest, so the latest slow
		// frame wins.
		if (budget_.ns && f.window_ns > budget_.over_ns)
			slow_ = {f.n, f.ts_ns, f.window_ns, f.explained.made ? f.explained.cause : std::string()};
	}
}

// The last kHistory frames' times, a character each, from an eighth to a
// whole block: two budgets (or more) are a whole block, one is half.
std::string LiveView::history() const
{
	static const char *const kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
	std::string t;
	// Zero while there is no budget; returning early then also keeps the division below from
	// dividing by zero.
	const uint64_t full = 2 * budget_.ns;
	if (!full)
		return t;
	size_t from = frames_.size() > kHistory ? frames_.size() - kHistory : 0;
	for (size_t i = from; i < frames_.size(); i++) {
		// With a 16 ms budget, full is 32 ms: a 16 ms window gives (128 + 16) / 32 = 4, the half
		// block, and a 40 ms one gives 10, cut to 8. The lower bound of 1 keeps level - 1 a valid
		// index for very short windows.
		const uint64_t w = frames_[i].window_ns;
		// To the nearest eighth: a frame on the budget is half a block.
		const uint64_t level = std::min<uint64_t>(8, std::max<uint64_t>(1, (w * 8 + full / 2) / full));
		t += kBlocks[level - 1];
	}
	return t;
}

void LiveView::begin(const replay::Info &info)
{
	info_ = info;
	tracking_ = info.tracked;
}

void LiveView::frame(const replay::Info &, const replay::Frame &f)
{
	// Trimming happens only when a frame arrives, so if frames stop coming the last ones stay in
	// view. A frame exactly kWindowNs older than the newest is kept.
	frames_.push_back(f);
	while (!frames_.empty() && frames_.front().ts_ns + kWindowNs < f.ts_ns)
		frames_.pop_front();
}

void LiveView::leave()
{
	// Shows the cursor again and leaves the alternate screen. The flag makes repeated calls
	// harmless, which matters because the destructor calls this too; out_ must still be open at
	// that point.
	if (entered_) {
		std::fputs("\x1b[?25h\x1b[?1049l", out_);
		std::fflush(out_);
		entered_ = false;
	}
}

std::string LiveView::line_text(const Status &s) const
{
	std::string t;
	appendf(t, "t=%.0fs %s", s.elapsed_s, s.game.c_str());
	if (!tracking_) {
		appendf(t, " waiting for the first frame marker");
	} else {
		size_t n = 0;
		uint64_t last = frames_.empty() ? 0 : frames_.back().ts_ns;
		std::vector<uint64_t> ms;
		for (const replay::Frame &f : frames_) {
			// The second ends at the newest frame's stamp, not at the present time, so the rate
			// doesn't fall to zero when frames stop.
			if (f.ts_ns + 1000000000 > last)
				n++;
			ms.push_back(f.window_ns);
		}
		std::sort(ms.begin(), ms.end());
		appendf(t, " fps %zu p50 %.1fms p99 %.1fms", n, percentile_ms(ms, 0.5), percentile_ms(ms, 0.99));
		if (!frames_.empty()) {
			const replay::Frame &f = frames_.back();
			int shown = 0;
			// The && raises `shown` only for rows at depth 1, so the first one printed sees 1 and
			// gets the label, and the next two get a comma.
			for (const replay::Row &r : f.rt)
				if (report::depth_of_slot(r.slot) == 1 && shown++ < 3)
					appendf(t, "%s%s", shown == 1 ? " wakers " : ",", who(r.name, r.pid).c_str());
		}
		if (slow_.n) {
			appendf(t, " slow frame %u %.1fms", slow_.n, slow_.window_ns / 1e6);
			if (!slow_.cause.empty())
				t += ": " + io::for_terminal(slow_.cause, 160);
		}
	}
	appendf(t, " | %.0f ev/s lost %" PRIu64 " cpu %.3f s/s (game %.3f)\n", s.events_per_s, s.lost, s.cpu_per_s,
		s.game_cpu_per_s);
	return t;
}

std::string LiveView::screen_text(const Status &s) const
{
	std::string t;
	appendf(t, "tavrik live  %s  %.0f s\n", s.game.c_str(), s.elapsed_s);
	if (!tracking_) {
		t += "\n  waiting for the render thread's first frame marker...\n";
	} else {
		appendf(t, "render thread %s  (process %d, INIT_RENDER_PID loaded %d threads)\n\n",
			who(info_.render_name, info_.render_tid).c_str(), info_.tgid, info_.threads);
		uint64_t last = frames_.empty() ? 0 : frames_.back().ts_ns;
		size_t in_second = 0;
		uint64_t lost = 0;
		std::vector<uint64_t> ms;
		// Built anew at each tick from the frames in view, so the ranking forgets threads that
		// appeared only in older frames.
		report::Summary related;
		for (const replay::Frame &f : frames_) {
			if (f.ts_ns + 1000000000 > last)
				in_second++;
			lost += f.lost;
			ms.push_back(f.window_ns);
			related.frame(info_, f);
		}
		std::sort(ms.begin(), ms.end());
		appendf(t, "  %zu fps    frame time p50 %.2f ms  p99 %.2f ms  (last %zu frames, %.0f s)%s\n", in_second,
			percentile_ms(ms, 0.5), percentile_ms(ms, 0.99), frames_.size(), kWindowNs / 1e9,
			lost ? "  [lost data]" : "");
		if (budget_.ns) {
			size_t over = 0;
			for (const replay::Frame &f : frames_)
				over += f.n >= 2 && f.window_ns > budget_.over_ns;
			appendf(t, "  budget     %s; %zu over budget (%.1f ms) in the last %.0f s\n",
				budget_words(budget_).c_str(), over, budget_.over_ns / 1e6, kWindowNs / 1e9);
			appendf(t, "  last %-4zu  %s  (a full block: %.1f ms, two budgets, or more)\n",
				std::min(frames_.size(), kHistory), history().c_str(), 2 * budget_.ns / 1e6);
		}
		if (slow_.n) {
			appendf(t, "  slow       frame %u (the latest over budget), %.1f s ago, %.1f ms (%.2fx the budget)\n", slow_.n,
				last > slow_.ts_ns ? (last - slow_.ts_ns) / 1e9 : 0.0, slow_.window_ns / 1e6,
				budget_.ns ? static_cast<double>(slow_.window_ns) / static_cast<double>(budget_.ns) : 0.0);
			if (!slow_.cause.empty())
				t += "  cause      " + io::for_terminal(slow_.cause, 400) + "\n";
		} else if (budget_.ns) {
			t += "  slow       no frame over budget yet\n";
		}
		t += '\n';
		// Stands in as 1 when there are no frames, so the shares below never divide by zero.
		double n = frames_.empty() ? 1.0 : static_cast<double>(frames_.size());
		appendf(t, "  related threads                  depth   share   util (mean of 1024)\n");
		size_t shown = 0;
		for (const report::ThreadSummary &k : related.ranked()) {
			if (shown++ == 10)
				break;
			// The mean covers only the frames the thread was present in, while the share below is
			// taken over all frames in view.
			uint64_t mean = k.present ? k.util_sum / k.present : 0;
			// The depth shown and the share use the same count. With 300 frames, depth1 30 and
			// depth2 90, the row reads depth 2 and 30%; a tie goes to depth 1.
			const char *depth = k.depth0 ? "render" : k.depth1 >= k.depth2 ? "1" : "2";
			double share = 100.0 * (k.depth0 ? k.depth0 : k.depth1 >= k.depth2 ? k.depth1 : k.depth2) / n;
			appendf(t, "  %-32s %-6s %5.0f%%   %s %4" PRIu64 "\n", who(k.name, k.pid).c_str(), depth, share,
				bar(mean, 24).c_str(), mean);
		}
		t += "\n  heavy threads (last frame)\n";
		if (!frames_.empty()) {
			shown = 0;
			for (const replay::Row &r : frames_.back().ht) {
				if (shown++ == 5)
					break;
				appendf(t, "  %-32s %s %4" PRIu64 "\n", who(r.name, r.pid).c_str(), bar(r.util, 24).c_str(), r.util);
			}
		}
	}
	appendf(t, "\n  %.0f events/s handled (%" PRIu64 " in all), lost %" PRIu64
		   "; this run %.3f CPU s/s, the game %.3f CPU s/s\n  q or Ctrl-C ends the run and writes the reports\n",
		s.events_per_s, s.events, s.lost, s.cpu_per_s, s.game_cpu_per_s);
	return t;
}

void LiveView::tick(const Status &s)
{
	// Must come before either text is made, as both read slow_ and the screen also reads budget_.
	judge();
	if (!screen_) {
		last_ = line_text(s);
		std::fputs(last_.c_str(), out_);
		std::fflush(out_);
		return;
	}
	if (!entered_) {
		// Switches to the alternate screen and hides the cursor on the first redraw only; leave()
		// undoes both.
		std::fputs("\x1b[?1049h\x1b[?25l", out_);
		entered_ = true;
	}
	last_ = screen_text(s);
	std::fputs("\x1b[H\x1b[2J", out_);
	std::fputs(last_.c_str(), out_);
	std::fflush(out_);
}

} // namespace tavrik::live
