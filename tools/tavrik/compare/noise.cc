// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/compare/noise.h"

#include <algorithm>
#include <cmath>

namespace tavrik::compare {

namespace {

// splitmix64: small, fast and the same everywhere.
struct Draws {
	// The whole state of the generator. It moves by a fixed step per draw, so a seed fixes the
	// sequence, and one draw more or less anywhere changes all that follow it.
	uint64_t s;
	uint64_t next()
	{
		uint64_t z = (s += 0x9e3779b97f4a7c15ull);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		return z ^ (z >> 31);
	}
	// Uniform in [0, n), n > 0 (the multiply-high map: its bias, n / 2^64,
	// is far below what 1000 resamples can show).
	size_t below(size_t n) { return static_cast<size_t>((static_cast<unsigned __int128>(next()) * n) >> 64); }
};

// For a percentile this is its rank from the fastest frame up; for a low it is the share of the
// slowest frames that are averaged. The 0 for the rest is no rank, so callers sort out the kinds
// first.
unsigned per_mille(Figure f)
{
	switch (f) {
	case Figure::P50: return 500;
	case Figure::P95: return 950;
	case Figure::P99: return 990;
	case Figure::P999: return 999;
	case Figure::Low1: return 10;
	case Figure::Low01: return 1;
	default: return 0;
	}
}

// Holds while P50 to P999 stay the first values of Figure.
bool is_percentile(Figure f) { return f <= Figure::P999; }
bool is_low(Figure f) { return f == Figure::Low1 || f == Figure::Low01; }

// One resample of `r` into `out`, with its frames over budget and its
// stutters.
void resample(const Frames &r, Draws &d, std::vector<uint64_t> &out, uint64_t &over, uint64_t &stutters)
{
	const size_t n = r.windows.size();
	// 1000 frames give blocks of 10, 20 frames blocks of 3 (the cube root is 2.71).
	const size_t block = std::max<size_t>(1, static_cast<size_t>(std::lround(std::cbrt(static_cast<double>(n)))));
	out.clear();
	over = stutters = 0;
	while (out.size() < n) {
		size_t at = d.below(n);
		// The last block is cut short when `out` is full, so a resample has exactly n frames;
		// after the run's last frame comes its first.
		for (size_t k = 0; k < block && out.size() < n; k++, at = at + 1 == n ? 0 : at + 1) {
			out.push_back(r.windows[at]);
			over += r.windows[at] > r.over_ns;
			stutters += r.jump[at] && r.windows[at] > r.over_ns; // a stutter is also over budget
		}
	}
}

// The figures of one resample (the order is disturbed), by selection:
// each percentile's rank from the top down, so that each selection
// works on the part above the one before.
void figures_of(std::vector<uint64_t> &v, uint64_t over, uint64_t stutters, double *out)
{
	const size_t n = v.size();
	out[static_cast<size_t>(Figure::OverBudget)] = static_cast<double>(over) / static_cast<double>(n);
	out[static_cast<size_t>(Figure::Stutters)] = static_cast<double>(stutters) / static_cast<double>(n);
	out[static_cast<size_t>(Figure::Max)] = static_cast<double>(*std::max_element(v.begin(), v.end()));
	// The lows: the slowest k by one selection, then their mean.
	for (Figure f : {Figure::Low1, Figure::Low01}) {
		const size_t k = report::FrameTimes::low_count(n, per_mille(f));
		// This leaves the k largest in the last k places in no set order, which is enough for a
		// sum.
		std::nth_element(v.begin(), v.end() - static_cast<ptrdiff_t>(k), v.end());
		uint64_t sum = 0;
		for (size_t i = n - k; i < n; i++)
			sum += v[i];
		out[static_cast<size_t>(f)] = report::low_fps(sum / k);
	}
	for (Figure f : {Figure::P50, Figure::P95, Figure::P99, Figure::P999}) {
		const size_t i = report::FrameTimes::rank_index(n, per_mille(f));
		// The selection goes over all of `v`, so the order left by the lows does not matter.
		std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(i), v.end());
		out[static_cast<size_t>(f)] = static_cast<double>(v[i]);
	}
}

} // namespace

double figure_of(Figure f, const std::vector<uint64_t> &v, uint64_t over, uint64_t stutters)
{
	const size_t n = v.size();
	// An empty run would otherwise divide by zero and read the back of an empty vector.
	if (!n)
		return 0;
	if (is_percentile(f))
		return static_cast<double>(v[report::FrameTimes::rank_index(n, per_mille(f))]);
	if (is_low(f)) {
		const size_t k = report::FrameTimes::low_count(n, per_mille(f));
		uint64_t sum = 0;
		for (size_t i = n - k; i < n; i++)
			sum += v[i];
		return report::low_fps(sum / k);
	}
	if (f == Figure::Max)
		return static_cast<double>(v.back());
	return static_cast<double>(f == Figure::OverBudget ? over : stutters) / static_cast<double>(n);
}

uint64_t frames_needed(Figure f)
{
	// No run reaches this count, so bootstrap() never marks the max as made.
	if (f == Figure::Max)
		return UINT64_MAX;
	uint64_t n = kMinFrames;
	// Counts the frames beyond the rank. p99 of 400 frames is at index 395 by nearest rank, which
	// leaves 4; with 399 frames it leaves 3.
	if (is_percentile(f))
		while (n - 1 - report::FrameTimes::rank_index(n, per_mille(f)) < kMinTail)
			n++;
	else if (is_low(f))
		while (report::FrameTimes::low_count(n, per_mille(f)) < kMinTail)
			n++;
	return n;
}

std::vector<Interval> bootstrap(const Frames &a, const Frames &b)
{
	std::vector<Interval> out(kFigures);
	// The smaller run decides. When it is too short for all the figures the resampling is skipped,
	// which also keeps empty runs away from figures_of().
	const uint64_t n = std::min(a.windows.size(), b.windows.size());
	bool any = false;
	for (size_t k = 0; k < kFigures; k++)
		any |= n >= frames_needed(static_cast<Figure>(k));
	if (!any)
		return out;
	Draws d{kSeed};
	std::vector<std::vector<double>> diffs(kFigures, std::vector<double>(kResamples));
	std::vector<uint64_t> va, vb;
	va.reserve(a.windows.size());
	vb.reserve(b.windows.size());
	for (unsigned i = 0; i < kResamples; i++) {
		uint64_t over_a, st_a, over_b, st_b;
		double fa[kFigures], fb[kFigures];
		// A and B draw from one generator in turn, so swapping these two calls changes the
		// intervals.
		resample(a, d, va, over_a, st_a);
		resample(b, d, vb, over_b, st_b);
		figures_of(va, over_a, st_a, fa);
		figures_of(vb, over_b, st_b, fb);
		for (size_t k = 0; k < kFigures; k++)
			diffs[k][i] = fb[k] - fa[k];
	}
	// The 2.5th and 97.5th percentiles, by nearest rank.
	const size_t lo = static_cast<size_t>(std::ceil(0.025 * kResamples)) - 1;
	// With 1000 resamples the bounds are the sorted differences at indices 24 and 974.
	const size_t hi = static_cast<size_t>(std::ceil(0.975 * kResamples)) - 1;
	for (size_t k = 0; k < kFigures; k++) {
		if (n < frames_needed(static_cast<Figure>(k)))
			continue;
		std::vector<double> &v = diffs[k];
		std::sort(v.begin(), v.end());
		out[k] = Interval{true, v[lo], v[hi]};
	}
	return out;
}

int proportion_change(uint64_t x1, uint64_t n1, uint64_t x2, uint64_t n2)
{
	if (!n1 || !n2)
		return 0;
	const double p1 = static_cast<double>(x1) / static_cast<double>(n1);
	const double p2 = static_cast<double>(x2) / static_cast<double>(n2);
	const double p = static_cast<double>(x1 + x2) / static_cast<double>(n1 + n2);
	const double se = std::sqrt(p * (1 - p) * (1.0 / static_cast<double>(n1) + 1.0 / static_cast<double>(n2)));
	// 10 of 100 against 20 of 100: p is 0.15, se about 0.0505 and kZ * se about 0.099, so the
	// difference of 0.1 counts and the result is 1. se is 0 when both shares are 0 or both are 1.
	if (se <= 0 || std::fabs(p2 - p1) < kZ * se)
		return 0;
	return p2 > p1 ? 1 : -1;
}

int mean_change(const report::Moments &a, const report::Moments &b)
{
	if (a.n < 2 || b.n < 2)
		return 0;
	const double d = b.mean() - a.mean();
	const double se = std::sqrt(a.variance() / static_cast<double>(a.n) + b.variance() / static_cast<double>(b.n));
	// Two constant runs have an se of 0: unequal means then count as a change, and equal ones need
	// the test of d, or they would come out as -1.
	if (d == 0 || std::fabs(d) < kZ * se)
		return 0;
	return d > 0 ? 1 : -1;
}

} // namespace tavrik::compare
