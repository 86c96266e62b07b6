// SPDX-License-Identifier: GPL-2.0
//
// Events in time order, whatever order the file has them in.
//
// Per-CPU buffers are merged by their stamps when a trace is written, but
// text that went through other hands (trace_pipe, concatenated dumps) can
// have lines of different CPUs slightly out of order.  TimeOrder sits
// between a reader and the replay and
//  1. drops a line whose stamp lies far outside the span of its two
//     neighbours in the file (more than kJump: a corrupt or hostile stamp),
//     so that one line can never move the clock of the rest of the replay;
//     the file's first and last lines have one neighbour only and are
//     dropped when more than kEdgeJump from the two lines next to them
//     while those agree;
//  2. merges the rest by stamp (stable: equal stamps keep file order)
//     through a window of kWindow, bounded to kMaxPending events;
//  3. drops a line older than the events it has already handed on (more
//     out of order than the window allows).
// Dropped lines are counted with the first few line numbers.  The same
// input always gives the same output, so two passes over a file see the
// same events with the same indexes.
//
// It also turns the readers' loss marks into Loss records: data lost on a
// CPU between its previous event and the marked one.
#ifndef TAVRIK_TOOLS_TRACE_TIME_ORDER_H
#define TAVRIK_TOOLS_TRACE_TIME_ORDER_H

#include <algorithm>
#include <array>
#include <queue>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/tavrik/trace/event.h"

namespace tavrik::trace {

// Data lost on `cpu` (-1: on several, when records were merged) somewhere
// in [from_ns, to_ns] (trace time); `events` 0 when the count is unknown
// (an overwritten buffer).
struct Loss {
	int cpu = -1;
	uint64_t from_ns = 0, to_ns = 0;
	uint64_t events = 0;
};

class TimeOrder : public Consumer {
public:
	static constexpr uint64_t kJump = 1000000000;   // 1 s
	static constexpr uint64_t kEdgeJump = 60000000000; // 1 min
	static constexpr uint64_t kWindow = 1000000000; // 1 s: kJump must not exceed it
	static constexpr size_t kMaxPending = size_t(1) << 16;
	static constexpr size_t kMaxLosses = 1024; // more are merged into the last

	explicit TimeOrder(Consumer &next) : Consumer(Reads{false, next.reads_carried()}), next_(next) {}
	void event(const Event &e) override;
	void dump_thread(pid_t tid, pid_t tgid, const Comm &name) override { next_.dump_thread(tid, tgid, name); }
	void dump_process(pid_t pid, std::string_view name) override { next_.dump_process(pid, name); }
	void live_facts(const LiveFacts &f) override { next_.live_facts(f); }
	void live_task(pid_t tid, pid_t tgid, const Comm &name) override { next_.live_task(tid, tgid, name); }
	// At the end of the input: hands on everything still held.
	void finish();

	struct Dropped {
		uint64_t line;
		const char *why;
	};
	uint64_t reordered() const { return reordered_; }
	uint64_t outliers() const { return outliers_; }
	uint64_t too_old() const { return too_old_; }
	const std::vector<Dropped> &dropped_first() const { return dropped_first_; }
	bool any() const { return emitted_ > 0; }
	uint64_t emitted() const { return emitted_; }
	uint64_t first_ns() const { return first_ns_; }
	uint64_t last_ns() const { return last_ns_; }
	const std::vector<Loss> &losses() const { return losses_; }

private:
	void judge_and_release();
	void admit(const Event &e);
	void emit(const Event &e);
	void drop(const Event &e, bool too_old);
	void add_loss(const Loss &l);

	Consumer &next_;

	// The outlier check: the last three events in file order.
	Event win_[3];
	bool bad_[3] = {};
	int n_win_ = 0;
	uint64_t seen_ = 0;
	uint64_t released_ts_ = 0; // the stamp of the last event that left the window

	// Events held for the merge.  Those that come in time order (nearly
	// all) append to a ring, in order; the others go to a heap.  The next
	// event is the earlier of the two fronts; equal stamps keep file order.
	struct Pending {
		Event e;
		uint64_t seq;
	};
	struct Later {
		bool operator()(const Pending &a, const Pending &b) const
		{
			return a.e.ts_ns != b.e.ts_ns ? a.e.ts_ns > b.e.ts_ns : a.seq > b.seq;
		}
	};
	std::vector<Pending> ring_;
	size_t head_ = 0, count_ = 0;
	std::priority_queue<Pending, std::vector<Pending>, Later> late_;
	uint64_t seq_ = 0;
	size_t pending() const { return count_ + late_.size(); }
	const Pending &front() const;
	Event pop_front();
	uint64_t newest_ = 0;
	uint64_t horizon_ = 0; // the stamp of the last event handed on

	uint64_t emitted_ = 0, reordered_ = 0, outliers_ = 0, too_old_ = 0;
	std::vector<Dropped> dropped_first_;
	uint64_t first_ns_ = 0, last_ns_ = 0;
	std::array<uint64_t, kMaxCpus> cpu_last_{};
	std::array<bool, kMaxCpus> cpu_seen_{};
	std::vector<Loss> losses_;
};

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_TIME_ORDER_H
