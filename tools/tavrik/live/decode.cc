// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/live/decode.h"

#include <event-parse.h>
extern "C" { // kbuffer.h has no C++ guard
#include <kbuffer.h>
}

#include <cstring>

#include "tools/tavrik/trace/text/writer.h"

namespace tavrik::live {

using trace::Comm;
using trace::Event;
using trace::EventType;

std::vector<LiveEvent> live_events(const std::string &marker_system)
{
	return {
		{"sched", "sched_switch", EventType::Switch, "prev_pid", "prev_comm", "next_pid", "next_comm", nullptr, true},
		{"sched", "sched_waking", EventType::Waking, "pid", "comm", nullptr, nullptr, nullptr, true},
		{"sched", "sched_wakeup_new", EventType::WakeupNew, "pid", "comm", nullptr, nullptr, nullptr, true},
		{"sched", "sched_process_exit", EventType::ProcessExit, "pid", "comm", nullptr, nullptr, nullptr, true},
		{"sched", "sched_process_free", EventType::ProcessFree, "pid", "comm", nullptr, nullptr, nullptr, true},
		{"task", "task_newtask", EventType::NewTask, "pid", "comm", nullptr, nullptr, "clone_flags", true},
		{"task", "task_rename", EventType::Rename, "pid", "newcomm", nullptr, nullptr, nullptr, true},
		{"syscalls", "sys_enter_sched_yield", EventType::Yield, nullptr, nullptr, nullptr, nullptr, nullptr, false},
		{marker_system.c_str(), "swap", EventType::Named, nullptr, nullptr, nullptr, nullptr, nullptr,
		 !marker_system.empty()},
	};
}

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
		auto field = [&](const char *name, int size, Field &out) {
			if (!name)
				return true;
			tep_format_field *fl = tep_find_field(ev, name);
			// A comm is char[16] or a __data_loc string; an id is a
			// 4-byte int; the clone flags 8 bytes.
			bool dynamic = fl && size == 16 && (fl->flags & TEP_FIELD_IS_DYNAMIC) && fl->size == 4;
			if (!fl || fl->offset < 0 || (fl->size != size && !dynamic) || fl->offset > 4096) {
				err = std::string("the kernel's ") + w.name + " format has no usable field " + name;
				return false;
			}
			out.off = fl->offset;
			out.size = fl->size;
			out.dynamic = dynamic;
			f.min_size = std::max(f.min_size, fl->offset + fl->size);
			return true;
		};
		if (!field(w.a, 4, f.a) || !field(w.name_a, 16, f.name_a) || !field(w.b, 4, f.b) || !field(w.name_b, 16, f.name_b) ||
		    !field(w.arg, 8, f.arg))
			return false;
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
	if (f.a.off >= 0) {
		int32_t a = i32_at(d, f.a.off);
		if (!pid_ok(a))
			return false;
		e.a = a;
	}
	if (f.b.off >= 0) {
		int32_t b = i32_at(d, f.b.off);
		if (!pid_ok(b))
			return false;
		e.b = b;
	}
	if (f.name_a.off >= 0 && !comm_at(d, n, f.name_a.off, f.name_a.size, f.name_a.dynamic, e.name_a))
		return false;
	if (f.name_b.off >= 0 && !comm_at(d, n, f.name_b.off, f.name_b.size, f.name_b.dynamic, e.name_b))
		return false;
	if (f.arg.off >= 0)
		std::memcpy(&e.arg, d + f.arg.off, 8);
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
	// the walk whatever kbuffer makes of the bytes.
	uint64_t budget = size / 4 + 1;
	for (void *p = kbuffer_read_event(kb_, &ts); p && budget--; p = kbuffer_next_event(kb_, &ts)) {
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
