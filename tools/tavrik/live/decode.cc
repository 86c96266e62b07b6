// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/live/decode.h"

#include <event-parse.h>
extern "C" { // kbuffer.h has no C++ guard
#include <kbuffer.h>
}

#include <cstring>

#include "tools/tavrik/trace/event_table.h"
#include "tools/tavrik/trace/text/writer.h"

namespace tavrik::live {

using trace::Comm;
using trace::Event;
using trace::EventType;

std::vector<LiveEvent> live_events(const std::string &marker_system)
{
	std::vector<LiveEvent> out;
	for (const trace::EventDef &d : trace::kEvents)
		if (d.live != trace::Live::Off) // the table's names are NUL-terminated literals
			out.push_back({d.system.data(), d.name.data(), d.type, d.live == trace::Live::Required});
	out.push_back({marker_system.c_str(), "swap", EventType::Named, !marker_system.empty()});
	return out;
}

namespace {

// Whether the kernel's field can hold a field of kind k: an id is a 4-byte
// int, a name a char[16] or a __data_loc string (*dynamic), the clone flags
// a long, the others a number of 1 to 8 bytes.
bool field_fits(trace::Kind k, const tep_format_field *fl, bool &dynamic)
{
	dynamic = false;
	switch (k) {
	case trace::Kind::Id: return fl->size == 4;
	case trace::Kind::Name:
		dynamic = (fl->flags & TEP_FIELD_IS_DYNAMIC) && fl->size == 4;
		return fl->size == 16 || dynamic;
	case trace::Kind::Hex: return fl->size == 4 || fl->size == 8;
	default: return fl->size == 1 || fl->size == 2 || fl->size == 4 || fl->size == 8;
	}
}

} // namespace

Decoder::Decoder() : lost_(trace::kMaxCpus, 0), lost_unknown_(trace::kMaxCpus, false) {}

Decoder::~Decoder()
{
	if (kb_)
		kbuffer_free(kb_);
}

bool Decoder::init(tep_handle *tep, const std::string &marker_system, std::string &err)
{
	kb_ = kbuffer_alloc(KBUFFER_LSIZE_SAME_AS_HOST, KBUFFER_ENDIAN_SAME_AS_HOST);
	if (!kb_) {
		err = "cannot allocate a ring-buffer reader";
		return false;
	}
	by_id_.assign(65536, -1);
	for (const LiveEvent &w : live_events(marker_system)) {
		tep_event *ev = w.sys[0] ? tep_find_event_by_name(tep, w.sys, w.name) : nullptr;
		if (!ev) {
			if (w.required) {
				err = std::string("the kernel has no event ") + w.sys + "/" + w.name;
				return false;
			}
			continue;
		}
		Format f;
		f.type = w.type;
		f.mark = w.type == EventType::Named ? trace::Mark::Frame : trace::Mark::None;
		for (const trace::FieldDef &row : trace::event_def(w.type).fields) {
			if (row.slot == trace::Slot::None)
				continue;
			// The table's keys are NUL-terminated literals.
			tep_format_field *fl = tep_find_field(ev, row.key.data());
			Field at;
			if (fl && field_fits(row.kind, fl, at.dynamic) && fl->offset >= 0 && fl->offset <= 4096) {
				at.off = fl->offset;
				at.size = fl->size;
				at.is_signed = (fl->flags & TEP_FIELD_IS_SIGNED) != 0;
				at.row = &row;
				f.fields.push_back(at);
				f.min_size = std::max(f.min_size, fl->offset + fl->size);
			} else if (row.use != trace::Use::Given) {
				err = std::string("the kernel's ") + w.name + " format has no usable field " + std::string(row.key);
				return false;
			}
		}
		if (ev->id < 0 || ev->id >= 65536) {
			err = std::string("the kernel's ") + w.name + " has an id out of range";
			return false;
		}
		if (common_pid_.off < 0) {
			tep_format_field *t = tep_find_common_field(ev, "common_type");
			tep_format_field *p = tep_find_common_field(ev, "common_pid");
			if (!t || !p || t->size != 2 || p->size != 4 || t->offset < 0 || p->offset < 0 || t->offset > 64 ||
			    p->offset > 64) {
				err = "the kernel's events have no usable common_type and common_pid";
				return false;
			}
			common_type_ = {t->offset, t->size};
			common_pid_ = {p->offset, p->size};
			tep_format_field *fl = tep_find_common_field(ev, "common_flags");
			if (fl && fl->size == 1 && fl->offset >= 0 && fl->offset <= 64)
				common_flags_ = {fl->offset, fl->size};
		}
		by_id_[ev->id] = static_cast<int16_t>(formats_.size());
		formats_.push_back(f);
	}
	return true;
}

namespace {

int32_t i32_at(const unsigned char *d, int32_t off)
{
	int32_t v;
	std::memcpy(&v, d + off, 4);
	return v;
}

// A number of 1, 2, 4 or 8 bytes in the host's order.
int64_t int_at(const unsigned char *d, int32_t size, bool is_signed)
{
	switch (size) {
	case 1: return is_signed ? static_cast<int8_t>(d[0]) : d[0];
	case 2: {
		uint16_t v;
		std::memcpy(&v, d, 2);
		return is_signed ? static_cast<int16_t>(v) : v;
	}
	case 4: {
		uint32_t v;
		std::memcpy(&v, d, 4);
		return is_signed ? static_cast<int32_t>(v) : v;
	}
	default: {
		uint64_t v;
		std::memcpy(&v, d, 8);
		return static_cast<int64_t>(v);
	}
	}
}

// A name: up to its first NUL, never beyond the field (a char[16], or a
// __data_loc string that must lie within the record).
bool comm_at(const unsigned char *d, size_t record, int32_t off, int32_t size, bool dynamic, Comm &out)
{
	if (dynamic) {
		uint32_t loc;
		std::memcpy(&loc, d + off, 4);
		size_t at = loc & 0xffff, len = loc >> 16;
		if (at > record || len > record - at)
			return false;
		off = static_cast<int32_t>(at);
		size = static_cast<int32_t>(len);
	}
	const char *s = reinterpret_cast<const char *>(d + off);
	size_t n = strnlen(s, static_cast<size_t>(size));
	out = trace::text_safe(Comm(std::string_view(s, n)));
	return true;
}

bool pid_ok(int32_t v) { return v >= 0 && v <= trace::kMaxPid; }

} // namespace

bool Decoder::decode(const Format &f, const unsigned char *d, size_t n, Event &e)
{
	if (n < static_cast<size_t>(f.min_size) ||
	    n < static_cast<size_t>(std::max(common_type_.off + 2, common_pid_.off + 4)))
		return false;
	int32_t pid = i32_at(d, common_pid_.off);
	if (!pid_ok(pid))
		return false;
	e.pid = pid;
	e.type = f.type;
	e.mark = f.mark;
	if (common_flags_.off >= 0 && static_cast<size_t>(common_flags_.off) < n)
		e.set_context(d[common_flags_.off]);
	for (const Field &fl : f.fields) {
		const trace::FieldDef &row = *fl.row;
		if (row.kind == trace::Kind::Name) {
			if (comm_at(d, n, fl.off, fl.size, fl.dynamic, e.name(row.slot)))
				e.given |= trace::bit(row.slot);
			else if (row.use != trace::Use::Given)
				return false;
			continue;
		}
		const int64_t v = int_at(d + fl.off, fl.size, fl.is_signed || row.kind == trace::Kind::Id);
		if (trace::fits(row.kind, v))
			e.set_value(row.slot, v);
		else if (row.use != trace::Use::Given)
			return false;
	}
	// What the run knows of the tasks, before the line's own header is
	// filled from it.  A new task is entered with its process; a freed
	// one is only forgotten, below.
	if (f.type == EventType::NewTask)
		tasks.created(e.a, e.pid, e.arg, e.name_a);
	else if (f.type != EventType::ProcessFree)
		trace::for_each_payload_name(e, e.a, e.b, [&](pid_t id, const Comm &name) { tasks.named(id, name); });
	if (pid != 0) {
		const Tasks::Known &k = tasks.of(pid);
		e.tgid = k.tgid;
		e.comm = k.name;
	}
	if (f.type == EventType::ProcessFree)
		tasks.freed(e.a);
	return true;
}

void Decoder::page(int cpu, unsigned char *data, size_t len, std::vector<Event> &out)
{
	if (cpu < 0 || cpu >= trace::kMaxCpus || !kb_)
		return;
	stats.pages++;
	// The page header: a 64-bit stamp, then the commit word (the data's
	// size, and in its top bits whether events were lost before it and
	// whether their count is stored after the data).  Checked before
	// kbuffer reads any of it.
	constexpr size_t kHeader = 16;
	constexpr uint64_t kMissed = 1ull << 31, kStored = 1ull << 30, kSizeMask = (1ull << 27) - 1;
	if (len < kHeader) {
		stats.bad_pages++;
		return;
	}
	uint64_t commit;
	std::memcpy(&commit, data + 8, 8);
	uint64_t size = commit & kSizeMask;
	if (size > len - kHeader || ((commit & kStored) && size + 8 > len - kHeader)) {
		stats.bad_pages++;
		return;
	}
	if (kbuffer_load_subbuffer(kb_, data) < 0) {
		stats.bad_pages++;
		return;
	}
	if (commit & kMissed) {
		int missed = kbuffer_missed_events(kb_);
		if (missed > 0) {
			lost_[cpu] += static_cast<uint64_t>(missed);
			stats.missed += static_cast<uint64_t>(missed);
		} else {
			lost_unknown_[cpu] = true;
			stats.missed_unknown++;
		}
	}
	const unsigned char *end = data + kHeader + size;
	unsigned long long ts;
	// A page of `size` bytes holds at most size / 4 records: a bound on
	// the walk whatever kbuffer makes of the bytes (a walk past it is a
	// bad record: the rest of the page is not read).
	uint64_t budget = size / 4 + 1;
	for (void *p = kbuffer_read_event(kb_, &ts); p; p = kbuffer_next_event(kb_, &ts)) {
		if (budget-- == 0) {
			stats.bad_records++;
			break;
		}
		const unsigned char *d = static_cast<const unsigned char *>(p);
		int sz = kbuffer_event_size(kb_);
		if (d < data + kHeader || sz < 0 || d + sz > end) {
			stats.bad_records++;
			break;
		}
		if (static_cast<size_t>(sz) < static_cast<size_t>(common_type_.off + 2)) {
			stats.bad_records++;
			continue;
		}
		uint16_t type;
		std::memcpy(&type, d + common_type_.off, 2);
		int16_t fi = by_id_[type];
		if (fi < 0) {
			stats.other++;
			continue;
		}
		Event e;
		if (ts >= trace::kMaxStampNs || !decode(formats_[static_cast<size_t>(fi)], d, static_cast<size_t>(sz), e)) {
			stats.bad_records++;
			continue;
		}
		e.ts_ns = ts;
		e.cpu = cpu;
		e.line = ++seq_;
		e.lost = lost_[cpu];
		e.lost_unknown = lost_unknown_[cpu];
		lost_[cpu] = 0;
		lost_unknown_[cpu] = false;
		stats.events++;
		out.push_back(e);
	}
}

} // namespace tavrik::live
