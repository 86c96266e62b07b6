// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/time_order.h"

#include <algorithm>
#include <cstdlib>
#include <deque>

#include "tools/tavrik/trace/event_codec.h"

namespace tavrik::trace {

namespace {

uint64_t dist(uint64_t a, uint64_t b) { return a > b ? a - b : b - a; }

// A stamp far outside the span of its two neighbours.
bool outside(uint64_t x, uint64_t p, uint64_t n, uint64_t jump)
{
	uint64_t lo = p < n ? p : n, hi = p < n ? n : p;
	return x > hi + jump || x + jump < lo;
}

// Per FIFO: the events kept whole (at most some 1 MiB of them), and the
// names last given that its records share: a CPU's tasks are few (a live
// run holds a FIFO per CPU), the window's FIFO holds every CPU's.
constexpr size_t kCpuWhole = 1024, kAllWhole = 8192;
static_assert((kCpuWhole & (kCpuWhole - 1)) == 0 && (kAllWhole & (kAllWhole - 1)) == 0, "ring sizes are powers of two");
constexpr int kCpuNameBits = 6, kAllNameBits = 10;

} // namespace

// The blocks of every FIFO: given back when read, taken again.
struct TimeOrder::Pool {
	static constexpr size_t kBlock = 8192;
	struct Block {
		size_t len = 0;
		unsigned char data[kBlock]; // not zeroed: only [0, len) is read
	};
	std::vector<std::unique_ptr<Block>> free;
	std::unique_ptr<Block> take()
	{
		if (free.empty())
			return std::unique_ptr<Block>(new Block);
		std::unique_ptr<Block> b = std::move(free.back());
		free.pop_back();
		b->len = 0;
		return b;
	}
	void give(std::unique_ptr<Block> b) { free.push_back(std::move(b)); }
};

// Events in the order they were put: the first `whole_cap` as they are (a
// copy in, a copy out), the rest, while that many wait, as compact records
// (the front one decoded).  Whole events all come before compact ones: once
// records are waiting, new events join them until they are all taken.
class TimeOrder::Fifo {
public:
	Fifo(Pool &pool, int name_bits, size_t whole_cap)
	    : pool_(pool), enc_(name_bits), dec_(name_bits), whole_cap_(whole_cap)
	{
	}
	~Fifo()
	{
		for (auto &b : blocks_)
			pool_.give(std::move(b));
	}
	bool empty() const { return n_whole_ + n_records_ == 0; }
	uint64_t back_ts() const { return back_ts_; } // of the last put
	const Event &front() const { return n_whole_ ? whole_[head_].e : front_; }
	uint64_t front_seq() const { return n_whole_ ? whole_[head_].seq : front_seq_; }
	void push(const Event &e, uint64_t seq)
	{
		back_ts_ = e.ts_ns;
		if (n_records_ == 0 && n_whole_ < whole_cap_) {
			if (n_whole_ == whole_.size())
				grow();
			whole_[(head_ + n_whole_) & (whole_.size() - 1)] = Whole{e, seq};
			n_whole_++;
			return;
		}
		if (blocks_.empty() || blocks_.back()->len + EventCodec::kMaxRecord > Pool::kBlock)
			blocks_.push_back(pool_.take());
		Pool::Block &b = *blocks_.back();
		b.len = static_cast<size_t>(enc_.encode(e, seq, b.data + b.len) - b.data);
		if (n_records_++ == 0)
			load_front();
	}
	void pop()
	{
		if (n_whole_) {
			head_ = (head_ + 1) & (whole_.size() - 1);
			n_whole_--;
		} else if (--n_records_ > 0) {
			load_front();
		}
	}

private:
	// Doubles the whole events' ring (a power of two, up to whole_cap), in
	// order from 0.
	void grow()
	{
		std::vector<Whole> bigger(std::min(whole_cap_, std::max<size_t>(64, whole_.size() * 2)));
		for (size_t i = 0; i < n_whole_; i++)
			bigger[i] = whole_[(head_ + i) & (whole_.size() - 1)];
		whole_ = std::move(bigger);
		head_ = 0;
	}
	void load_front()
	{
		if (read_ == blocks_.front()->len) { // that block is read: the next
			pool_.give(std::move(blocks_.front()));
			blocks_.pop_front();
			read_ = 0;
		}
		const Pool::Block &b = *blocks_.front();
		const unsigned char *end = dec_.decode(b.data + read_, b.data + b.len, front_, front_seq_);
		if (!end) // records this FIFO wrote itself: memory is corrupt
			std::abort();
		read_ = static_cast<size_t>(end - b.data);
	}

	Pool &pool_;
	EventCodec enc_, dec_;
	const size_t whole_cap_;
	std::vector<Whole> whole_;
	size_t head_ = 0, n_whole_ = 0;
	std::deque<std::unique_ptr<Pool::Block>> blocks_;
	size_t read_ = 0; // in the front block
	size_t n_records_ = 0;
	uint64_t back_ts_ = 0;
	Event front_;
	uint64_t front_seq_ = 0;
};

TimeOrder::TimeOrder(Consumer &next)
    : Consumer(Reads{false, next.reads_carried()}), next_(next), pool_(std::make_unique<Pool>()), pending_(std::make_unique<Fifo>(*pool_, kAllNameBits, kAllWhole))
{
}

// The FIFOs first (they give their blocks back to the pool).
TimeOrder::~TimeOrder()
{
	held_.clear();
	pending_.reset();
}

// ---- a live run's CPUs --------------------------------------------------------------

void TimeOrder::push(const Event &e)
{
	if (e.cpu < 0 || e.cpu >= kMaxCpus) { // decoders refuse these already
		drop(e, false);
		return;
	}
	const size_t cpu = static_cast<size_t>(e.cpu);
	if (held_.size() <= cpu)
		held_.resize(cpu + 1);
	if (!held_[cpu])
		held_[cpu] = std::make_unique<Fifo>(*pool_, kCpuNameBits, kCpuWhole);
	Fifo &f = *held_[cpu];
	if (f.empty())
		held_heads_.push(Front{e.ts_ns, e.cpu});
	f.push(e, 0);
	n_held_++;
}

void TimeOrder::watermark(uint64_t ts, const std::vector<bool> &drained, const Tap &tap)
{
	for (size_t c = 0; c < held_.size(); c++)
		if (c < drained.size() && !drained[c] && held_[c] && !held_[c]->empty())
			ts = std::min(ts, held_[c]->back_ts());
	release(ts, tap);
}

// The pushed events before `horizon` (all of them beyond kMaxHeld), by
// stamp, lower CPU first.
void TimeOrder::release(uint64_t horizon, const Tap &tap)
{
	while (!held_heads_.empty()) {
		const Front h = held_heads_.top();
		if (h.ts >= horizon && n_held_ <= kMaxHeld)
			break;
		held_heads_.pop();
		Fifo &f = *held_[static_cast<size_t>(h.cpu)];
		const Event e = f.front();
		f.pop();
		n_held_--;
		if (!f.empty())
			held_heads_.push(Front{f.front().ts_ns, h.cpu});
		if (!tap || tap(e))
			event(e);
	}
}

// ---- the source order -----------------------------------------------------------------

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
	// The first event has one side only: it is judged by the two after
	// it, once they agree with each other.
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

void TimeOrder::finish(const Tap &tap)
{
	release(UINT64_MAX, tap);
	// The last event, like the first, is judged by the two before it.
	// With fewer than three events nothing can be judged.
	if (seen_ >= 3 && n_win_ == 2)
		bad_[1] = dist(win_[1].ts_ns, win_[0].ts_ns) > kEdgeJump && dist(win_[0].ts_ns, released_ts_) <= kJump;
	while (n_win_ > 0)
		judge_and_release();
	while (n_pending_ > 0)
		emit_front();
}

// ---- the window ------------------------------------------------------------------------

void TimeOrder::admit(const Event &e)
{
	if (emitted_ > 0 && e.ts_ns < horizon_) {
		// Within a window of the newest event, it is too old only because
		// the oldest went on early, for want of room (kMaxPending).
		if (e.ts_ns + kWindow >= newest_)
			too_old_for_room_++;
		drop(e, true);
		return;
	}
	if (n_pending_ > 0 && e.ts_ns < newest_)
		reordered_++;
	const uint64_t seq = seq_++;
	if (n_pending_ == 0 || e.ts_ns >= newest_) {
		pending_->push(e, seq);
		newest_ = std::max(newest_, e.ts_ns);
	} else { // older than an event waiting: rare in a file, kept whole
		late_.push(Whole{e, seq});
	}
	n_pending_++;
	while (n_pending_ > 0 && (front_ts() + kWindow <= newest_ || n_pending_ > kMaxPending))
		emit_front();
}

uint64_t TimeOrder::front_ts() const
{
	if (pending_->empty())
		return late_.top().e.ts_ns;
	if (late_.empty())
		return pending_->front().ts_ns;
	return std::min(pending_->front().ts_ns, late_.top().e.ts_ns);
}

// The earliest event waiting (by stamp, then source order) goes on.
void TimeOrder::emit_front()
{
	n_pending_--;
	const Fifo &f = *pending_;
	if (f.empty() || (!late_.empty() && (late_.top().e.ts_ns != f.front().ts_ns ? late_.top().e.ts_ns < f.front().ts_ns
										       : late_.top().seq < f.front_seq()))) {
		const Event e = late_.top().e;
		late_.pop();
		emit(e);
		return;
	}
	emit(f.front());
	pending_->pop();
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
		l.start = e.buffer_started;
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

std::vector<ReadStats::CpuCount> TimeOrder::add_reader_losses(const ReadStats &s)
{
	std::vector<ReadStats::CpuCount> unplaced;
	if (emitted_ == 0)
		return unplaced;
	for (const ReadStats::CpuStamp &st : s.data_starts) {
		if (st.ns < first_ns_)
			continue; // complete from before the first event
		Loss l;
		l.cpu = st.cpu;
		l.from_ns = first_ns_;
		l.to_ns = std::min(st.ns, last_ns_);
		l.start = true;
		// In time order of their ends, as the marks' records are.
		auto at = std::upper_bound(losses_.begin(), losses_.end(), l.to_ns,
					   [](uint64_t t, const Loss &x) { return t < x.to_ns; });
		losses_.insert(at, l);
	}
	for (const ReadStats::CpuCount &c : s.cpu_lost) {
		Loss *only = nullptr;
		int n = 0;
		for (Loss &l : losses_) {
			if (l.cpu == c.cpu && l.events == 0 && !l.start) {
				only = &l;
				n++;
			}
		}
		if (n == 1)
			only->events = c.events;
		else
			unplaced.push_back(c);
	}
	return unplaced;
}

void TimeOrder::drop(const Event &e, bool too_old)
{
	(too_old ? too_old_ : outliers_)++;
	if (dropped_first_.size() < 10)
		dropped_first_.push_back({e.line, too_old ? "older than the events replayed before it"
							  : "its stamp is far from both of its neighbours"});
}

} // namespace tavrik::trace
