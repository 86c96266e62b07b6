// SPDX-License-Identifier: GPL-2.0
//
// A live run's recording: the events it consumed, as tracefs text with the
// TGID column, that `tavrik replay` reads and replays with the run's own
// decisions.
//
// The rule that makes the replay of a recording give the live run's
// answers: the recording holds exactly what the run's one-pass replay
// (OnePass) was handed, in the order it was handed, and everything the run
// decided from outside the events is written down for the replay to honour:
//  - the header's "# tavrik-live:" line: the followed process and how the
//    render thread and the markers were chosen (LiveFacts);
//  - "# tavrik-live-task:" lines: the tasks the run knew at its start, with
//    their processes and names, in the order the run created them;
//  - on every line, the TGID column and the task's name as the run knew
//    them when the event came in (the one-pass rules read a task's process
//    from the line that brings it in);
//  - "#P:N": the CPUs the run modelled; lost data as the kernel's own
//    "CPU:N [LOST M EVENTS]" lines before the event that follows the loss;
//  - at the end, "entries-in-buffer/entries-written" when the kernel counted
//    more overwritten events than the pages said.
// Each event is written as tracefs prints it, by its row of the event table
// (the fields the replay keeps, and the others where the run had them:
// prios, prev_state, target CPU), with its interrupt context in the flags
// column, so that the text reader gives back the Event the run consumed.
// Names reach the file as the text format can carry them back unchanged:
// text_safe() is applied where names enter a live run, and is the identity
// on the names it returns.
#ifndef TAVRIK_TOOLS_TRACE_TEXT_WRITER_H
#define TAVRIK_TOOLS_TRACE_TEXT_WRITER_H

#include <string>
#include <vector>

#include "tools/tavrik/io/compress.h"
#include "tools/tavrik/io/output.h"
#include "tools/tavrik/trace/event.h"

namespace tavrik::trace {

// A name as the text format carries it: control bytes, '=' and '[' become
// '?', as do blanks at either end, and the name "<...>" (unknown) gets a
// '?' for its '<'.  Idempotent.
Comm text_safe(const Comm &c);

class LiveRecorder : public Consumer {
public:
	LiveRecorder() = default;
	LiveRecorder(const LiveRecorder &) = delete;
	LiveRecorder &operator=(const LiveRecorder &) = delete;
	// A path ending in ".gz" is written gzip-compressed.
	bool open(const std::string &path, std::string &err);
	// Into a string instead (tests).
	void capture(std::string &dest) { out_.capture(dest); }
	// The header: before the first event.
	void begin(const LiveFacts &facts, int cpus);
	void live_task(pid_t tid, pid_t tgid, const Comm &name) override;
	void event(const Event &e) override;
	void dump_thread(pid_t, pid_t, const Comm &) override {}
	void dump_process(pid_t, std::string_view) override {}
	// The events the kernel overwrote beyond what the pages told, then the
	// file is put in place.
	bool finish(uint64_t overwritten, std::string &err);
	uint64_t events() const { return events_; }

private:
	void put(std::string_view s);
	void flush(bool all);

	io::Output out_;
	bool gzip_ = false;
	io::Deflater z_;
	std::string buf_, zbuf_;
	uint64_t events_ = 0;
	bool header_done_ = false;
};

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_TEXT_WRITER_H
