// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/event_codec.h"

#include <cstring>
#include <vector>

namespace tavrik::trace {

// Every field of Event is written below: a field added to Event must be
// added to encode() and decode() too (this size then changes).
static_assert(sizeof(Event) == 120, "a new field of Event must be encoded");

namespace {

// Flag byte 0: type (4 bits), mark (its low 2 bits), a TGID, the rare
// byte follows.  Flag byte 1: how comm, name_a and name_b are given (2
// bits each), a and b non-zero.  The rare byte: arg, lost, buffer_started,
// lost_unknown, the mark's third bit (Vsync, rare), and the carried block:
// `given` as a varint, a byte of which carried values are non-zero, then
// those values (a reader that carries none of them for its consumer
// leaves only `given`'s name bits).
constexpr unsigned kTgid = 1u << 6, kRare = 1u << 7;                   // byte 0
constexpr unsigned kA = 1u << 6, kB = 1u << 7;                         // byte 1
constexpr unsigned kArg = 1u << 0, kLost = 1u << 1, kStarted = 1u << 2, // rare
	kLostUnknown = 1u << 3, kCarried = 1u << 4, kMarkHigh = 1u << 5;
static_assert(static_cast<unsigned>(Mark::Vsync) < 8, "a mark is three bits");
// The carried block's byte of non-zero values.
constexpr unsigned kPrio = 1u << 0, kNextPrio = 1u << 1, kTargetCpu = 1u << 2, kOom = 1u << 3, kPrevState = 1u << 4,
	kContext = 1u << 5;

unsigned carried_of(const Event &e)
{
	return (e.prio ? kPrio : 0) | (e.next_prio ? kNextPrio : 0) | (e.target_cpu ? kTargetCpu : 0) |
	       (e.oom_score_adj ? kOom : 0) | (e.prev_state ? kPrevState : 0) | (e.context ? kContext : 0);
}
constexpr unsigned kEmpty = 0, kAsLast = 1, kInline = 2; // how a name is given

uint64_t zigzag(int64_t v) { return (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63); }
int64_t unzigzag(uint64_t u) { return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1); }

inline unsigned char *put_varint(unsigned char *p, uint64_t v)
{
	while (v >= 0x80) {
		*p++ = static_cast<unsigned char>(v | 0x80);
		v >>= 7;
	}
	*p++ = static_cast<unsigned char>(v);
	return p;
}

// A reader of a record's bytes: any read past their end marks it broken.
struct Cursor {
	const unsigned char *p, *end;
	bool ok = true;
	inline uint64_t varint()
	{
		if (p != end && *p < 0x80) // most fields are one byte
			return *p++;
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
	inline unsigned byte()
	{
		if (p == end) {
			ok = false;
			return 0;
		}
		return *p++;
	}
};

} // namespace

// The name last given for an id, in a small direct-mapped table.
struct EventCodec::Names {
	struct Slot {
		pid_t id = -1;
		Comm name;
	};
	explicit Names(int bits) : shift(32 - bits), slots(size_t(1) << bits) {}
	int shift;
	std::vector<Slot> slots;
	Slot &of(pid_t id) { return slots[(static_cast<uint32_t>(id) * 0x9e3779b1u) >> shift]; }
};

EventCodec::EventCodec(int slot_bits) : names_(std::make_unique<Names>(slot_bits)) {}
EventCodec::~EventCodec() = default;
EventCodec::EventCodec(EventCodec &&) noexcept = default;
EventCodec &EventCodec::operator=(EventCodec &&) noexcept = default;

void EventCodec::reset()
{
	names_->slots.assign(names_->slots.size(), Names::Slot{});
	ts_ = line_ = seq_ = 0;
}

unsigned char *EventCodec::encode(const Event &e, uint64_t seq, unsigned char *const start)
{
	unsigned char *p = start + 2;
	const unsigned carried = carried_of(e);
	const unsigned rare = (e.arg ? kArg : 0) | (e.lost ? kLost : 0) | (e.buffer_started ? kStarted : 0) |
			      (e.lost_unknown ? kLostUnknown : 0) | (e.given || carried ? kCarried : 0) |
			      (static_cast<unsigned>(e.mark) & 4 ? kMarkHigh : 0);
	if (rare)
		*p++ = static_cast<unsigned char>(rare);
	p = put_varint(p, zigzag(static_cast<int64_t>(e.ts_ns - ts_)));
	p = put_varint(p, zigzag(static_cast<int64_t>(e.line - line_)));
	p = put_varint(p, zigzag(static_cast<int64_t>(seq - seq_)));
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
	if (rare & kCarried) {
		p = put_varint(p, e.given);
		*p++ = static_cast<unsigned char>(carried);
		if (carried & kPrio)
			p = put_varint(p, zigzag(e.prio));
		if (carried & kNextPrio)
			p = put_varint(p, zigzag(e.next_prio));
		if (carried & kTargetCpu)
			p = put_varint(p, zigzag(e.target_cpu));
		if (carried & kOom)
			p = put_varint(p, zigzag(e.oom_score_adj));
		if (carried & kPrevState)
			p = put_varint(p, e.prev_state);
		if (carried & kContext)
			*p++ = e.context;
	}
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
	start[0] = static_cast<unsigned char>(static_cast<unsigned>(e.type) | (static_cast<unsigned>(e.mark) & 3) << 4 |
					      (e.tgid != kNoTgid ? kTgid : 0) | (rare ? kRare : 0));
	start[1] = static_cast<unsigned char>(codes | (e.a ? kA : 0) | (e.b ? kB : 0));
	ts_ = e.ts_ns;
	line_ = e.line;
	seq_ = seq;
	return p;
}

const unsigned char *EventCodec::decode(const unsigned char *p, const unsigned char *end, Event &e, uint64_t &seq)
{
	Cursor c{p, end};
	const unsigned f0 = c.byte(), f1 = c.byte();
	const unsigned rare = f0 & kRare ? c.byte() : 0;
	// Every field is set (rather than the whole event cleared first: this
	// runs for every event a stage holds).
	e.type = static_cast<EventType>(f0 & 0xf);
	e.mark = static_cast<Mark>(((f0 >> 4) & 3) | (rare & kMarkHigh ? 4 : 0));
	e.ts_ns = ts_ + static_cast<uint64_t>(unzigzag(c.varint()));
	e.line = line_ + static_cast<uint64_t>(unzigzag(c.varint()));
	seq = seq_ + static_cast<uint64_t>(unzigzag(c.varint()));
	e.cpu = static_cast<int32_t>(unzigzag(c.varint()));
	e.pid = static_cast<pid_t>(unzigzag(c.varint()));
	e.tgid = f0 & kTgid ? static_cast<pid_t>(unzigzag(c.varint())) : kNoTgid;
	e.a = f1 & kA ? static_cast<pid_t>(unzigzag(c.varint())) : 0;
	e.b = f1 & kB ? static_cast<pid_t>(unzigzag(c.varint())) : 0;
	e.arg = rare & kArg ? c.varint() : 0;
	e.lost = rare & kLost ? c.varint() : 0;
	e.buffer_started = rare & kStarted;
	e.lost_unknown = rare & kLostUnknown;
	e.given = 0;
	e.prio = e.next_prio = e.target_cpu = e.oom_score_adj = 0;
	e.prev_state = 0;
	e.context = 0;
	if (rare & kCarried) {
		e.given = static_cast<uint16_t>(c.varint());
		const unsigned carried = c.byte();
		if (carried & kPrio)
			e.prio = static_cast<int16_t>(unzigzag(c.varint()));
		if (carried & kNextPrio)
			e.next_prio = static_cast<int16_t>(unzigzag(c.varint()));
		if (carried & kTargetCpu)
			e.target_cpu = static_cast<int16_t>(unzigzag(c.varint()));
		if (carried & kOom)
			e.oom_score_adj = static_cast<int16_t>(unzigzag(c.varint()));
		if (carried & kPrevState)
			e.prev_state = static_cast<uint16_t>(c.varint());
		if (carried & kContext)
			e.context = static_cast<uint8_t>(c.byte());
	}
	auto name = [&](pid_t id, Comm &n, int shift) {
		const unsigned code = (f1 >> shift) & 3;
		if (code == kEmpty) {
			n = Comm();
			return;
		}
		Names::Slot &s = names_->of(id);
		if (code == kAsLast) {
			c.ok = c.ok && s.id == id;
			n = s.name;
			return;
		}
		const unsigned len = c.byte();
		if (code != kInline || len > Comm::kMax || static_cast<size_t>(c.end - c.p) < len) {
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
	if (!c.ok || (f0 & 0xf) > static_cast<unsigned>(EventType::Named) || e.mark > Mark::Vsync)
		return nullptr;
	ts_ = e.ts_ns;
	line_ = e.line;
	seq_ = seq;
	return c.p;
}

} // namespace tavrik::trace
