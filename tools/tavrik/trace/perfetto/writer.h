// SPDX-License-Identifier: GPL-2.0
//
// Scheduler events written as a Perfetto protobuf trace: ftrace event
// bundles and process trees, which the Perfetto UI shows as any system
// trace (thread states and CPU tracks) and which replay to the same
// answers as the events they were written from.  Two writers use it:
// `tavrik convert --to perfetto` (a text trace's events in file order) and
// `tavrik replay --perfetto` (the replayed events in time order, beside the
// replay's own tracks: report/perfetto.cc).
//
// Each event keeps its place in the order the reader will give:
//  - events go into bundles.  In file order one bundle is open: it is cut
//    where the CPU changes.  In time order each CPU has its own, cut after
//    kDrainNs (as a recorder drains its buffers), and cut before another
//    CPU's event of the same stamp, so that events of one stamp keep their
//    order through the reader's time order (which keeps, for equal stamps,
//    the order of the file).  A bundle is also cut at a loss (the next one
//    says lost_events, or, for a CPU whose data starts late at its first
//    event, "buffer started", its first bundle's
//    previous_bundle_end_timestamp is that event's stamp), after 1024
//    events, and before a process tree;
//  - a line header's name and TGID, which a Perfetto event does not carry,
//    go into a process tree written just before the first event whose
//    header differs from what the trees said of its id so far (the reader
//    gives an event the name and TGID of the latest tree row of its id);
//    the process dump's rows go into trees as they come;
//  - with `compact`, a sched_switch or sched_waking is written in the
//    compact form only where the reader gets the same event back: the
//    switch's prev_pid and the waking's waker are the task the CPU runs
//    (the previous switch's next_pid there, not across a loss), the
//    switch's prev_comm is the name the task already bears from an event's
//    payload, and the bundle's events stay in the reader's merge order
//    (by stamp; at equal stamps events, wakings, switches).  Any other is
//    written whole;
//  - events without a form of their own here (a uprobe such as the
//    recorder's `swap`, any other event the text reader does not decode)
//    become atrace instants "I|tgid|name" in print events, which both
//    readers read as events of that name; so does sched_wakeup, which the
//    replay only knows by its name (a frame marker with --frame-event);
//    sched_yield entries become such instants too (the Perfetto reader has
//    no yield event), and are counted;
//  - an event handed on without its text (the replay keeps none) is
//    written from what the Event says: an atrace slice or a frame marker
//    by its mark's name (the Markers' frame names, "dequeueBuffer",
//    "queueBuffer"; another slice unnamed), any other event that has no
//    message of its own as an FtraceEvent without a payload, which the
//    reader reads as an unnamed event of its task;
//  - each scheduler event is written by its row of the event table: the
//    fields the replay keeps, and the others where the source gave them;
//  - the CPU count (the header's #P) is a bundle of the highest CPU.
//  - the LOST lines' counts go into ftrace_stats, each CPU's summed (its
//    overrun at the end; 0 at the start): a Perfetto trace counts each
//    CPU's losses, and the reader gives a CPU's count to its loss when it
//    has one.
// What a Perfetto trace cannot say is counted for the user: the CPUs whose
// several LOST lines became one count, and the events the header says were
// overwritten (on the whole machine, not per CPU).
#ifndef TAVRIK_TOOLS_TRACE_PERFETTO_WRITER_H
#define TAVRIK_TOOLS_TRACE_PERFETTO_WRITER_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tools/tavrik/io/input.h"
#include "tools/tavrik/trace/event.h"
#include "tools/tavrik/trace/reader.h"

namespace tavrik::trace {

struct ConvertOptions {
	bool compact = false; // sched_switch and sched_waking as CompactSched where lossless
};

struct ConvertStats {
	ReadStats read;            // the text reader's
	uint64_t events = 0;       // events written
	uint64_t packets = 0;
	uint64_t compact_switches = 0, compact_wakings = 0; // of those, in the compact form
	uint64_t yields = 0;       // sched_yield entries, written as instants
	uint64_t lost_counted = 0; // events "LOST" lines counted: written per CPU, in ftrace_stats
	uint64_t counts_merged = 0; // CPUs with more than one such line: one count each
	uint64_t overwritten = 0;  // events the header says were overwritten: not written
	bool complete = true;      // the input ended where it should (else see problem)
	std::string problem;
};

// The writer of the scheduler events (above), as a Consumer of a reader or
// of the replay.  Packets go to `write` piece by piece; other packets can
// join the same stream (packet()).
class SchedWriter final : public Consumer {
public:
	// The order the events come in: a file's (the converter) or the
	// replay's time order.
	enum class Order : uint8_t { File, Time };
	// In time order, a CPU's bundle is cut when its first event is this
	// much older than the event at hand: the reader's time order, whose
	// window is a second, gets every event back in place.
	static constexpr uint64_t kDrainNs = 100000000; // 100 ms

	// `markers` names the frame markers of events handed on without their
	// text; it outlives the writer.
	SchedWriter(bool compact, Order order, const Markers &markers, std::function<void(std::string_view)> write,
		    ConvertStats &stats);
	~SchedWriter() override;
	SchedWriter(const SchedWriter &) = delete;
	SchedWriter &operator=(const SchedWriter &) = delete;

	void event(const Event &e) override;
	void event_with_text(const Event &e, const EventText &t) override;
	void dump_thread(pid_t tid, pid_t tgid, const Comm &name) override;
	void dump_process(pid_t pid, std::string_view name) override;
	// A TracePacket's fields, as a packet of the stream.
	void packet(std::string_view body);
	// At the end: what is still open, and the machine's CPU count; then
	// everything is written.
	void finish(int cpus);

private:
	class Impl;
	std::unique_ptr<Impl> impl_;
};

// Reads `in` (text, plain or gzip) and hands the Perfetto trace to `write`
// piece by piece.  False with a message when the input cannot be converted:
// it is not trace text (or is a Perfetto trace already), has no event, or
// is of a machine with more CPUs than the replay models.
bool convert_to_perfetto(io::Input &in, const ConvertOptions &o, const std::function<void(std::string_view)> &write,
			 ConvertStats &stats, std::string &err);

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_PERFETTO_WRITER_H
