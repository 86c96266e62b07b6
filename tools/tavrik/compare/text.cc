// SPDX-License-Identifier: GPL-2.0
//
// The comparison as text: the verdict first, then the frame times side by
// side, then what moved (the render thread's states, the causes, the
// threads, the CPU loads), then each run's slowest frames.
#include <cinttypes>
#include <cmath>

#include "tools/tavrik/compare/compare.h"
#include "tools/tavrik/io/escape.h"

namespace tavrik::compare {

namespace {

using io::appendf;

// A row further down is still listed when it has a mark; see `listed` in threads().
constexpr size_t kRanked = 15; // the threads listed, by the better rank

bool is_share(Figure f) { return f == Figure::OverBudget || f == Figure::Stutters; }
bool is_fps(Figure f) { return f == Figure::Low1 || f == Figure::Low01; }

// A figure's value, and a difference of it (signed).
std::string value(Figure f, double v, uint64_t count)
{
	// `v` is a fraction for a share, frames per second for a low and nanoseconds for the rest:
	// 0.03 with a count of 12 gives "12 (3.0%)", and 16700000 gives "16.700 ms". `count` is read
	// for shares alone.
	std::string s;
	if (is_share(f))
		appendf(s, "%" PRIu64 " (%.1f%%)", count, 100 * v);
	else if (is_fps(f))
		appendf(s, "%.1f fps", v);
	else
		appendf(s, "%.3f ms", v / 1e6);
	return s;
}

// A difference, or an interval's bound, signed, in the figure's unit
// (points of a share, fps, ms).
std::string bound(Figure f, double v)
{
	std::string s;
	// The sign is printed for gains too, and the unit is left to the caller, so that an interval
	// names it once after both bounds. 0.015 of a share gives "+1.5", and -250000 ns gives
	// "-0.250".
	appendf(s, is_share(f) || is_fps(f) ? "%+.1f" : "%+.3f", is_share(f) ? 100 * v : is_fps(f) ? v : v / 1e6);
	return s;
}

const char *unit(Figure f) { return is_share(f) ? "pts" : is_fps(f) ? "fps" : "ms"; }

std::string diff(Figure f, double d) { return bound(f, d) + " " + unit(f); }

std::string pad(std::string s, size_t width) { return io::pad_columns(std::move(s), width); }

// Rounded to whole percents, so a thread in 4 of 1000 frames shows as 0%.
std::string pct(double share) { return std::to_string(static_cast<int>(std::lround(100 * share))) + "%"; }

std::string run_line(const Run &r)
{
	std::string s = io::for_terminal(r.info.input, 400) + (r.json_lines ? " (JSON Lines)" : " (replayed)") + ": ";
	appendf(s, "%" PRIu64 " frames in the figures", r.times.frames);
	// A thread id of 0 means that there is no render thread to name.
	if (r.info.render_tid)
		s += ", render thread " + io::who_for_terminal(r.info.render_name.view(), r.info.render_tid);
	if (!r.info.incomplete().empty())
		s += "; incomplete: " + io::for_terminal(r.info.incomplete(), 400);
	return s;
}

std::string updown(int change) { return change > 0 ? "up" : change < 0 ? "down" : ""; }

std::string frames_at(const std::string &where)
{
	if (where.empty())
		return "none";
	// A comma, a hyphen or a space in the list means more than one frame: "7" becomes "frame 7",
	// "3-5" becomes "frames 3-5".
	return (where.find_first_of(",- ") == std::string::npos ? "frame " : "frames ") + where;
}

void figures(const Comparison &c, std::string &s)
{
	appendf(s, "\nframe times   %-13s %-13s %-12s %s\n", "A", "B", "B - A", "verdict (95% interval of B - A)");
	for (const FigureRow &r : c.figures) {
		const Figure f = r.figure;
		// Figures other than the two shares get the stutter counts here, which value() then
		// ignores.
		const uint64_t ca = f == Figure::OverBudget ? c.over_a : c.stutters_a;
		const uint64_t cb = f == Figure::OverBudget ? c.over_b : c.stutters_b;
		std::string v = verdict_words(r.verdict);
		// At most one note follows the verdict. The order matters: a figure with too few frames
		// says how many it needs before its interval is looked at, and the max is kept out of that
		// branch because its frames_needed() is UINT64_MAX, no number to print.
		if (r.verdict == Verdict::TooFew && f != Figure::Max)
			v += " (" + std::to_string(r.needs) + " in each run needed)";
		else if (r.verdict == Verdict::NotTested)
			v += ": one frame";
		else if (r.interval.made)
			v += " (" + bound(f, r.interval.lo) + " to " + bound(f, r.interval.hi) + " " + unit(f) + ")";
		appendf(s, "  %-11s %-13s %-13s %-12s %s\n", figure_name(f), value(f, r.a, ca).c_str(), value(f, r.b, cb).c_str(),
			diff(f, r.b - r.a).c_str(), v.c_str());
	}
	appendf(s, "  budget      %.3f ms a frame (%.2f Hz, %s); over budget: longer than %.3f ms\n", c.budget.ns / 1e6,
		c.budget.hz, c.budget_from.c_str(), c.budget.over_ns / 1e6);
	if (!c.budget_note.empty())
		appendf(s, "              %s\n", c.budget_note.c_str());
	// One run over budget is enough for the line; the other then reads "none" if its list is
	// empty.
	if (c.over_a || c.over_b)
		appendf(s, "              the frames over it: A %s; B %s\n", frames_at(c.where_a).c_str(), frames_at(c.where_b).c_str());
	appendf(s, "  stutters    frames %s (the median each run's own)\n", report::stutter_rule().c_str());
}

void states_and_causes(const Comparison &c, std::string &s)
{
	// One run without explanations leaves nothing to set the other against, so both tables give
	// way to this sentence.
	if (!c.explained) {
		s += "\nthe render thread's states and the causes: not compared: a run has no per-frame explanation\n";
		return;
	}
	s += "\nrender thread, mean share of a frame's window by state (A -> B)\n";
	for (size_t k = 0; k < replay::kThreadStates; k++) {
		const Pair &p = c.states[k];
		// The limit is half of the last digit printed: -0.0004 is -0.04 points, which would round
		// to zero and keep its minus sign.
		const double d = std::fabs(p.b - p.a) < 0.0005 ? 0.0 : p.b - p.a; // no "-0.0"
		appendf(s, "  %-10s %6.1f%% -> %5.1f%%  %+6.1f pts  %s\n", replay::state_name(static_cast<replay::ThreadState>(k)),
			100 * p.a, 100 * p.b, 100 * d, updown(p.change).c_str());
	}
	appendf(s, "\ncauses, the largest part of each frame's critical path (share of the frames: A %" PRIu64 ", B %" PRIu64 ")\n",
		c.a->digest.explained, c.b->digest.explained);
	for (size_t k = 0; k < report::kCauses; k++) {
		const Pair &p = c.causes[k];
		appendf(s, "  %s %6.1f%% -> %5.1f%%  %s\n", pad(report::cause_words(static_cast<report::Cause>(k)), 66).c_str(),
			100 * p.a, 100 * p.b, updown(p.change).c_str());
	}
}

std::string marks(const ThreadRow &r)
{
	std::string s;
	for (const std::string &m : r.marks)
		s += (s.empty() ? "" : ", ") + m;
	return s;
}

// Ranks count from 1; 0 stands for a thread that has no rank in that run.
std::string rank(size_t r) { return r ? std::to_string(r) : std::string("-"); }

void threads(const Comparison &c, std::string &s)
{
	const uint64_t fa = c.a->digest.frames, fb = c.b->digest.frames;
	// A count of 0 frames gives a share of 0, not a division by zero.
	auto share = [](uint32_t n, uint64_t of) { return of ? static_cast<double>(n) / static_cast<double>(of) : 0.0; };
	// `i` is the row's place in its vector, so the cut at kRanked follows the order in which the
	// Comparison holds the rows.
	auto listed = [](const ThreadRow &r, size_t i) { return i < kRanked || !r.marks.empty(); };

	s += "\nrelated threads (GET_RENDER_RT), matched by name; share of the frames at depth 1 and 2, mean util (A -> B)\n";
	appendf(s, "  %4s %4s  %s %-15s %-15s %-13s %s\n", "A", "B", pad("thread", 20).c_str(), "depth 1", "depth 2", "mean util",
		"moved");
	size_t rest = 0;
	for (size_t i = 0; i < c.related.size(); i++) {
		const ThreadRow &r = c.related[i];
		if (!listed(r, i)) {
			rest++;
			continue;
		}
		// One lambda serves both depth columns, with true for depth 1. A thread missing from a run
		// counts as 0% there, while the render thread gets a dash, as these shares are not shown
		// for it.
		auto d = [&](bool one) {
			const double a = r.a ? share(one ? r.a->depth1 : r.a->depth2, fa) : 0.0;
			const double b = r.b ? share(one ? r.b->depth1 : r.b->depth2, fb) : 0.0;
			return r.render ? std::string("-") : pct(a) + " -> " + pct(b);
		};
		// The mean here is over the frames the thread was present in, and a thread missing from
		// the run shows a dash. The heavy threads below divide by all the run's frames: a util of
		// 800 in 10 of 100 frames is 800 here and 80 there.
		auto mean = [](const std::optional<report::ThreadSummary> &t) {
			std::string m;
			if (!t)
				return std::string("-");
			appendf(m, "%.0f", t->present ? static_cast<double>(t->util_sum) / t->present : 0.0);
			return m;
		};
		const std::string name = io::for_terminal(r.name, 60) + (r.render ? " (render)" : "");
		appendf(s, "  %4s %4s  %s %-15s %-15s %-13s %s\n", rank(r.rank_a).c_str(), rank(r.rank_b).c_str(), pad(name, 20).c_str(),
			d(true).c_str(), d(false).c_str(), (mean(r.a) + " -> " + mean(r.b)).c_str(), marks(r).c_str());
	}
	if (rest)
		appendf(s, "  ... and %zu more threads, unmoved, in fewer frames (--json has them all)\n", rest);

	s += "\nheavy threads (GET_RENDER_HT), matched by name; share of the frames listed, mean util over all frames (A -> B)\n";
	appendf(s, "  %4s %4s  %s %-15s %-13s %s\n", "A", "B", pad("thread", 20).c_str(), "frames", "mean util", "moved");
	// The count starts again, since each table reports its own unlisted rows.
	rest = 0;
	for (size_t i = 0; i < c.heavy.size(); i++) {
		const ThreadRow &r = c.heavy[i];
		if (!listed(r, i)) {
			rest++;
			continue;
		}
		// A missing thread is 0 here, not a dash: over all the frames, not being listed adds
		// nothing to the sum.
		auto mean = [](const std::optional<report::ThreadSummary> &t, uint64_t frames) {
			std::string m;
			appendf(m, "%.0f", t && frames ? static_cast<double>(t->util_sum) / static_cast<double>(frames) : 0.0);
			return m;
		};
		const std::string fr = pct(r.a ? share(r.a->present, fa) : 0) + " -> " + pct(r.b ? share(r.b->present, fb) : 0);
		appendf(s, "  %4s %4s  %s %-15s %-13s %s\n", rank(r.rank_a).c_str(), rank(r.rank_b).c_str(),
			pad(io::for_terminal(r.name, 60), 20).c_str(), fr.c_str(), (mean(r.a, fa) + " -> " + mean(r.b, fb)).c_str(),
			marks(r).c_str());
	}
	if (rest)
		appendf(s, "  ... and %zu more threads, unmoved (--json has them all)\n", rest);
	if (c.heavy.empty())
		s += "  none listed\n";

	s += "\ncpu load    mean over the frames (GET_FRAME_INFO), A -> B:";
	for (size_t k = 0; k < c.cpus.size(); k++) {
		const Pair &p = c.cpus[k];
		// The place in the vector is printed as the CPU's number, so the vector must stay in CPU
		// order. The word follows when the change is not 0.
		appendf(s, "%s cpu%zu %.0f -> %.0f%s%s", k ? "," : "", k, p.a, p.b, p.change ? " " : "", updown(p.change).c_str());
	}
	s += '\n';
}

void slowest(const Comparison &c, std::string &s)
{
	s += "\nslowest frames of each run (frame 1 left out; --html draws their trees)\n";
	for (const Run *r : {c.a, c.b}) {
		const char *side = r == c.a ? "A" : "B";
		if (r->slowest.empty())
			appendf(s, "  %s  none\n", side);
		for (const SlowFrame &f : r->slowest) {
			appendf(s, "  %s  frame %-6u %9.3f ms%s%s%s\n", side, f.n, f.window_ns / 1e6, f.lost ? " [lost data]" : "",
				f.cause.empty() ? "" : "  ", io::for_terminal(f.cause, 400).c_str());
			// The letter stands on the run's first line alone; the lines below it are indented by
			// a blank of the same width.
			side = " ";
		}
	}
}

} // namespace

// The text is appended to `s`, and what it already holds stays.
void write_text(const Comparison &c, std::string &s)
{
	s += "tavrik compare: did B change the frames of A?\n";
	appendf(s, "  A           %s\n", run_line(*c.a).c_str());
	appendf(s, "  B           %s\n", run_line(*c.b).c_str());
	appendf(s, "  verdict     B against A: %s\n", verdict_summary(c).c_str());
	appendf(s, "  moved       %s\n", moved_summary(c).c_str());
	appendf(s, "  method      %s\n", method().c_str());
	// The lines above are written even for a run without frames, so the reader still learns which
	// run it was; the tables below would have nothing to divide by.
	if (!c.a->times.frames || !c.b->times.frames) {
		s += "\nno figures: a run has no frame after the first\n";
		return;
	}
	figures(c, s);
	states_and_causes(c, s);
	threads(c, s);
	slowest(c, s);
}

} // namespace tavrik::compare
