// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/report/digest.h"

#include <algorithm>
#include <cstdio>

#include "tools/tavrik/replay/vsync.h"

namespace tavrik::report {

// Slots number a tree with four children to a node, level by level: 0 is the root, 1 to 4 its
// children, and 5 onwards theirs.
int depth_of_slot(int slot) { return slot == 0 ? 0 : slot <= 4 ? 1 : 2; }

// Node p has the children 4p+1 to 4p+4, which this inverts: slot 7 gives 6 / 4 = 1, slot 4 gives
// 0. The root has no parent and gives -1.
int parent_of_slot(int slot) { return slot <= 0 ? -1 : (slot - 1) / 4; }

// ---- summaries ------------------------------------------------------------------

namespace {

// Adds one row to its thread's running sums, for both summaries; the reference lets Summary count
// the depth on the same entry. The squares are summed as doubles, which a large util cannot wrap.
ThreadSummary &add_row(std::map<pid_t, ThreadSummary> &by_pid, const replay::Row &row)
{
	ThreadSummary &t = by_pid[row.pid];
	t.pid = row.pid;
	t.name = row.name;
	t.util_sum += row.util;
	t.util_sq += static_cast<double>(row.util) * static_cast<double>(row.util);
	t.woken_sum += row.woken_count;
	t.util_max = std::max(t.util_max, row.util);
	t.present++;
	return t;
}

std::vector<ThreadSummary> values(const std::map<pid_t, ThreadSummary> &by_pid)
{
	std::vector<ThreadSummary> v;
	v.reserve(by_pid.size());
	for (const auto &[pid, t] : by_pid)
		v.push_back(t);
	return v;
}

} // namespace

void Summary::frame(const replay::Info &, const replay::Frame &f)
{
	frames_++;
	for (const replay::Row &row : f.rt) {
		ThreadSummary &t = add_row(by_pid_, row);
		int d = depth_of_slot(row.slot);
		(d == 0 ? t.depth0 : d == 1 ? t.depth1 : t.depth2)++;
	}
}

std::vector<ThreadSummary> Summary::ranked() const
{
	std::vector<ThreadSummary> v = values(by_pid_);
	// Threads with equal counts stay in pid order, as the map gave them, so the ranking is the
	// same on each run.
	std::stable_sort(v.begin(), v.end(), [](const ThreadSummary &a, const ThreadSummary &b) {
		if (a.depth0 != b.depth0)
			return a.depth0 > b.depth0;
		if (a.depth1 != b.depth1)
			return a.depth1 > b.depth1;
		return a.depth2 > b.depth2;
	});
	return v;
}

void HeavySummary::frame(const replay::Info &, const replay::Frame &f)
{
	for (const replay::Row &row : f.ht)
		add_row(by_pid_, row);
}

std::vector<ThreadSummary> HeavySummary::ranked() const
{
	std::vector<ThreadSummary> v = values(by_pid_);
	std::stable_sort(v.begin(), v.end(),
			 [](const ThreadSummary &a, const ThreadSummary &b) { return a.util_sum > b.util_sum; });
	return v;
}

void FrameTimes::frame(const replay::Info &, const replay::Frame &f)
{
	// Cleared before the early return, so that frame 1 does not show the flags of a frame before
	// it.
	took_last_ = last_jump_ = false;
	if (f.n == 1) {
		first_window_ = f.window_ns;
		has_first_ = true;
		return;
	}
	// Against the median of the frames just before it; whether it is over
	// budget is known at the end.
	const size_t n = std::min(windows_.size(), kStutterSpan);
	if (n) {
		// A copy, because nth_element() reorders its input and windows_ must stay in order of
		// arrival while frames come. Early on, fewer than kStutterSpan frames are used.
		uint64_t before[kStutterSpan];
		std::copy(windows_.end() - static_cast<ptrdiff_t>(n), windows_.end(), before);
		// For an even count this is the lower of the two middle values: with n = 4, index 1.
		std::nth_element(before, before + (n - 1) / 2, before + n);
		last_jump_ = f.window_ns > 2 * before[(n - 1) / 2];
		if (last_jump_)
			jumps_.push_back(f.window_ns);
	}
	// Added after the comparison, so that a frame is never part of the median it is held against.
	windows_.push_back(f.window_ns);
	took_last_ = true;
}

// Nearest rank: the smallest value with at least p per mille of them at
// or below it.
size_t FrameTimes::rank_index(size_t n, unsigned per_mille) { return std::max<size_t>(1, (n * per_mille + 999) / 1000) - 1; }

// The slowest `per_mille` of the frames, at least one.
size_t FrameTimes::low_count(size_t n, unsigned per_mille) { return std::max<size_t>(1, n * per_mille / 1000); }

// Needs windows_ sorted, as stats() leaves it, for the binary search. A frame of exactly `ns` is
// not counted.
uint64_t FrameTimes::longer_than(uint64_t ns) const
{
	return static_cast<uint64_t>(windows_.end() - std::upper_bound(windows_.begin(), windows_.end(), ns));
}

// The second half of the stutter rule: frame() kept the jumps over twice the median, and the
// budget, known only now, is applied here.
uint64_t FrameTimes::stutters_over(uint64_t over_ns) const
{
	return static_cast<uint64_t>(std::count_if(jumps_.begin(), jumps_.end(), [&](uint64_t ns) { return ns > over_ns; }));
}

double low_fps(uint64_t ns) { return ns ? 1e9 / static_cast<double>(ns) : 0.0; }

namespace {

// The budget of a rate, in Hz, from `source`.
Budget budget_of(Budget::Source source, double hz)
{
	Budget b;
	b.source = source;
	b.hz = hz;
	// Rounded to the nearest nanosecond: 60 Hz gives 16666667, and over_ns, one and a half
	// budgets, is 25000000.
	b.ns = static_cast<uint64_t>(1e9 / hz + 0.5);
	b.over_ns = b.ns + b.ns / 2;
	return b;
}

// A given target wins over the measured vsync, and that over a guess from the median. The target
// is in thousandths of a hertz: 59940 is 59.94 Hz.
Budget budget_for(const replay::Info &info, uint64_t median)
{
	if (info.target_mhz)
		return budget_of(Budget::Target, static_cast<double>(info.target_mhz) / 1000.0);
	if (info.vsync_period_ns) {
		Budget b = budget_of(Budget::Vsync, 1e9 / static_cast<double>(info.vsync_period_ns));
		// The measured period replaces the one budget_of() got by way of hertz, so no rounding
		// creeps in; over_ns must then be worked out again.
		b.ns = info.vsync_period_ns;
		b.over_ns = b.ns + b.ns / 2;
		return b;
	}
	if (!median)
		return {};
	unsigned best = replay::kRefreshRates[0];
	uint64_t off = UINT64_MAX;
	for (unsigned hz : replay::kRefreshRates) {
		const uint64_t period = 1000000000 / hz;
		const uint64_t o = period > median ? period - median : median - period;
		// A tie keeps the earlier, slower rate. A median of 16 ms is 0.67 ms from 60 Hz and 2.11
		// ms from 72 Hz, so 60 is taken.
		if (o < off) {
			off = o;
			best = hz;
		}
	}
	return budget_of(Budget::Nearest, best);
}

} // namespace

Budget frame_budget(const replay::Info &info, uint64_t median) { return budget_for(info, median); }

std::string stutter_rule()
{
	return "over budget and longer than twice the median of the " + std::to_string(FrameTimes::kStutterSpan) +
	       " frames before";
}

std::string budget_source(const Budget &b)
{
	switch (b.source) {
	case Budget::Target:
		return "--target-fps";
	case Budget::Vsync:
		return "the trace's vsync";
	case Budget::Nearest: {
		std::string rates;
		for (unsigned hz : replay::kRefreshRates)
			rates += (rates.empty() ? "" : ", ") + std::to_string(hz);
		return "the common refresh rate nearest the median (" + rates + " Hz); --target-fps sets it";
	}
	case Budget::None:
		break;
	}
	return "none: no frame";
}

FrameTimes::Stats FrameTimes::stats(const replay::Info &info)
{
	Stats s;
	std::vector<uint64_t> &v = windows_;
	s.frames = v.size();
	if (v.empty())
		return s;
	// Sorts in place, which loses the order of arrival that frame() takes its medians from: call
	// this once the frames are over.
	std::sort(v.begin(), v.end());
	auto rank = [&v](unsigned per_mille) { return v[rank_index(v.size(), per_mille)]; };
	// With 200 frames the 99th percentile is the 198th smallest, at index 197, and p999 is already
	// the longest frame.
	s.p50 = rank(500);
	s.p95 = rank(950);
	s.p99 = rank(990);
	s.p999 = rank(999);
	s.max = v.back();
	// The mean of the slowest `per_mille` of the frames.
	auto low = [&v](unsigned per_mille) {
		const size_t n = low_count(v.size(), per_mille);
		uint64_t sum = 0;
		for (size_t i = v.size() - n; i < v.size(); i++)
			sum += v[i];
		return sum / n;
	};
	// Of 250 frames the slowest 1% are 2. Below 2000 frames the slowest 0.1% is a single frame, so
	// low01 equals max.
	s.low1 = low(10);
	s.low01 = low(1);
	s.budget = budget_for(info, s.p50);
	s.over_budget = longer_than(s.budget.over_ns);
	s.stutters = stutters_over(s.budget.over_ns);
	// Measured against the run's own median, whatever the budget is: a steady run at half the
	// target rate is over budget but not slow.
	s.slow_over = s.p50 + s.p50 / 2;
	s.slow = longer_than(s.slow_over);
	return s;
}

double Moments::variance() const
{
	if (n < 2)
		return 0.0;
	const double m = mean();
	// Rounding can bring the difference of near-equal sums just below zero, hence the floor; a
	// square root of it would otherwise be NaN.
	return std::max(0.0, (sq - static_cast<double>(n) * m * m) / static_cast<double>(n - 1));
}

namespace {

struct CauseName {
	const char *key, *words;
};
// Indexed by the value of Cause, so the rows must keep the order of that enum.
constexpr CauseName kCauseNames[kCauses] = {
	{"render_running", "the render thread ran"},
	{"render_runnable", "the render thread waited for a CPU"},
	{"render_asleep", "the render thread slept until an interrupt or an idle CPU woke it"},
	{"game_threads", "the path waited on the game's other threads"},
	{"other_processes", "the path waited on other processes"},
	{"unknown", "not known (lost data, or before the first event)"},
};

} // namespace

const char *cause_key(Cause c) { return kCauseNames[static_cast<size_t>(c)].key; }
const char *cause_words(Cause c) { return kCauseNames[static_cast<size_t>(c)].words; }

// Adds up the path's time per cause and takes the largest, which need not be over half: 6 ms
// running, 5 in game threads and 4 in other processes give RenderRunning. Without a path, `out` is
// left unset.
bool cause_of(const replay::Explanation &x, pid_t render, pid_t tgid, Cause &out)
{
	if (x.path.empty())
		return false;
	std::array<uint64_t, kCauses> ns{};
	for (const replay::PathSegment &p : x.path) {
		Cause c = Cause::Unknown;
		// Tested before the thread is looked at, or the render thread's unknown time would count
		// as sleep.
		if (p.state == replay::ThreadState::Unknown)
			c = Cause::Unknown;
		else if (p.who.pid == render)
			c = p.state == replay::ThreadState::Running    ? Cause::RenderRunning
			    : p.state == replay::ThreadState::Runnable ? Cause::RenderRunnable
								      : Cause::RenderAsleep;
		else
			c = p.who.tgid == tgid ? Cause::GameThreads : Cause::OtherProcesses;
		ns[static_cast<size_t>(c)] += p.dur_ns;
	}
	// On a tie the first cause in enum order wins.
	out = static_cast<Cause>(std::max_element(ns.begin(), ns.end()) - ns.begin());
	return true;
}

void Digest::frame(const replay::Info &info, const replay::Frame &f)
{
	frames++;
	lost_frames += f.lost;
	related.frame(info, f);
	heavy.frame(info, f);
	times.frame(info, f);
	size_t n = static_cast<size_t>(shown_cpus(info));
	// Growing keeps the sums so far and starts new CPUs at zero.
	cpu_util_sum.resize(n);
	cpu_util_sq.resize(n);
	for (size_t c = 0; c < n; c++) {
		cpu_util_sum[c] += f.cpu_util[c];
		cpu_util_sq[c] += static_cast<double>(f.cpu_util[c]) * static_cast<double>(f.cpu_util[c]);
	}
	// Frame 1 is left out, as from the frame times: its window is no frame.
	const replay::Explanation &x = f.explained;
	// States are added as shares of the window, so long and short frames weigh the same; an empty
	// window is skipped as it would divide by zero.
	if (f.n >= 2 && x.made && !x.states.empty() && f.window_ns)
		for (size_t k = 0; k < replay::kThreadStates; k++)
			render_states[k].add(static_cast<double>(x.states.front().ns[k]) / static_cast<double>(f.window_ns));
	Cause c;
	if (f.n >= 2 && x.made && cause_of(x, info.render_tid, info.tgid, c)) {
		causes[static_cast<size_t>(c)]++;
		explained++;
	}
	dqb_max = std::max(dqb_max, f.dqb_dur);
	int depth1 = 0;
	for (const replay::Row &r : f.rt)
		depth1 += depth_of_slot(r.slot) == 1;
	// Slots 1 to 4 are all of depth 1, so four rows mean that the level is full.
	depth1_full += depth1 == 4;
}

uint64_t time_origin(const replay::Info &info) { return info.origin_ns(); }

double seconds_from_origin(const replay::Info &info, uint64_t ns)
{
	const uint64_t o = time_origin(info);
	// Unsigned, a time before the origin would wrap, so the smaller is taken from the larger and
	// the sign put back: 4.5 s with an origin of 5 s gives -0.5.
	return ns >= o ? static_cast<double>(ns - o) / 1e9 : -static_cast<double>(o - ns) / 1e9;
}

std::string time_base(const replay::Info &info, std::string_view unit)
{
	char b[96];
	std::snprintf(b, sizeof(b), " from the trace's first event (t=0), which is at %.6f s on the trace's clock",
		      static_cast<double>(time_origin(info) - info.time_base_ns) / 1e9);
	return "in " + std::string(unit) + b;
}

int shown_cpus(const replay::Info &info)
{
	// Bounds the CPU count by the size of a frame's cpu_util, so that loops up to it stay inside
	// the array.
	return std::clamp(info.cpus, 0, static_cast<int>(replay::Frame{}.cpu_util.size()));
}

std::string title(const replay::Info &info)
{
	if (info.game.empty())
		return "tavrik replay of " + info.input;
	return "tavrik live run of " + info.game + (info.recorded ? ", recorded in " + info.input : std::string());
}

} // namespace tavrik::report
