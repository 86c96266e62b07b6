// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/text/writer.h"

#include <cinttypes>
#include <cstring>

#include "tools/tavrik/trace/event_table.h"
#include "tools/tavrik/trace/text/format.h"

namespace tavrik::trace {

// Turns a live run's events back into tracefs-style text, plain or gzip, that the text reader can
// replay. Calls run open(), begin(), then live_task() and event(), and finish() last. Each appends
// to one shared buffer, which flush() hands on, through the compressor for a ".gz" path, once it
// is large enough. Names pass through text_safe(), which puts '?' for bytes that would confuse the
// line format, so a task really called "<...>" comes out as "?...>" and differs from an unknown
// name.
Comm text_safe(const Comm &c)
{
	std::string_view v = c.view();
	char s[Comm::kMax];
	size_t n = v.size();
	for (size_t i = 0; i < n; i++) {
		unsigned char b = static_cast<unsigned char>(v[i]);
		bool edge_blank = b == ' ' && (i == 0 || i + 1 == n);
		s[i] = b < 0x20 || b == 0x7f || b == '=' || b == '[' || edge_blank ? '?' : static_cast<char>(b);
	}
	std::string_view out(s, n);
	if (out == "<...>")
		s[0] = '?';
	return Comm(out);
}

namespace {

// Appending without printf: a recording takes every event a live run sees.
void put_uint(std::string &b, uint64_t v, int width = 0, char fill = ' ')
{
	// Digits come out lowest first and are then copied backwards; 20 are enough for 64 bits. The
	// do-while makes zero print "0". The width is a minimum: 42 at width 3 with '0' gives "042",
	// while 1234 stays whole.
	char d[24];
	int n = 0;
	do {
		d[n++] = static_cast<char>('0' + v % 10);
		v /= 10;
	} while (v);
	for (int i = n; i < width; i++)
		b += fill;
	while (n)
		b += d[--n];
}

void put_hex(std::string &b, uint64_t v)
{
	// Four bits a digit, so 64 bits fill exactly these 16 places.
	char d[16];
	int n = 0;
	do {
		d[n++] = "0123456789abcdef"[v & 15];
		v >>= 4;
	} while (v);
	while (n)
		b += d[--n];
}

void put_name(std::string &b, const Comm &c)
{
	if (c.empty())
		b += "<...>";
	else
		b += text_safe(c).view();
}

std::string_view slice_name(Mark m)
{
	switch (m) {
	case Mark::Frame:
		return "eglSwapBuffers";
	case Mark::Dequeue:
		return "dequeueBuffer";
	case Mark::Queue:
		return "queueBuffer";
	default:
		return "slice";
	}
}

// An event's fields as tracefs prints them, in its row's order: those the
// replay keeps always, the others where the event has them; "()" for an
// event without fields (the payload of a system call's entry, of a uprobe).
void put_fields(std::string &b, const EventDef &d, const Event &e)
{
	if (d.fields.empty()) {
		b += "()";
		return;
	}
	bool first = true;
	for (const FieldDef &f : d.fields) {
		// Only a Given field may be left out when the event lacks it; other fields with a slot are
		// written regardless.
		if (f.slot == Slot::None || (f.use == Use::Given && !e.has(f.slot)))
			continue;
		if (!first)
			b += f.after_arrow ? " ==> " : " ";
		first = false;
		b += f.key;
		b += '=';
		const int64_t v = e.value(f.slot);
		switch (f.kind) {
		case Kind::Name:
			put_name(b, e.name(f.slot));
			break;
		case Kind::Id:
			put_uint(b, static_cast<uint64_t>(v));
			break;
		case Kind::Int:
			if (v < 0)
				b += '-';
			put_uint(b, static_cast<uint64_t>(v < 0 ? -v : v));
			break;
		case Kind::Hex:
			put_hex(b, static_cast<uint64_t>(v));
			break;
		case Kind::State:
			put_state(b, static_cast<uint16_t>(v));
			break;
		}
	}
}

} // namespace

bool LiveRecorder::open(const std::string &path, std::string &err)
{
	// The name needs something before the suffix: ".gz" alone is written plain.
	gzip_ = path.size() > 3 && path.compare(path.size() - 3, 3, ".gz") == 0;
	// Level 1: a recording takes every event; gzip -9 can follow.
	if (gzip_ && !z_.start(1)) {
		err = path + ": cannot start gzip";
		return false;
	}
	return out_.open(path, err);
}

void LiveRecorder::begin(const LiveFacts &f, int cpus)
{
	buf_ += "# tracer: nop\n#\n# recorded by tavrik live: a replay makes the run's decisions from these lines\n";
	buf_ += "# tavrik-live: tgid=";
	put_uint(buf_, static_cast<uint64_t>(f.tgid));
	buf_ += " render_tid=";
	put_uint(buf_, static_cast<uint64_t>(f.render_tid));
	buf_ += " frame_period_ns=";
	put_uint(buf_, f.frame_period_ns);
	buf_ += " render_comm=";
	// An empty name leaves nothing after the '=' here, unlike put_name(), which would write
	// "<...>".
	buf_ += text_safe(f.render_comm).view();
	buf_ += '\n';
	buf_ += "# CPUs #P:";
	put_uint(buf_, static_cast<uint64_t>(cpus));
	buf_ += '\n';
}

void LiveRecorder::live_task(pid_t tid, pid_t tgid, const Comm &name)
{
	buf_ += "# tavrik-live-task: ";
	put_uint(buf_, static_cast<uint64_t>(tid));
	buf_ += ' ';
	put_uint(buf_, static_cast<uint64_t>(tgid));
	buf_ += ' ';
	put_name(buf_, name);
	buf_ += '\n';
}

void LiveRecorder::event(const Event &e)
{
	std::string &b = buf_;
	// The column heading waits for the first event, so facts and tasks recorded earlier stand
	// above it.
	if (!header_done_) {
		header_done_ = true;
		b += "#\n#           TASK-PID     TGID     CPU#  |||||  TIMESTAMP  FUNCTION\n";
	}
	events_++;
	auto cpu_line = [&](const char *what) {
		b += "CPU:";
		put_uint(b, static_cast<uint64_t>(e.cpu));
		b += what;
	};
	// Loss lines go before the event because the reader hands a CPU's losses on with that CPU's
	// next event.
	if (e.buffer_started) {
		b += "##### CPU ";
		put_uint(b, static_cast<uint64_t>(e.cpu));
		b += " buffer started ####\n";
	}
	if (e.lost) {
		cpu_line(" [LOST ");
		put_uint(b, e.lost);
		b += " EVENTS]\n";
	}
	if (e.lost_unknown)
		cpu_line(" [LOST EVENTS]\n");
	// "  comm-pid   (  tgid) [cpu] ..... sec.nsec: event: payload", the
	// flags column saying only the interrupt context ("..h..").
	size_t at = b.size();
	if (e.pid == 0)
		b += "<idle>";
	else
		put_name(b, e.comm);
	size_t len = b.size() - at;
	// Right-aligns the name by inserting blanks before it: "<idle>" gets 10, a name of 16 or more
	// none.
	if (len < 16)
		b.insert(at, 16 - len, ' ');
	b += '-';
	put_uint(b, static_cast<uint64_t>(e.pid));
	b += " (";
	if (e.tgid > 0)
		put_uint(b, static_cast<uint64_t>(e.tgid), 7);
	else
		b += "-------";
	b += ") [";
	put_uint(b, static_cast<uint64_t>(e.cpu), 3, '0');
	b += "] ..";
	b += e.has(Slot::Context) ? context_flag(e.context) : '.';
	b += ".. ";
	put_uint(b, e.ts_ns / 1000000000);
	b += '.';
	// The zero fill keeps the fraction's value: 1000000042 ns must read "1.000000042", not "1.42".
	put_uint(b, e.ts_ns % 1000000000, 9, '0');
	b += ": ";
	const EventDef &d = event_def(e.type);
	switch (d.form) {
	case Form::Fields:
		b += d.name;
		b += ": ";
		put_fields(b, d, e);
		break;
	case Form::Atrace:
		if (e.type == EventType::SliceBegin) {
			b += "tracing_mark_write: B|";
			put_uint(b, static_cast<uint64_t>(e.a));
			b += '|';
			b += slice_name(e.mark);
		} else {
			b += "tracing_mark_write: E";
		}
		break;
	case Form::Other:
		// The frame marker keeps the uprobe's name, the replay's default.
		b += e.mark == Mark::Frame ? "swap: ()" : "other: ()";
		break;
	}
	b += '\n';
	flush(false);
}

void LiveRecorder::put(std::string_view s)
{
	if (!gzip_) {
		std::string tmp(s);
		out_.drain(tmp, true);
		return;
	}
	z_.put(s, zbuf_);
	out_.drain(zbuf_);
}

void LiveRecorder::flush(bool all)
{
	// Holds text back until 64 KiB have gathered, unless the caller wants all of it out.
	if (!all && buf_.size() < (size_t(1) << 16))
		return;
	if (!gzip_) {
		out_.drain(buf_, true);
		return;
	}
	put(buf_);
	// put() only reads its argument, so the buffer is emptied here, or the same text would be
	// compressed again.
	buf_.clear();
}

bool LiveRecorder::finish(uint64_t overwritten, std::string &err)
{
	// With 900 events recorded and 100 overwritten this writes "900/1000"; with none overwritten
	// there is no such line.
	if (overwritten) {
		buf_ += "# entries-in-buffer/entries-written: ";
		put_uint(buf_, events_);
		buf_ += '/';
		put_uint(buf_, events_ + overwritten);
		buf_ += " (events the kernel overwrote beyond those the pages told)\n";
	}
	// The remaining text must enter the compressor before the final call below ends the gzip
	// stream.
	flush(true);
	if (gzip_) {
		z_.put({}, zbuf_, true);
		out_.drain(zbuf_, true);
	}
	return out_.commit(err);
}

} // namespace tavrik::trace
