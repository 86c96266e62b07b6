// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/replay/slices.h"

#include "host/host.h"
#include "tavrik/perf_ctrl.h"

namespace tavrik::replay {

using trace::Mark;

// Looks up the module's dequeue timing function once, then turns slice begins and ends into calls
// to it, with a stack of marks telling which kind an end closes.
void BufferQueueSlices::start()
{
	dequeue_ = reinterpret_cast<DequeueFn>(host::lookup_symbol("update_game_dequeue_time"));
}

void BufferQueueSlices::slice(const trace::Event &e, pid_t pid, uint64_t ts)
{
	if (!dequeue_)
		return;
	if (e.type == trace::EventType::SliceBegin) {
		if (open_.size() >= kMaxSlices) {
			beyond_++;
			too_deep_++;
			too_deep_marks_ += e.mark == Mark::Dequeue || e.mark == Mark::Queue;
			return;
		}
		open_.push_back(e.mark);
		if (e.mark == Mark::Dequeue)
			dequeue_(pid, ts, DQB_START);
		else if (e.mark == Mark::Queue)
			dequeue_(pid, ts, QB_START);
		return;
	}
	// With 256 slices open, a 257th begin sets beyond_ to 1; the next end lowers it without
	// popping the stack.
	if (beyond_) {
		beyond_--;
		return;
	}
	if (open_.empty())
		return;
	Mark m = open_.back();
	open_.pop_back();
	if (m == Mark::Dequeue)
		dequeue_(pid, ts, DQB_END);
	else if (m == Mark::Queue)
		dequeue_(pid, ts, QB_END);
}

} // namespace tavrik::replay
