// SPDX-License-Identifier: GPL-2.0
//
// The kernel replay lane's judge (scripts/kernel/replay-check): the module's
// answers in a booted kernel, as the lane's daemon kept them
// (kernel/conformance/frames.cc), against the replay of the same run's
// trace (`tavrik replay --json`), frame by frame.  Both are JSON Lines in
// the replay's format.
//
// Identical, or the comparison fails: the header's render thread, process,
// INIT_RENDER_PID result and attempts, threads loaded and CPUs; per frame
// every command's result, related_thread_nr, each related-thread row's
// slot, pid, name (where the daemon could read it) and woken_count, the
// dequeue duration, the loads of the CPUs the machine lacks (0), and the
// heavy-thread rows' pids and woken_counts.
//
// Within a tolerance: utilisations and CPU loads.  The module's sums
// (sched-walt's stand-in, kernel/shim/walt.c) and its windows are measured
// by the kernel at other instants than the replay's, which takes them from
// the trace: for each value the tolerance is the largest difference those
// instants allow, from what the trace and the two answers show.  A load u
// of a sum S over a window W is floor(1024 S / W), so a sum off by dS and a
// window off by dW move it by at most (1024 |dS| + u |dW|) / W, plus 1 for
// the rounding:
//  - the window: the module closes frame n when the daemon asks, d_n after
//    the marker at which the replay closes it; both answers give the
//    windows, dW = W_module - W_replay;
//  - a thread's sum: each run is settled at the scheduler's switches (the
//    stand-in reads its clock right before the trace's probe of the same
//    switch takes its stamp), off by at most run_ns a run (runs in the
//    window from the trace; frame 1, whose sums are whole lives, since the
//    trace began);
//  - the render thread runs on after its marker until it switches to the
//    daemon, and another thread of the game may run in between (the
//    scheduler's tick may preempt the render thread there): a thread's run
//    from the marker until a task of another process runs, r_n, is counted
//    in frame n by the module and in n + 1 by the replay, so its sum is off
//    by |r_n - r_(n-1)| (from the trace), and in frame 1, whose sums are
//    whole lives on both sides, by r_1;
//  - a thread that exits in the frame is sampled by the exit probe, which
//    runs at most exit_ns after the trace's kprobe event at do_exit's entry
//    (the replay's instant), over a window that starts d_(n-1) later;
//  - a CPU's busy time: between the marker and the question only the
//    render thread and the daemon run, so the module's sum and window both
//    grow by the same dW: the load moves by (1024 - u) |dW| / W, plus
//    run_ns for each switch into or out of idle (the stand-in's stamp
//    against the trace's).
// The heavy-thread rows are sorted by utilisation: two rows whose loads lie
// within their tolerances of each other may stand in either order, a full
// list (21 rows) may end in other rows whose loads are within their
// tolerances of its last row's, and a list that is not full may lack a row
// whose load on the other side is within its tolerance of 0 (a thread of
// no load has no row).  Likewise two sibling wakers of the related-thread
// tree with no wakers of their own listed may trade slots when their loads
// are within their tolerances of each other (a thread's wakers are sorted
// by load).  Those are counted, never hidden.
#ifndef TAVRIK_TESTS_KERNEL_FRAME_COMPARE_H
#define TAVRIK_TESTS_KERNEL_FRAME_COMPARE_H

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <vector>

namespace tavrik::kcompare {

// What the trace shows of the span up to one frame marker of the render
// thread, from the previous one (the first: from the trace's start).
struct Span {
	uint64_t marker_ns = 0;
	// Each task's run from the marker until a task of another process than
	// the render thread's (the daemon, an idle task) is switched in.
	std::unordered_map<pid_t, uint64_t> tail_ns;
	// Switches into or out of an idle task.
	uint32_t idle_switches = 0;
	// Runs: a task's switch-ins, and the render thread's run under way
	// at the span's start.
	std::unordered_map<pid_t, uint32_t> runs;
	// A task's first exit event (the kprobe at do_exit's entry, else
	// sched_process_exit) in the span.
	std::unordered_map<pid_t, uint64_t> exits;
};

// Reads the trace (any format the replay reads, gzip too) and cuts it at
// the render thread's frame markers.  False with a message when it cannot
// be read or holds more than max_spans markers.
bool read_spans(const std::string &path, pid_t render_tid, std::vector<Span> &out, std::string &err,
		size_t max_spans = 1000000);

// The stated bounds of the tolerances (above), for the lane's clock: qemu's
// instruction count, 1 ns an instruction, so that a gap between two clock
// reads in the guest is the code between them and never the host's load.
//  - run_ns: the stand-in's clock read and the trace's stamp of the same
//    switch are some hundred instructions apart in the scheduler's switch
//    path; 5 us is many times that.
//  - exit_ns: the module's exit probe and the trace's kprobe event share
//    do_exit's entry; the probe samples after the event's handler and its
//    own way into the module, well within 100 us.
// The lane's runs show differences of at most 1 unit, the rounding
// (docs/kernel.md: "The replay against the module").
struct Bounds {
	uint64_t run_ns = 5000;
	uint64_t exit_ns = 100000;
};

struct Tally {
	uint64_t values = 0, identical = 0;
	int64_t max_diff = 0;  // the largest |difference|
	double max_share = 0;  // the largest |difference| / tolerance
	void add(int64_t diff, int64_t tol);
};

struct Report {
	uint64_t frames = 0;
	uint64_t exact = 0; // values compared exactly, all of them equal unless listed
	Tally rt_util, ht_util, cpu_util;
	uint64_t near_ties = 0;   // rows in another order, or another heavy row at the cut, among near-equal loads
	uint64_t max_delay_ns = 0; // from a marker to the daemon's question
	uint64_t mismatches = 0;
	std::vector<std::string> first; // the first mismatches, said
	static constexpr size_t kFirst = 20;
	void mismatch(std::string what);
};

// Compares the module's answers with the replay's, frame by frame, with
// the spans of the trace at `trace`.  False with a message when an input
// cannot be read or is not what the lane writes (then the comparison has
// no answer); otherwise report.mismatches counts what differs.
bool compare(std::FILE *module, std::FILE *replay, const std::string &trace, const Bounds &b, Report &report,
	     std::string &err);

// A text for a terminal: the tallies, the figures, the first mismatches.
std::string summary(const Report &r, const Bounds &b);

} // namespace tavrik::kcompare

#endif // TAVRIK_TESTS_KERNEL_FRAME_COMPARE_H
