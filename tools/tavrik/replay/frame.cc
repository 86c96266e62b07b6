// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/replay/frame.h"

#include <algorithm>

#include "tools/tavrik/io/err_name.h"

namespace tavrik::replay {

const char *state_name(ThreadState s)
{
	switch (s) {
	case ThreadState::Running: return "running";
	case ThreadState::Runnable: return "runnable";
	case ThreadState::Blocked: return "blocked";
	case ThreadState::Sleeping: return "sleeping";
	// Unknown shares the final return with any value outside the enum; with no default case,
	// compilers can warn when a new state is not handled.
	case ThreadState::Unknown: break;
	}
	return "unknown";
}

// The checks run in order and the first that applies gives the only reason returned; an empty
// string means none did.
std::string Info::incomplete() const
{
	if (!complete)
		return input + ": " + input_problem;
	if (!tracked) {
		if (init_attempts == 0)
			return "the daemon never started tracking: the render thread has no frame marker after the trace's start";
		return "the daemon never started tracking: INIT_RENDER_PID failed at all " + std::to_string(init_attempts) +
		       " frame markers (last " + io::err_name(init_ret) + ")";
	}
	if (too_old_for_room)
		return std::to_string(too_old_for_room) + (too_old_for_room == 1 ? " event was" : " events were") +
		       " dropped for want of room: more than " + std::to_string(trace::TimeOrder::kMaxPending) +
		       " events came within one second of the trace, and the time order holds no more";
	if (slice_marks_too_deep)
		return std::to_string(slice_marks_too_deep) +
		       (slice_marks_too_deep == 1 ? " dequeueBuffer or queueBuffer slice" : " dequeueBuffer or queueBuffer slices") +
		       " of the render thread began nested too deep to follow: the frames' dequeue durations may lack them";
	// Lines dropped for their stamps: one is noted (it cannot change the
	// rest), but when they are a real share of the trace the frames cannot
	// be trusted.
	uint64_t dropped = outliers + too_old;
	// With 2 dropped, 198 kept events give 200 > 200, so nothing is reported; 197 give 200 > 199,
	// so the reason is returned.
	if (dropped >= 2 && dropped * 100 > events + dropped)
		return std::to_string(dropped) + " of " + std::to_string(events + dropped) +
		       " events were dropped for being out of time order: the trace is not in time order";
	return {};
}

// The latest end among losses marked `start`, whatever their order in the list; 0 when there are
// none.
uint64_t Info::complete_from_ns() const
{
	uint64_t t = 0;
	for (const trace::Loss &l : losses)
		if (l.start)
			t = std::max(t, l.to_ns);
	return t;
}

std::vector<trace::Consumer *> event_consumers(const std::vector<FrameSink *> &sinks)
{
	std::vector<trace::Consumer *> v;
	for (FrameSink *s : sinks)
		s->event_consumers(v);
	return v;
}

// `cursor` carries over between calls on one list, so `from` must not go backwards: losses passed
// are not looked at again.
bool window_has_loss(const std::vector<trace::Loss> &l, size_t &cursor, uint64_t from, uint64_t to)
{
	while (cursor < l.size() && l[cursor].to_ns <= from && l[cursor].from_ns <= from)
		cursor++;
	// The scan leaves `cursor` alone, as a loss can touch two windows: one from 200 to 250 counts
	// for both 100-200 and 200-300.
	for (size_t i = cursor; i < l.size(); i++)
		if (l[i].to_ns > from && l[i].from_ns <= to)
			return true;
	return false;
}

} // namespace tavrik::replay
