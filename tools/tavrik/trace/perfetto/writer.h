// SPDX-License-Identifier: GPL-2.0
//
// `tavrik convert --to perfetto`: a tracefs or systrace text trace written
// as a Perfetto protobuf trace, to be viewed in the Perfetto UI and to
// replay to the same answers as the text (the readers' equivalence is
// tested on the committed traces, in both event forms).
//
// The text is read by the text reader itself, so every line the replay
// would use is written and no other; each event keeps its place in the
// file's order:
//  - events go into bundles in file order: a bundle is cut where the CPU
//    changes, at a loss (the next bundle says lost_events, or, for a CPU
//    whose data starts late at its first event, "buffer started", its
//    first bundle's previous_bundle_end_timestamp is that event's stamp),
//    after 1024 events, and before a process tree;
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
//  - each scheduler event is written by its row of the event table: the
//    fields the replay keeps, and the others where the text gave them;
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
#include <string>
#include <string_view>

#include "tools/tavrik/io/input.h"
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

// Reads `in` (text, plain or gzip) and hands the Perfetto trace to `write`
// piece by piece.  False with a message when the input cannot be converted:
// it is not trace text (or is a Perfetto trace already), has no event, or
// is of a machine with more CPUs than the replay models.
bool convert_to_perfetto(io::Input &in, const ConvertOptions &o, const std::function<void(std::string_view)> &write,
			 ConvertStats &stats, std::string &err);

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_PERFETTO_WRITER_H
