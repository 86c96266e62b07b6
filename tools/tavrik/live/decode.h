// SPDX-License-Identifier: GPL-2.0
//
// The kernel's binary ring-buffer pages, turned into Events.
//
// A live run reads each CPU's trace_pipe_raw one sub-buffer at a time.
// Decoder walks a sub-buffer with libtraceevent's kbuffer and decodes the
// scheduler events of the event table's rows, each field found by its name
// in the kernel's own format (libtraceevent's tep) once, with its offset
// and size; the interrupt context comes from common_flags.  A page is input
// like any other: its committed size, every record's size and every field's
// place are checked against the bytes actually read before anything is
// taken from them; a page or a record that does not fit is counted and
// skipped.  Names are made text_safe() on the way in, so that a recording
// carries them back unchanged.
//
// What the decoder knows of each task id (the TGID column and the name a
// line of the recording carries) is its Tasks (proc.h).
#ifndef TAVRIK_TOOLS_LIVE_DECODE_H
#define TAVRIK_TOOLS_LIVE_DECODE_H

#include <cstdint>
#include <string>
#include <vector>

#include "tools/tavrik/live/proc.h"
#include "tools/tavrik/trace/event_table.h"
#include "tools/tavrik/trace/stats.h"

struct tep_handle;
struct kbuffer;

namespace tavrik::live {

// One kernel event of a live run: its row of the event table (the fields
// decoded from it) and whether the run can go on without it.
struct LiveEvent {
	const char *sys, *name;
	trace::EventType type;
	bool required;
};
// The events a live run enables and decodes, in that order: the table's
// rows a live run follows, then the frame marker `marker_system`/swap (an
// empty system: there is no marker; its entry points into `marker_system`).
std::vector<LiveEvent> live_events(const std::string &marker_system);

class Decoder {
public:
	Decoder();
	~Decoder();
	Decoder(const Decoder &) = delete;
	Decoder &operator=(const Decoder &) = delete;
	// The formats of the events to decode, from `tep` (the frame marker is
	// `marker_system`/swap; empty: none).  False with a message when a
	// format lacks a field the replay needs or has it in another size.
	bool init(tep_handle *tep, const std::string &marker_system, std::string &err);
	// One sub-buffer of `cpu`, `len` bytes read; each event is appended
	// to `out`.  The bytes may be changed (kbuffer works in place).
	void page(int cpu, unsigned char *data, size_t len, std::vector<trace::Event> &out);

	trace::DecodeStats stats;
	Tasks tasks;

private:
	// A field of the row, where the kernel's format puts it.
	struct Field {
		int32_t off = -1, size = 0;
		bool dynamic = false; // __data_loc: a 32-bit (length << 16 | offset) in the record
		bool is_signed = false;
		const trace::FieldDef *row = nullptr;
	};
	struct Format {
		trace::EventType type = trace::EventType::Named;
		trace::Mark mark = trace::Mark::None;
		std::vector<Field> fields; // those the kernel's format has
		int32_t min_size = 8;      // the record must hold every field used
	};
	bool decode(const Format &f, const unsigned char *d, size_t n, trace::Event &e);

	kbuffer *kb_ = nullptr;
	Field common_type_, common_pid_, common_flags_;
	std::vector<int16_t> by_id_; // event id -> formats_ index, -1: not decoded
	std::vector<Format> formats_;
	// Per CPU: losses to hand on with its next event.
	std::vector<uint64_t> lost_;
	std::vector<bool> lost_unknown_;
	uint64_t seq_ = 0;
};

} // namespace tavrik::live

#endif // TAVRIK_TOOLS_LIVE_DECODE_H
