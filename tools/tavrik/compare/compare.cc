// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/compare/compare.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "tools/tavrik/io/escape.h"

namespace tavrik::compare {

namespace {

// What each figure is called, in words and as a key, and how verdict_of() is to read a change in
// it.
struct FigureName {
	const char *name, *key;
	bool higher_is_worse;
	bool time; // a time or a rate, which kFloor applies to
};
// Indexed by the value of Figure, so the order must be that of the enum. An entry left out would
// still compile, and leave null names at the end.
constexpr FigureName kFigureNames[kFigures] = {
	{"p50", "p50_ns", true, true},           {"p95", "p95_ns", true, true},
	{"p99", "p99_ns", true, true},           {"p99.9", "p99_9_ns", true, true},
	{"max", "max_ns", true, true},           {"1% low", "low_1_fps", false, true},
	{"0.1% low", "low_0_1_fps", false, true}, {"over budget", "over_budget_share", true, false},
	{"stutters", "stutter_share", true, false},
};

Verdict verdict_of(Figure f, double a, double b, const Interval &iv, uint64_t needs, uint64_t na, uint64_t nb)
{
	// Comes before the test for equality: two runs without frames could have equal figures and
	// pass for "no change".
	if (!na || !nb)
		return Verdict::TooFew; // no figure to compare
	if (a == b)
		return Verdict::NoChange; // the same: whatever the frames
	// Equal maxima were answered above; maxima that differ get no verdict, however many frames
	// there are.
	if (f == Figure::Max)
		return Verdict::NotTested;
	if (na < needs || nb < needs || !iv.made)
		return Verdict::TooFew;
	const FigureName &n = kFigureNames[static_cast<size_t>(f)];
	const double d = b - a;
	// An interval that touches 0, say -0.2 to 1.5, is noise. A time or a rate must also move by at
	// least kFloor of A's figure; the shares have no such floor.
	if ((iv.lo <= 0 && iv.hi >= 0) || (n.time && std::fabs(d) < kFloor * std::fabs(a)))
		return Verdict::NoChange;
	// d is not 0 here, as equal figures returned above. A 1% low from 60 to 50 gives d = -10:
	// false == false, so Worse. A p99 that rises gives true == true, Worse too.
	return (d > 0) == n.higher_is_worse ? Verdict::Worse : Verdict::Better;
}

// Threads of one name are matched by their rank among those of the name.
std::vector<ThreadRow> match(const std::vector<report::ThreadSummary> &ra, const std::vector<report::ThreadSummary> &rb,
			     bool related)
{
	// Each of A's threads gets a row, then B's threads fill those rows or add their own. With
	// "worker" twice in A and once in B, the rows are "worker", matched, and "worker #2", which
	// has no b and is later marked "gone".
	std::vector<ThreadRow> rows;
	std::map<std::string, std::vector<size_t>> by_name; // rows of a name, in A's rank order
	auto label = [](const report::ThreadSummary &t, size_t nth) {
		std::string s(t.name.view());
		return nth ? s + " #" + std::to_string(nth + 1) : s;
	};
	for (size_t i = 0; i < ra.size(); i++) {
		ThreadRow r;
		r.render = related && ra[i].depth0;
		// Render threads share one key, so they are matched even when the two runs name them
		// differently; the row then keeps A's name.
		std::vector<size_t> &same = by_name[r.render ? std::string() : std::string(ra[i].name.view())];
		r.name = r.render ? std::string(ra[i].name.view()) : label(ra[i], same.size());
		r.a = ra[i];
		r.rank_a = i + 1;
		same.push_back(rows.size());
		rows.push_back(r);
	}
	// Counts B's threads of a name whether or not they found a row, so that a third "worker" in B
	// is labelled "worker #3" when A has two.
	std::map<std::string, size_t> taken; // of each name, matched so far in B
	for (size_t i = 0; i < rb.size(); i++) {
		const bool render = related && rb[i].depth0;
		const std::string key = render ? std::string() : std::string(rb[i].name.view());
		const size_t nth = taken[key]++;
		// A name that A lacks gets an empty list here, and its thread falls through to a new row.
		// Those rows are not put in the list, so two threads of B are never matched with each
		// other.
		const std::vector<size_t> &same = by_name[key];
		if (nth < same.size()) {
			rows[same[nth]].b = rb[i];
			rows[same[nth]].rank_b = i + 1;
			continue;
		}
		ThreadRow r;
		r.render = render;
		r.name = render ? std::string(rb[i].name.view()) : label(rb[i], nth);
		r.b = rb[i];
		r.rank_b = i + 1;
		rows.push_back(r);
	}
	// By the better of the two ranks (the render thread first).
	auto best = [](const ThreadRow &r) {
		// Rank 0 means that the run lacks the thread, and must sort last rather than first: ranks
		// 0 and 4 give 4, ranks 5 and 2 give 2.
		return std::min(r.rank_a ? r.rank_a : SIZE_MAX, r.rank_b ? r.rank_b : SIZE_MAX);
	};
	// Stable, so that rows with the same best rank keep the order they were added in, A's before
	// those only B has.
	std::stable_sort(rows.begin(), rows.end(), [&](const ThreadRow &x, const ThreadRow &y) {
		if (x.render != y.render)
			return x.render;
		return best(x) < best(y);
	});
	return rows;
}

// The caller chooses what the mean is over: the frames the thread was present in, or all of the
// run's. A missing thread has a sum of 0 over those frames, which counts as no load.
report::Moments util_of(const std::optional<report::ThreadSummary> &t, uint64_t over)
{
	report::Moments m;
	if (t) {
		m.sum = static_cast<double>(t->util_sum);
		m.sq = t->util_sq;
	}
	m.n = over;
	return m;
}

void mark_related(ThreadRow &r, uint64_t fa, uint64_t fb)
{
	// The render thread gets no marks; compare() sets its states side by side instead.
	if (r.render)
		return;
	if (!r.a)
		r.marks.push_back("new");
	if (!r.b)
		r.marks.push_back("gone");
	// A missing thread was at each depth in 0 frames, so a new one can be marked "entered depth 1"
	// as well as "new".
	const uint32_t a1 = r.a ? r.a->depth1 : 0, b1 = r.b ? r.b->depth1 : 0;
	const uint32_t a2 = r.a ? r.a->depth2 : 0, b2 = r.b ? r.b->depth2 : 0;
	if (int c = proportion_change(a1, fa, b1, fb))
		r.marks.push_back(!a1 ? "entered depth 1" : !b1 ? "left depth 1" : c > 0 ? "depth 1 up" : "depth 1 down");
	if (int c = proportion_change(a2, fa, b2, fb))
		r.marks.push_back(!a2 ? "entered depth 2" : !b2 ? "left depth 2" : c > 0 ? "depth 2 up" : "depth 2 down");
	// Over the frames each run had the thread in: one that shows up less often, but is as busy
	// when it does, is not marked for load.
	if (r.a && r.b)
		if (int c = mean_change(util_of(r.a, r.a->present), util_of(r.b, r.b->present)))
			r.marks.push_back(c > 0 ? "util up" : "util down");
}

void mark_heavy(ThreadRow &r, uint64_t fa, uint64_t fb)
{
	if (!r.a)
		r.marks.push_back("new");
	if (!r.b)
		r.marks.push_back("gone");
	if (int c = proportion_change(r.a ? r.a->present : 0, fa, r.b ? r.b->present : 0, fb))
		r.marks.push_back(c > 0 ? "in more frames" : "in fewer frames");
	// Over all frames, unlike mark_related(): half a CPU in 100 of 1000 frames counts as 5%. Being
	// present less often therefore lowers the load too.
	if (int c = mean_change(util_of(r.a, fa), util_of(r.b, fb)))
		r.marks.push_back(c > 0 ? "util up" : "util down");
}

// The frames of `r` over `over_ns` as ranges of frame numbers, the first
// kRanges of them.  The frame times' frames are frames 2, 3, ... in order.
std::string where_over(const Run &r, uint64_t over_ns)
{
	constexpr size_t kRanges = 8;
	std::string s;
	size_t ranges = 0, more = 0;
	const std::vector<uint64_t> &w = r.windows;
	// With windows 20, 5, 20, 20 and a limit of 16 the result is "2, 4-5": index 0 is frame 2. A
	// window exactly at the limit is not over it.
	for (size_t i = 0; i < w.size(); i++) {
		if (w[i] <= over_ns)
			continue;
		size_t j = i;
		while (j + 1 < w.size() && w[j + 1] > over_ns)
			j++;
		// Past the first kRanges ranges only frames are counted, so "and N more" means frames, not
		// ranges.
		if (ranges++ < kRanges)
			s += (s.empty() ? "" : ", ") + std::to_string(i + 2) + (j > i ? "-" + std::to_string(j + 2) : "");
		else
			more += j - i + 1;
		// The loop's own step then goes to j + 1, which is known not to be over, or is the end.
		i = j;
	}
	if (more)
		s += " and " + std::to_string(more) + " more";
	return s;
}

} // namespace

const char *verdict_words(Verdict v)
{
	// No default, so that a compiler can warn when a new verdict has no words; the return below is
	// for values outside the enum.
	switch (v) {
	case Verdict::NoChange: return "no change";
	case Verdict::Better: return "better";
	case Verdict::Worse: return "worse";
	case Verdict::TooFew: return "too few frames";
	case Verdict::NotTested: return "not tested";
	}
	return "?";
}

const char *verdict_key(Verdict v)
{
	switch (v) {
	case Verdict::NoChange: return "no_change";
	case Verdict::Better: return "better";
	case Verdict::Worse: return "worse";
	case Verdict::TooFew: return "too_few_frames";
	case Verdict::NotTested: return "not_tested";
	}
	return "?";
}

const char *figure_name(Figure f) { return kFigureNames[static_cast<size_t>(f)].name; }
const char *figure_key(Figure f) { return kFigureNames[static_cast<size_t>(f)].key; }

std::string method()
{
	// The numbers taken from constants follow them. The cube root, the percentiles, the 95% and
	// the 1.96 are plain text, to be changed by hand along with the calculation.
	return "B - A with its 95% interval from a circular block bootstrap (" + std::to_string(kResamples) +
	       " resamples of each run's frames in their order, blocks of the cube root of its frame count, seed " +
	       std::to_string(kSeed) + "; the interval is the 2.5th to 97.5th percentile of the resampled differences); "
	       "beyond noise: the interval leaves out 0 and the change is at least " +
	       std::to_string(static_cast<int>(kFloor * 100)) + "% of A's figure; a verdict needs " +
	       std::to_string(kMinFrames) + " frames in each run and " + std::to_string(kMinTail) +
	       " beyond a percentile or in a low (p99: " + std::to_string(frames_needed(Figure::P99)) +
	       " frames); shares and means: a two-sided test at 95% (|z| >= 1.96)";
}

std::string verdict_summary(const Comparison &c)
{
	std::string worse, better, same, few;
	for (const FigureRow &r : c.figures) {
		// A reference must bind to something, so NotTested takes few here; the test below skips it
		// before anything is added.
		std::string &to = r.verdict == Verdict::Worse    ? worse
				  : r.verdict == Verdict::Better ? better
				  : r.verdict == Verdict::TooFew ? few
				  : r.verdict == Verdict::NoChange ? same
								   : few;
		if (r.verdict == Verdict::NotTested)
			continue;
		to += (to.empty() ? "" : ", ") + std::string(figure_name(r.figure));
	}
	std::string v;
	auto part = [&](const char *what, const std::string &list) {
		if (!list.empty())
			v += (v.empty() ? "" : "; ") + std::string(what) + " " + list;
	};
	// Figures without change are listed only beside some that moved, as in "worse: p99; no change:
	// p50, p95". When none moved, one sentence stands for the whole list.
	part("worse:", worse);
	part("better:", better);
	if (!v.empty())
		part("no change:", same);
	else if (!same.empty())
		v = "no change beyond noise in the frame times";
	else
		v = "no verdict on the frame times";
	part("too few frames for:", few);
	return v;
}

// What else moved beyond noise, in one line: the render thread's states,
// the causes, how many threads and CPUs.
std::string moved_summary(const Comparison &c)
{
	std::string m;
	auto add = [&m](const std::string &what) { m += (m.empty() ? "" : "; ") + what; };
	// Without explained frames in both runs the states and causes have no basis for comparison,
	// and are left out.
	if (c.explained) {
		std::string states, causes;
		for (size_t k = 0; k < replay::kThreadStates; k++)
			if (c.states[k].change)
				io::appendf(states, "%s%s %.1f%% -> %.1f%%", states.empty() ? "" : ", ",
					replay::state_name(static_cast<replay::ThreadState>(k)), 100 * c.states[k].a, 100 * c.states[k].b);
		for (size_t k = 0; k < report::kCauses; k++)
			if (c.causes[k].change)
				io::appendf(causes, "%s%s %.1f%% -> %.1f%%", causes.empty() ? "" : ", ",
					report::cause_words(static_cast<report::Cause>(k)), 100 * c.causes[k].a, 100 * c.causes[k].b);
		if (!states.empty())
			add("the render thread's window " + states);
		if (!causes.empty())
			add("the frames' main cause: " + causes);
	}
	// A thread counts once, however many marks it has.
	auto threads = [](const std::vector<ThreadRow> &rows) {
		size_t n = 0;
		for (const ThreadRow &r : rows)
			n += !r.marks.empty();
		return n;
	};
	size_t cpus = 0;
	for (const Pair &p : c.cpus)
		cpus += p.change != 0;
	if (size_t n = threads(c.related))
		add(std::to_string(n) + " of " + std::to_string(c.related.size()) + " related threads");
	if (size_t n = threads(c.heavy))
		add(std::to_string(n) + " of " + std::to_string(c.heavy.size()) + " heavy threads");
	if (cpus)
		add(std::to_string(cpus) + " of " + std::to_string(c.cpus.size()) + " CPU loads");
	return m.empty() ? "nothing else beyond noise" : m;
}

Comparison compare(const Run &a, const Run &b)
{
	Comparison c;
	// The result points to both runs and does not copy them, so they must outlive it; a temporary
	// passed here would leave it dangling.
	c.a = &a;
	c.b = &b;
	// One budget: --target-fps gives both theirs; else A's.
	c.budget = a.times.budget;
	c.budget_from = a.times.budget.source == report::Budget::Target ? report::budget_source(c.budget)
									 : "A's: " + report::budget_source(c.budget);
	if (b.times.budget.ns != a.times.budget.ns && b.times.frames)
		c.budget_note = "B's own would be " + std::to_string(b.times.budget.hz).substr(0, 6) + " Hz (" +
				report::budget_source(b.times.budget) + ")";
	// B is counted against the common budget too, even when its own differs, so that both counts
	// mean the same.
	c.over_a = a.digest.times.longer_than(c.budget.over_ns);
	c.over_b = b.digest.times.longer_than(c.budget.over_ns);
	c.where_a = where_over(a, c.budget.over_ns);
	c.where_b = where_over(b, c.budget.over_ns);

	c.stutters_a = a.digest.times.stutters_over(c.budget.over_ns);
	c.stutters_b = b.digest.times.stutters_over(c.budget.over_ns);

	Frames fa{a.windows, a.jump, c.budget.over_ns}, fb{b.windows, b.jump, c.budget.over_ns};
	const std::vector<Interval> iv = bootstrap(fa, fb);
	// Sorted copies: where_over() takes frame numbers from the position in windows, so the runs
	// keep their order in time.
	std::vector<uint64_t> sa = a.windows, sb = b.windows; // the figures from sorted frames
	std::sort(sa.begin(), sa.end());
	std::sort(sb.begin(), sb.end());
	// k is both the Figure and the index of its interval, so bootstrap() must return its intervals
	// in the enum's order.
	for (size_t k = 0; k < kFigures; k++) {
		const Figure f = static_cast<Figure>(k);
		FigureRow r;
		r.figure = f;
		r.a = figure_of(f, sa, c.over_a, c.stutters_a);
		r.b = figure_of(f, sb, c.over_b, c.stutters_b);
		r.interval = iv[k];
		r.needs = frames_needed(f);
		r.verdict = verdict_of(f, r.a, r.b, r.interval, r.needs, sa.size(), sb.size());
		c.figures.push_back(r);
	}

	// true sets the render thread apart by its depth; the heavy list below matches all threads by
	// name alone.
	c.related = match(a.digest.related.ranked(), b.digest.related.ranked(), true);
	for (ThreadRow &r : c.related)
		mark_related(r, a.digest.frames, b.digest.frames);
	c.heavy = match(a.digest.heavy.ranked(), b.digest.heavy.ranked(), false);
	for (ThreadRow &r : c.heavy)
		mark_heavy(r, a.digest.frames, b.digest.frames);

	// CPUs are paired by number. When one run has more of them, the extra ones are left out.
	const size_t cpus = std::min(a.digest.cpu_util_sum.size(), b.digest.cpu_util_sum.size());
	for (size_t k = 0; k < cpus; k++) {
		auto load = [k](const Run &r) {
			report::Moments m;
			m.n = r.digest.frames;
			m.sum = static_cast<double>(r.digest.cpu_util_sum[k]);
			m.sq = r.digest.cpu_util_sq[k];
			return m;
		};
		c.cpus.push_back(Pair{load(a).mean(), load(b).mean(), mean_change(load(a), load(b))});
	}

	// Needs explained frames in both runs; moved_summary() reads the states and causes only then.
	c.explained = a.digest.explained && b.digest.explained;
	for (size_t k = 0; k < replay::kThreadStates; k++) {
		const report::Moments &ma = a.digest.render_states[k], &mb = b.digest.render_states[k];
		c.states[k] = Pair{ma.mean(), mb.mean(), mean_change(ma, mb)};
	}
	for (size_t k = 0; k < report::kCauses; k++) {
		const uint64_t xa = a.digest.causes[k], xb = b.digest.causes[k];
		const uint64_t na = a.digest.explained, nb = b.digest.explained;
		// Shares of the explained frames, not of all frames; a run with none gets 0 instead of a
		// division by zero.
		c.causes[k] = Pair{na ? double(xa) / double(na) : 0.0, nb ? double(xb) / double(nb) : 0.0,
				   proportion_change(xa, na, xb, nb)};
	}
	return c;
}

} // namespace tavrik::compare
