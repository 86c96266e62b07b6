// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/replay/vsync.h"

namespace tavrik::replay {

// Files the gap since the same counter's previous tick under one rate, or drops it; the tick
// becomes the new reference either way, so one odd gap does not spoil the next.
void VsyncClock::tick(const trace::Event &e, uint64_t ts)
{
	if (e.arg < 1 || e.arg > counters_.size())
		return;
	Counter &c = counters_[e.arg - 1];
	if (c.seen && ts > c.last) {
		// The nearest rate, when it is within 5% of it.
		const uint64_t d = ts - c.last;
		size_t near = 0;
		uint64_t off = UINT64_MAX;
		for (size_t i = 0; i < kRefreshRates.size(); i++) {
			const uint64_t period = 1000000000 / kRefreshRates[i];
			const uint64_t o = d > period ? d - period : period - d;
			if (o < off) {
				off = o;
				near = i;
			}
		}
		// A twentieth of the period: at 60 Hz that is 16666666 ns, give or take 833333. A gap of
		// 20.8 ms is nearest to 48 Hz and counts there.
		if (off <= 1000000000 / kRefreshRates[near] / 20) {
			c.n[near]++;
			c.sum[near] += d;
		}
	}
	c.seen = true;
	c.last = ts;
}

size_t VsyncClock::Counter::best() const
{
	size_t b = 0;
	for (size_t i = 1; i < n.size(); i++)
		if (n[i] > n[b])
			b = i;
	return b;
}

const VsyncClock::Counter *VsyncClock::chosen() const
{
	for (const Counter &c : counters_)
		if (c.n[c.best()] >= kMinTicks)
			return &c;
	return nullptr;
}

uint64_t VsyncClock::period_ns() const
{
	const Counter *c = chosen();
	if (!c)
		return 0;
	const size_t b = c->best();
	// No division by zero: chosen() returns a counter only with kMinTicks gaps at best().
	return c->sum[b] / c->n[b];
}

uint64_t VsyncClock::ticks() const
{
	const Counter *c = chosen();
	return c ? c->n[c->best()] : 0;
}

} // namespace tavrik::replay
