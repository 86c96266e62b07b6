// SPDX-License-Identifier: GPL-2.0
//
// Events in time order, whatever order their source has them in: the one
// stage that orders events, for files and live runs alike.
//
// A source hands its events on in one of two ways:
//  - a file's reader in the file's order (event()): per-CPU buffers are
//    merged by their stamps when a trace is written, but text that went
//    through other hands (trace_pipe, concatenated dumps) can have lines of
//    different CPUs slightly out of order, and a Perfetto trace's bundles
//    of different CPUs overlap by the recorder's drain period;
//  - a live run per CPU (push()), each CPU's events in the order its
//    buffer gave them, with a watermark (watermark()) saying how far every
//    CPU has been read: the events up to it are merged by stamp (at equal
//    stamps the lower CPU first) and enter as a file's would, after
//    passing the run's tap (what a recording of the run keeps).
// From the order they enter in (the source order), TimeOrder
//  1. drops an event whose stamp lies far outside the span of its two
//     neighbours in the source order (more than kJump: a corrupt or
//     hostile stamp), so that one event can never move the clock of the
//     rest of the replay; the first and last have one neighbour only and
//     are dropped when more than kEdgeJump from the two next to them while
//     those agree;
//  2. merges the rest by stamp (stable: equal stamps keep source order)
//     through a window of kWindow, bounded to kMaxPending events;
//  3. drops an event older than the events it has already handed on (more
//     out of order than the window allows; or, once more than kMaxPending
//     waited and the oldest went on early, less: those drops are for want
//     of room, too_old_for_room(), and the answer lacks events a whole
//     window would have kept).
// Dropped events are counted with the first few line numbers.  The same
// input always gives the same output, so the replay of a recording sees
// the events its live run saw, in the same order.
//
// Memory: the events held (at most kMaxPending waiting for the window, and
// a live run's at most kMaxHeld not yet under the watermark, per CPU) wait
// in FIFOs, the first few thousand whole and the rest, while that many
// wait, as compact records (EventCodec, some 15 bytes each) in blocks taken
// from and given back to a pool; only an event older than one already
// waiting (rare in a file) waits whole, in a heap.
//
// It also turns the readers' loss marks into Loss records: data lost on a
// CPU between its previous event and the marked one; and, at the end, what
// a reader knows of its losses only once it has read the whole file
// (add_reader_losses()).
#ifndef TAVRIK_TOOLS_TRACE_TIME_ORDER_H
#define TAVRIK_TOOLS_TRACE_TIME_ORDER_H

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "tools/tavrik/trace/event.h"
#include "tools/tavrik/trace/stats.h"

namespace tavrik::trace {

// Data lost on `cpu` (-1: on several, when records were merged) somewhere
// in [from_ns, to_ns] (trace time); `events` 0 when the count is unknown
// (an overwritten buffer).  `start`: the CPU's data starts late, at to_ns
// (from_ns is the trace's start): everything of it before was lost.
struct Loss {
	int cpu = -1;
	uint64_t from_ns = 0, to_ns = 0;
	uint64_t events = 0;
	bool start = false;
};

class TimeOrder : public Consumer {
public:
	static constexpr uint64_t kJump = 1000000000;   // 1 s
	static constexpr uint64_t kEdgeJump = 60000000000; // 1 min
	static constexpr uint64_t kWindow = 1000000000; // 1 s: kJump must not exceed it
	static constexpr size_t kMaxPending = size_t(1) << 16;
	static constexpr size_t kMaxHeld = size_t(1) << 18; // pushed, beyond: entering whatever their stamps
	static constexpr size_t kMaxLosses = 1024; // more are merged into the last

	explicit TimeOrder(Consumer &next);
	~TimeOrder() override;
	TimeOrder(const TimeOrder &) = delete;
	TimeOrder &operator=(const TimeOrder &) = delete;

	// A file's events, in the file's order.
	void event(const Event &e) override;
	void dump_thread(pid_t tid, pid_t tgid, const Comm &name) override { next_.dump_thread(tid, tgid, name); }
	void dump_process(pid_t pid, std::string_view name) override { next_.dump_process(pid, name); }
	void live_facts(const LiveFacts &f) override { next_.live_facts(f); }
	void live_task(pid_t tid, pid_t tgid, const Comm &name) override { next_.live_task(tid, tgid, name); }

	// A live run's events: each CPU's in the order its buffer gave them.
	void push(const Event &e);
	// Every CPU has been read up to `ts`, but those with more waiting in
	// the kernel (not `drained`), read up to their last event pushed: the
	// events before that enter, in stamp order, each through `tap` first
	// (false: the event is left out).
	using Tap = std::function<bool(const Event &)>;
	void watermark(uint64_t ts, const std::vector<bool> &drained, const Tap &tap);

	// At the end of the input: hands on everything still held (a live
	// run's pushed events through `tap`).
	void finish(const Tap &tap = nullptr);

	// After finish(), the losses a reader's figures give (a Perfetto
	// trace's, stats.h):
	//  - a CPU whose data starts late (ReadStats::data_starts) lost
	//    everything from the trace's start to its stamp, when that is
	//    inside the trace;
	//  - a CPU's count of lost events (ReadStats::cpu_lost) is the count of
	//    its one loss of unknown size, when it has exactly one (a trace
	//    counts its losses per CPU, and says where each was by a mark that
	//    holds no count); otherwise it stays the CPU's, not placed: those
	//    counts are returned.
	std::vector<ReadStats::CpuCount> add_reader_losses(const ReadStats &s);

	struct Dropped {
		uint64_t line;
		const char *why;
	};
	uint64_t reordered() const { return reordered_; }
	uint64_t outliers() const { return outliers_; }
	uint64_t too_old() const { return too_old_; }
	uint64_t too_old_for_room() const { return too_old_for_room_; } // of too_old(): within the window
	const std::vector<Dropped> &dropped_first() const { return dropped_first_; }
	bool any() const { return emitted_ > 0; }
	uint64_t emitted() const { return emitted_; }
	uint64_t first_ns() const { return first_ns_; }
	uint64_t last_ns() const { return last_ns_; }
	const std::vector<Loss> &losses() const { return losses_; }

private:
	class Fifo;
	struct Pool;
	// A CPU's first pushed event in a live run's merge: by stamp, then by
	// CPU.
	struct Front {
		uint64_t ts;
		int cpu;
	};
	struct Later {
		bool operator()(const Front &a, const Front &b) const { return a.ts != b.ts ? a.ts > b.ts : a.cpu > b.cpu; }
	};
	struct Whole {
		Event e;
		uint64_t seq;
	};
	struct WholeLater {
		bool operator()(const Whole &a, const Whole &b) const
		{
			return a.e.ts_ns != b.e.ts_ns ? a.e.ts_ns > b.e.ts_ns : a.seq > b.seq;
		}
	};

	void release(uint64_t horizon, const Tap &tap);
	void judge_and_release();
	void admit(const Event &e);
	uint64_t front_ts() const;
	void emit_front();
	void emit(const Event &e);
	void drop(const Event &e, bool too_old);
	void add_loss(const Loss &l);

	Consumer &next_;
	std::unique_ptr<Pool> pool_;

	// A live run's pushed events, per CPU, and the heads in merge order.
	std::vector<std::unique_ptr<Fifo>> held_;
	std::priority_queue<Front, std::vector<Front>, Later> held_heads_;
	size_t n_held_ = 0;

	// The outlier check: the last three events in source order.
	Event win_[3];
	bool bad_[3] = {};
	int n_win_ = 0;
	uint64_t seen_ = 0;
	uint64_t released_ts_ = 0; // the stamp of the last event that left the window

	// Events waiting for the window: those that came in time order in a
	// FIFO, the few others whole in a heap.
	std::unique_ptr<Fifo> pending_;
	std::priority_queue<Whole, std::vector<Whole>, WholeLater> late_;
	size_t n_pending_ = 0;
	uint64_t seq_ = 0;
	uint64_t newest_ = 0;
	uint64_t horizon_ = 0; // the stamp of the last event handed on

	uint64_t emitted_ = 0, reordered_ = 0, outliers_ = 0, too_old_ = 0, too_old_for_room_ = 0;
	std::vector<Dropped> dropped_first_;
	uint64_t first_ns_ = 0, last_ns_ = 0;
	std::array<uint64_t, kMaxCpus> cpu_last_{};
	std::array<bool, kMaxCpus> cpu_seen_{};
	std::vector<Loss> losses_;
};

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_TIME_ORDER_H
