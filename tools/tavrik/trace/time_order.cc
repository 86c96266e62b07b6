// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/time_order.h"

namespace tavrik::trace {

namespace {

uint64_t dist(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// A stamp far outside the span of its two neighbours.
bool outside(uint64_t x, uint64_t p, uint64_t n, uint64_t jump)
{
	uint64_t lo = p < n ? p : n, hi = p < n ? n : p;
	return x > hi + jump || x + jump < lo;
}

} // namespace

void TimeOrder::event(const Event &e)
{
	if (e.cpu < 0 || e.cpu >= kMaxCpus) { // readers refuse these lines already
		drop(e, false);
		return;
	}
	win_[n_win_] = e;
	bad_[n_win_] = false;
	n_win_++;
	seen_++;
	if (n_win_ < 3)
		return;
	const uint64_t a = win_[0].ts_ns, b = win_[1].ts_ns, c = win_[2].ts_ns;
	// The file's first event has one side only: it is judged by the two
	// after it, once they agree with each other.
	if (seen_ == 3)
		bad_[0] = dist(a, b) > kEdgeJump && dist(b, c) <= kJump;
	bad_[1] = outside(b, a, c, kJump);
	judge_and_release();
}

// Hands the oldest event of the window on (or drops it) and shifts.
void TimeOrder::judge_and_release()
{
	const Event &e = win_[0];
	released_ts_ = e.ts_ns;
	if (bad_[0])
		drop(e, false);
	else
		admit(e);
	for (int i = 1; i < n_win_; i++) {
		win_[i - 1] = win_[i];
		bad_[i - 1] = bad_[i];
	}
	n_win_--;
}

void TimeOrder::finish()
{
	// The file's last event, like its first, is judged by the two before
	// it.  With fewer than three events nothing can be judged.
	if (seen_ >= 3 && n_win_ == 2)
		bad_[1] = dist(win_[1].ts_ns, win_[0].ts_ns) > kEdgeJump && dist(win_[0].ts_ns, released_ts_) <= kJump;
	while (n_win_ > 0) {
		judge_and_release();
	}
	while (pending() > 0)
		emit(pop_front());
}

const TimeOrder::Pending &TimeOrder::front() const
{
	if (count_ == 0)
		return late_.top();
	const Pending &r = ring_[head_];
	return late_.empty() || Later()(late_.top(), r) ? r : late_.top();
}

Event TimeOrder::pop_front()
{
	if (count_ > 0 && &front() == &ring_[head_]) {
		Event e = ring_[head_].e;
		head_ = (head_ + 1) & (ring_.size() - 1);
		count_--;
		return e;
	}
	Event e = late_.top().e;
	late_.pop();
	return e;
}

void TimeOrder::admit(const Event &e)
{
	if (emitted_ > 0 && e.ts_ns < horizon_) {
		drop(e, true);
		return;
	}
	if (pending() > 0 && e.ts_ns < newest_) {
		reordered_++;
		late_.push(Pending{e, seq_++});
	} else {
		if (count_ == ring_.size()) { // grow: the slots in order from 0
			std::vector<Pending> bigger(ring_.empty() ? 1024 : ring_.size() * 2);
			for (size_t i = 0; i < count_; i++)
				bigger[i] = ring_[(head_ + i) & (ring_.size() - 1)];
			ring_ = std::move(bigger);
			head_ = 0;
		}
		ring_[(head_ + count_++) & (ring_.size() - 1)] = Pending{e, seq_++};
		newest_ = std::max(newest_, e.ts_ns);
	}
	while (pending() > 0 && (front().e.ts_ns + kWindow <= newest_ || pending() > kMaxPending))
		emit(pop_front());
}

void TimeOrder::emit(const Event &e)
{
	if (emitted_ == 0)
		first_ns_ = e.ts_ns;
	emitted_++;
	horizon_ = last_ns_ = e.ts_ns;
	size_t cpu = static_cast<size_t>(e.cpu);
	if (e.buffer_started || e.lost || e.lost_unknown) {
		// Lost since the CPU's previous event; an overwritten buffer lost
		// everything of the CPU before this event.
		Loss l;
		l.cpu = e.cpu;
		l.from_ns = e.buffer_started || !cpu_seen_[cpu] ? first_ns_ : cpu_last_[cpu];
		l.to_ns = e.ts_ns;
		l.events = e.lost;
		add_loss(l);
	}
	cpu_seen_[cpu] = true;
	cpu_last_[cpu] = e.ts_ns;
	next_.event(e);
}

void TimeOrder::add_loss(const Loss &l)
{
	if (losses_.size() < kMaxLosses) {
		losses_.push_back(l);
		return;
	}
	// Too many to list: the last record grows to cover this one too, so
	// that every frame a loss touches is still marked.
	Loss &last = losses_.back();
	if (last.cpu != l.cpu)
		last.cpu = -1;
	last.from_ns = std::min(last.from_ns, l.from_ns);
	last.to_ns = std::max(last.to_ns, l.to_ns);
	last.events += l.events;
}

void TimeOrder::drop(const Event &e, bool too_old)
{
	(too_old ? too_old_ : outliers_)++;
	if (dropped_first_.size() < 10)
		dropped_first_.push_back({e.line, too_old ? "older than the events replayed before it"
							  : "its stamp is far from both of its neighbours"});
}

} // namespace tavrik::trace
