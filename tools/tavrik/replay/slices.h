// SPDX-License-Identifier: GPL-2.0
//
// The render thread's atrace slices, fed to the module's buffer-queue
// timing (its exported update_game_dequeue_time): dequeueBuffer's begin
// and end, queueBuffer's begin and end.  Slices nest; an end closes the
// innermost open one.
#ifndef TAVRIK_TOOLS_REPLAY_SLICES_H
#define TAVRIK_TOOLS_REPLAY_SLICES_H

#include <sys/types.h>

#include <cstdint>
#include <vector>

#include "tools/tavrik/trace/event.h"

namespace tavrik::replay {

class BufferQueueSlices {
public:
	// Looks the module's symbol up (the module is loaded): without it the
	// slices are not fed.
	void start();
	// A SliceBegin or SliceEnd of the render thread (host id `pid`), at
	// host time `ts`.
	void slice(const trace::Event &e, pid_t pid, uint64_t ts);
	// Slices begun deeper than kMaxSlices (not fed, their ends paired),
	// and of them the dequeueBuffer and queueBuffer ones, whose timing
	// the frames' dequeue durations then lack.
	uint64_t too_deep() const { return too_deep_; }
	uint64_t too_deep_marks() const { return too_deep_marks_; }

private:
	using DequeueFn = void (*)(int32_t pid, uint64_t ts, int32_t state);
	DequeueFn dequeue_ = nullptr;
	// The open slices (bounded: deeper nesting is only counted, so that
	// its ends still pair up).
	static constexpr size_t kMaxSlices = 256;
	std::vector<trace::Mark> open_;
	uint64_t beyond_ = 0; // open beyond kMaxSlices now
	uint64_t too_deep_ = 0, too_deep_marks_ = 0;
};

} // namespace tavrik::replay

#endif // TAVRIK_TOOLS_REPLAY_SLICES_H
