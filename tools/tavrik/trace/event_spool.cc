// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/event_spool.h"

#include <cstring>

namespace tavrik::trace {

// Every field of Event is written below: a field added to Event must be
// added to put() and next() too (this size then changes).
static_assert(sizeof(Event) == 112, "a new field of Event must be spooled");

namespace {

// The longest record: three flag bytes, nine varints of up to ten bytes,
// three names of a length byte and up to 15 bytes.
constexpr size_t kMaxRecord = 3 + 9 * 10 + 3 * (1 + Comm::kMax);

// Flag byte 0: type (4 bits), mark (2), a TGID, the rare byte follows.
// Flag byte 1: how comm, name_a and name_b are given (2 bits each), a and
// b non-zero.  The rare byte: arg, lost, buffer_started, lost_unknown.
constexpr unsigned kTgid = 1u << 6, kRare = 1u << 7;                  // byte 0
constexpr unsigned kA = 1u << 6, kB = 1u << 7;                        // byte 1
constexpr unsigned kArg = 1u << 0, kLost = 1u << 1, kStarted = 1u << 2, // rare
	kLostUnknown = 1u << 3;
constexpr unsigned kEmpty = 0, kAsLast = 1, kInline = 2; // how a name is given

uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t unzigzag(uint64_t u) { return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1); }

unsigned char *put_varint(unsigned char *p, uint64_t v)
{
	while (v >= 0x80) {
		*p++ = static_cast<unsigned char>(v | 0x80);
		v >>= 7;
	}
	*p++ = static_cast<unsigned char>(v);
	return p;
}

// A reader of one block's bytes: any read past its end marks it broken.
struct Cursor {
	const unsigned char *p, *end;
	bool ok = true;
	uint64_t varint()
	{
		uint64_t v = 0;
		for (int shift = 0; shift < 64; shift += 7) {
			if (p == end)
				break;
			unsigned char b = *p++;
			v |= static_cast<uint64_t>(b & 0x7f) << shift;
			if (!(b & 0x80))
				return v;
		}
		ok = false;
		return 0;
	}
	unsigned byte()
	{
		if (p == end) {
			ok = false;
			return 0;
		}
		return *p++;
	}
};

} // namespace

// The name last given for an id, in a small table (direct-mapped): the
// writer and the reader meet the same ids in the same order, so they keep
// the same table.
struct EventSpool::Names {
	static constexpr size_t kSlots = 1024;
	struct Slot {
		pid_t id = -1;
		Comm name;
	};
	Slot slots[kSlots];
	Slot &of(pid_t id) { return slots[(static_cast<uint32_t>(id) * 0x9e3779b1u) >> 22]; }
};

EventSpool::EventSpool() : buf_(new unsigned char[kBlock]), names_(std::make_unique<Names>()) {}

EventSpool::~EventSpool() = default;

void EventSpool::fail(const std::string &why)
{
	if (error_.empty())
		error_ = why;
}

void EventSpool::put(const Event &e)
{
	if (!writing_ || failed())
		return;
	if (len_ + kMaxRecord > kBlock && !flush())
		return;
	unsigned char *const start = buf_.get() + len_;
	unsigned char *p = start + 2;
	unsigned rare = (e.arg ? kArg : 0) | (e.lost ? kLost : 0) | (e.buffer_started ? kStarted : 0) |
			(e.lost_unknown ? kLostUnknown : 0);
	if (rare)
		*p++ = static_cast<unsigned char>(rare);
	p = put_varint(p, zigzag(static_cast<int64_t>(e.ts_ns - ts_)));
	p = put_varint(p, zigzag(static_cast<int64_t>(e.line - line_)));
	p = put_varint(p, zigzag(e.cpu));
	p = put_varint(p, zigzag(e.pid));
	if (e.tgid != kNoTgid)
		p = put_varint(p, zigzag(e.tgid));
	if (e.a)
		p = put_varint(p, zigzag(e.a));
	if (e.b)
		p = put_varint(p, zigzag(e.b));
	if (e.arg)
		p = put_varint(p, e.arg);
	if (e.lost)
		p = put_varint(p, e.lost);
	unsigned codes = 0;
	auto name = [&](pid_t id, const Comm &n, int shift) {
		if (n.empty())
			return;
		Names::Slot &s = names_->of(id);
		if (s.id == id && s.name == n) {
			codes |= kAsLast << shift;
			return;
		}
		s.id = id;
		s.name = n;
		codes |= kInline << shift;
		const std::string_view v = n.view();
		*p++ = static_cast<unsigned char>(v.size());
		std::memcpy(p, v.data(), v.size());
		p += v.size();
	};
	name(e.pid, e.comm, 0);
	name(e.a, e.name_a, 2);
	name(e.b, e.name_b, 4);
	start[0] = static_cast<unsigned char>(static_cast<unsigned>(e.type) | static_cast<unsigned>(e.mark) << 4 |
					      (e.tgid != kNoTgid ? kTgid : 0) | (rare ? kRare : 0));
	start[1] = static_cast<unsigned char>(codes | (e.a ? kA : 0) | (e.b ? kB : 0));
	ts_ = e.ts_ns;
	line_ = e.line;
	len_ = static_cast<size_t>(p - buf_.get());
	events_++;
}

// A full buffer to the file, behind its length.
bool EventSpool::flush()
{
	const uint32_t n = static_cast<uint32_t>(len_);
	if (!file_.put(&n, sizeof(n)) || !file_.put(buf_.get(), len_)) {
		fail(file_.error());
		return false;
	}
	bytes_ += len_;
	blocks_++;
	len_ = 0;
	return true;
}

bool EventSpool::end_writing()
{
	if (!writing_)
		return !failed();
	writing_ = false;
	if (!failed() && blocks_ > 0 && len_ > 0 && !flush())
		return false;
	if (failed())
		return false;
	if (blocks_ == 0) { // all in the buffer: read it from there
		bytes_ += len_;
	} else if (!file_.rewind()) {
		fail(file_.error());
		return false;
	}
	pos_ = 0;
	*names_ = Names{};
	ts_ = line_ = 0;
	return true;
}

// The next block from the file.
bool EventSpool::fill()
{
	if (blocks_read_ == blocks_)
		return false;
	uint32_t n = 0;
	if (!file_.get(&n, sizeof(n)) || n > kBlock || !file_.get(buf_.get(), n)) {
		fail(file_.failed() ? file_.error() : "a block of the temporary file is longer than any written");
		return false;
	}
	blocks_read_++;
	len_ = n;
	pos_ = 0;
	return true;
}

bool EventSpool::next(Event &e)
{
	if (writing_ || failed())
		return false;
	if (pos_ == len_ && !fill())
		return false;
	Cursor c{buf_.get() + pos_, buf_.get() + len_};
	const unsigned f0 = c.byte(), f1 = c.byte();
	const unsigned rare = f0 & kRare ? c.byte() : 0;
	e = Event{};
	e.type = static_cast<EventType>(f0 & 0xf);
	e.mark = static_cast<Mark>((f0 >> 4) & 3);
	e.ts_ns = ts_ + static_cast<uint64_t>(unzigzag(c.varint()));
	e.line = line_ + static_cast<uint64_t>(unzigzag(c.varint()));
	e.cpu = static_cast<int32_t>(unzigzag(c.varint()));
	e.pid = static_cast<pid_t>(unzigzag(c.varint()));
	if (f0 & kTgid)
		e.tgid = static_cast<pid_t>(unzigzag(c.varint()));
	if (f1 & kA)
		e.a = static_cast<pid_t>(unzigzag(c.varint()));
	if (f1 & kB)
		e.b = static_cast<pid_t>(unzigzag(c.varint()));
	if (rare & kArg)
		e.arg = c.varint();
	if (rare & kLost)
		e.lost = c.varint();
	e.buffer_started = rare & kStarted;
	e.lost_unknown = rare & kLostUnknown;
	auto name = [&](pid_t id, Comm &n, int shift) {
		const unsigned code = (f1 >> shift) & 3;
		if (code == kEmpty)
			return;
		Names::Slot &s = names_->of(id);
		if (code != kInline && code != kAsLast) {
			c.ok = false;
			return;
		}
		if (code == kAsLast) {
			c.ok = c.ok && s.id == id;
			n = s.name;
			return;
		}
		const unsigned len = c.byte();
		if (len > Comm::kMax || static_cast<size_t>(c.end - c.p) < len) {
			c.ok = false;
			return;
		}
		n = Comm(std::string_view(reinterpret_cast<const char *>(c.p), len));
		c.p += len;
		s.id = id;
		s.name = n;
	};
	name(e.pid, e.comm, 0);
	name(e.a, e.name_a, 2);
	name(e.b, e.name_b, 4);
	if (!c.ok || (f0 & 0xf) > static_cast<unsigned>(EventType::Named)) {
		fail("a record of the temporary file does not read back as it was written");
		return false;
	}
	bytes_read_ += static_cast<size_t>(c.p - (buf_.get() + pos_));
	pos_ = static_cast<size_t>(c.p - buf_.get());
	ts_ = e.ts_ns;
	line_ = e.line;
	return true;
}

} // namespace tavrik::trace
