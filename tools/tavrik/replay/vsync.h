// SPDX-License-Identifier: GPL-2.0
//
// The display's refresh period, as a trace's vsync counters tick
// (trace::Mark::Vsync): the frame budget where no --target-fps is given.
//
// Each counter toggles once a refresh while it is on, and is off at times
// (the compositor's ticks only when it has work), so its intervals are the
// period, or a few periods across a pause.  Each interval is put with the
// common refresh rate whose period it is within 5% of; the counter's
// period is the mean interval of the rate that has the most, and the
// trace's is that of the first counter, in VsyncCounter's order, with at
// least kMinTicks intervals there.  Memory is fixed: a few counts per
// counter.
#ifndef TAVRIK_TOOLS_REPLAY_VSYNC_H
#define TAVRIK_TOOLS_REPLAY_VSYNC_H

#include <array>
#include <cstdint>
#include <span>

#include "tools/tavrik/trace/event.h"

namespace tavrik::replay {

// The refresh rates displays run at, in Hz: the budget's candidates.
inline constexpr std::array<unsigned, 14> kRefreshRates = {24, 25, 30, 48, 50, 60, 72, 75, 90, 100, 120, 144, 165, 240};

class VsyncClock {
public:
	static constexpr uint64_t kMinTicks = 10;
	// A vsync tick (Mark::Vsync) at host time `ts`.
	void tick(const trace::Event &e, uint64_t ts);
	// The refresh period the ticks show (0: none), and how many
	// intervals it was measured from.
	uint64_t period_ns() const;
	uint64_t ticks() const;

private:
	struct Counter {
		uint64_t last = 0;
		bool seen = false;
		std::array<uint64_t, kRefreshRates.size()> n{}, sum{};
		size_t best() const;
	};
	const Counter *chosen() const;
	std::array<Counter, 3> counters_; // by VsyncCounter, less None
};

} // namespace tavrik::replay

#endif // TAVRIK_TOOLS_REPLAY_VSYNC_H
