// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/read.h"

#include <memory>
#include <string>
#include <vector>

#include "tools/tavrik/io/handoff.h"
#include "tools/tavrik/trace/perfetto/reader.h"
#include "tools/tavrik/trace/text/reader.h"

namespace tavrik::trace {

// A Perfetto trace is known by its first packet (perfetto_reader.h); any
// other bytes go to the text reader, which refuses what is not text.
ReadStats read_through(io::Input &in, Consumer &c, const Markers &markers, const std::function<bool()> &after_chunk)
{
	// Whatever its form, data read whole without an event is no trace.
	bool stopped = false;
	ReadStats s = read_input(
		in, [&](std::string_view head) { return reader_for(head, c, markers, &in); },
		[&] { return stopped = after_chunk && after_chunk(); });
	if (s.refused.empty() && !stopped && s.event_lines == 0)
		s.refused = no_event(s, in.text_bytes());
	return s;
}

std::unique_ptr<Reader> reader_for(std::string_view head, Consumer &c, const Markers &markers, const io::Input *in)
{
	if (is_perfetto(head))
		return std::make_unique<PerfettoReader>(c, markers, in);
	return std::make_unique<TextReader>(c, markers);
}

namespace {

// A reader's calls, recorded in one thread to be made in another: the
// events, and the rare other calls each with the number of events before
// it.
struct Batch {
	struct Call {
		enum Kind : uint8_t { Thread, Process, Facts, Task } kind;
		size_t before;
		pid_t a = 0, b = 0;
		Comm name;
		std::string process;
		LiveFacts facts;
	};
	std::vector<Event> events;
	std::vector<Call> calls;
	uint64_t text_bytes = 0; // read when the batch was handed on
	bool chunk_end = false;  // the last of a chunk: after_chunk() follows
	bool last = false;       // the pass is over

	void clear()
	{
		events.clear();
		calls.clear();
		chunk_end = last = false;
	}
	void make(Consumer &c) const
	{
		size_t k = 0;
		for (size_t i = 0; i <= events.size(); i++) {
			for (; k < calls.size() && calls[k].before == i; k++) {
				const Call &x = calls[k];
				switch (x.kind) {
				case Call::Thread:
					c.dump_thread(x.a, x.b, x.name);
					break;
				case Call::Process:
					c.dump_process(x.a, x.process);
					break;
				case Call::Facts:
					c.live_facts(x.facts);
					break;
				case Call::Task:
					c.live_task(x.a, x.b, x.name);
					break;
				}
			}
			if (i < events.size())
				c.event(events[i]);
		}
	}
};

// At most this many batches wait between the reading thread and the
// calling one; a batch is handed on at kEvents events, or at a chunk's end.
constexpr size_t kDepth = 4, kEvents = 2048;
using Handoff = io::Handoff<std::unique_ptr<Batch>>;

// The reading thread's consumer: records the calls into batches.  It asks
// the reader for the carried values when the consumer it records for reads
// them (an event's text cannot wait in a batch: it is the chunk's).
class Recorder final : public Consumer {
public:
	Recorder(Handoff &h, io::Input &in, const Consumer &for_whom)
	    : Consumer(Reads{false, for_whom.reads_carried()}), h_(h), in_(in)
	{
		next();
	}
	void event(const Event &e) override
	{
		b_->events.push_back(e);
		if (b_->events.size() >= kEvents)
			hand_on(false);
	}
	void dump_thread(pid_t tid, pid_t tgid, const Comm &name) override
	{
		b_->calls.push_back({Batch::Call::Thread, b_->events.size(), tid, tgid, name, {}, {}});
	}
	void dump_process(pid_t pid, std::string_view name) override
	{
		b_->calls.push_back({Batch::Call::Process, b_->events.size(), pid, 0, {}, std::string(name), {}});
	}
	void live_facts(const LiveFacts &f) override
	{
		b_->calls.push_back({Batch::Call::Facts, b_->events.size(), 0, 0, {}, {}, f});
	}
	void live_task(pid_t tid, pid_t tgid, const Comm &name) override
	{
		b_->calls.push_back({Batch::Call::Task, b_->events.size(), tid, tgid, name, {}, {}});
	}
	// The batch so far goes on; false when the calling side wants no more.
	bool hand_on(bool chunk_end, bool last = false)
	{
		b_->text_bytes = in_.text_bytes();
		b_->chunk_end = chunk_end;
		b_->last = last;
		const bool go_on = h_.put(std::move(b_));
		if (!last)
			next();
		return go_on;
	}

private:
	void next()
	{
		b_ = h_.fresh();
		if (b_)
			b_->clear();
		else
			b_ = std::make_unique<Batch>();
	}

	Handoff &h_;
	io::Input &in_;
	std::unique_ptr<Batch> b_;
};

} // namespace

ReadStats read_beside(io::Input &in, Consumer &c, const Markers &markers, const std::function<bool(uint64_t)> &after_chunk)
{
	ReadStats stats; // the reading thread's until it is joined
	{
		io::Beside<std::unique_ptr<Batch>> reading(kDepth, [&](Handoff &h) {
			Recorder rec(h, in, c);
			stats = read_through(in, rec, markers, [&] { return !rec.hand_on(true); });
			rec.hand_on(false, true);
		});
		Handoff &h = reading.handoff();
		for (;;) {
			std::unique_ptr<Batch> b = h.take();
			b->make(c);
			const bool last = b->last, stop = b->chunk_end && after_chunk && after_chunk(b->text_bytes);
			h.give_back(std::move(b));
			if (last || stop) // stopped, the reading thread ends at its next hand-on
				break;
		}
	}
	return stats;
}

} // namespace tavrik::trace
