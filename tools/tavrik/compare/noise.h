// SPDX-License-Identifier: GPL-2.0
//
// Whether a difference between two runs is beyond noise.
//
// Frame times: a seeded circular block bootstrap.  Each run's frame times,
// in the order they came, are resampled kResamples times: blocks of
// consecutive frames (block length the cube root of its frame count,
// rounded, at least 1: frame times run in streaks, and a resample of
// single frames would take a streak for independent evidence), from
// starts drawn uniformly, wrapping round the run's end, until the
// resample has as many frames as the run.  Each resample's figures are
// those of one replay (report/digest.h: nearest rank, the lows' means,
// the frames over the one budget, the stutters the run had).  The
// interval of a figure's difference, B - A, is the 2.5th to the 97.5th
// percentile of the kResamples differences of A's and B's resamples (a
// percentile interval, 95%).  A difference is beyond noise when its
// interval leaves out 0 and, for a frame time or a low, it is at least
// kFloor of A's figure (a change of 0.1 ms in 16.7 ms is no change
// a player sees, however sure it is).  The draws are splitmix64 from
// kSeed: the same runs give the same intervals, run after run, machine
// after machine.  Time: kResamples x (A's frames + B's frames), linear.
//
// A figure needs enough frames in each run for a verdict: kMinFrames, and
// at least kMinTail frames beyond a percentile or in a low (p99: 400
// frames); the max is one frame and gets none.
//
// The rest (shares of frames, mean utils, CPU loads, state shares):
// two-sided tests at the same 95%, |z| >= 1.96: of two proportions
// (pooled), or of two means (Welch's, from each run's mean and variance
// over its frames).
#ifndef TAVRIK_TOOLS_COMPARE_NOISE_H
#define TAVRIK_TOOLS_COMPARE_NOISE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/tavrik/report/digest.h"

namespace tavrik::compare {

constexpr unsigned kResamples = 1000;
constexpr uint64_t kSeed = 1;
constexpr double kFloor = 0.01;
constexpr uint64_t kMinFrames = 20;
constexpr uint64_t kMinTail = 4;
constexpr double kZ = 1.96;

// The frame-time figures compared, in the order they are said.
enum class Figure : uint8_t { P50, P95, P99, P999, Max, Low1, Low01, OverBudget, Stutters };
constexpr size_t kFigures = 9;

// A run's frames as the bootstrap draws them.
struct Frames {
	std::vector<uint64_t> windows; // in the order they came
	std::vector<bool> jump;        // the same frames': longer than twice the median before (FrameTimes)
	uint64_t over_ns = 0;          // the one budget's "over" line
};

// A figure of a set of frames: percentiles and the max in ns, the lows in
// frames per second, over budget and stutters as shares of the frames.
// `v` is sorted (a run's windows after FrameTimes::stats()).
double figure_of(Figure f, const std::vector<uint64_t> &sorted, uint64_t over, uint64_t stutters);

// The frames a figure needs in each run for a verdict.
uint64_t frames_needed(Figure f);

struct Interval {
	bool made = false; // false: no verdict asked (too few frames, the max)
	double lo = 0, hi = 0;
};
// The intervals of B - A for every figure (index: Figure).
std::vector<Interval> bootstrap(const Frames &a, const Frames &b);

// |z| >= kZ for two proportions, x1 of n1 and x2 of n2; the sign of the
// change (B - A): 0 when within noise.
int proportion_change(uint64_t x1, uint64_t n1, uint64_t x2, uint64_t n2);
// The same for two means.
int mean_change(const report::Moments &a, const report::Moments &b);

} // namespace tavrik::compare

#endif // TAVRIK_TOOLS_COMPARE_NOISE_H
