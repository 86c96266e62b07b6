// SPDX-License-Identifier: GPL-2.0
//
// The protobuf wire format, as much of it as a Perfetto trace uses: varints,
// fixed 32- and 64-bit values, length-delimited fields and packed repeated
// varints.  A decoder over one message held in memory and an encoder into a
// string; no schema, no allocation on the decoding side.
//
// Decoding is strict where a trace can be hostile: every length is checked
// against the end of the message that holds it, a varint is at most ten
// bytes (and its tenth byte carries one bit), a field number is 1 or more,
// and a field of a wire type this format never uses (the deprecated groups,
// 6 and 7) breaks the message.  What breaks a message is the holder's to
// count: the decoder only says where it stopped.
#ifndef TAVRIK_TOOLS_TRACE_PERFETTO_WIRE_H
#define TAVRIK_TOOLS_TRACE_PERFETTO_WIRE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavrik::trace::pb {

enum Wire : uint8_t { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

// The largest field number protobuf allows (2^29 - 1).
constexpr uint64_t kMaxField = (uint64_t(1) << 29) - 1;

// A varint at p (not past e): false when it runs past e or is not a varint
// of at most ten bytes whose value fits in 64 bits.
inline bool read_varint(const char *&p, const char *e, uint64_t &v)
{
	uint64_t r = 0;
	for (int shift = 0; shift < 70 && p < e; shift += 7) {
		const uint8_t b = static_cast<uint8_t>(*p++);
		if (shift == 63 && b > 1)
			return false;
		r |= static_cast<uint64_t>(b & 0x7f) << shift;
		if (!(b & 0x80)) {
			v = r;
			return true;
		}
	}
	return false;
}

struct Field {
	uint32_t number = 0;
	uint8_t wire = 0;
	uint64_t value = 0;     // a varint's or a fixed field's value
	std::string_view bytes; // a length-delimited field's bytes
};

// A tag's parts: false when the field number is 0 or too large, or the wire
// type is one this format never uses.
inline bool split_tag(uint64_t tag, uint32_t &number, uint8_t &wire)
{
	number = static_cast<uint32_t>(tag >> 3);
	wire = static_cast<uint8_t>(tag & 7);
	return (tag >> 3) >= 1 && (tag >> 3) <= kMaxField &&
	       (wire == kVarint || wire == kFixed64 || wire == kBytes || wire == kFixed32);
}

// The fields of one message, in order.  After next() returns false, ok()
// tells whether the message ended where it should or broke.
class Message {
public:
	explicit Message(std::string_view m) : p_(m.data()), e_(m.data() + m.size()) {}
	bool next(Field &f)
	{
		if (p_ == e_ || broken_)
			return false;
		uint64_t tag;
		if (!read_varint(p_, e_, tag) || !split_tag(tag, f.number, f.wire))
			return fail();
		switch (f.wire) {
		case kVarint:
			if (!read_varint(p_, e_, f.value))
				return fail();
			return true;
		case kFixed64:
		case kFixed32: {
			const size_t n = f.wire == kFixed64 ? 8 : 4;
			if (static_cast<size_t>(e_ - p_) < n)
				return fail();
			uint64_t v = 0;
			for (size_t i = 0; i < n; i++)
				v |= static_cast<uint64_t>(static_cast<uint8_t>(p_[i])) << (8 * i);
			f.value = v;
			p_ += n;
			return true;
		}
		default: { // kBytes
			uint64_t len;
			if (!read_varint(p_, e_, len) || len > static_cast<uint64_t>(e_ - p_))
				return fail();
			f.bytes = std::string_view(p_, static_cast<size_t>(len));
			p_ += len;
			return true;
		}
		}
	}
	bool ok() const { return !broken_; }

private:
	bool fail()
	{
		broken_ = true;
		return false;
	}
	const char *p_, *e_;
	bool broken_ = false;
};

// The values of a packed repeated varint field.
class Packed {
public:
	Packed() = default;
	explicit Packed(std::string_view s) : p_(s.data()), e_(s.data() + s.size()) {}
	bool next(uint64_t &v)
	{
		if (p_ == e_ || broken_)
			return false;
		if (!read_varint(p_, e_, v)) {
			broken_ = true;
			return false;
		}
		return true;
	}
	bool ok() const { return !broken_; }

private:
	const char *p_ = nullptr, *e_ = nullptr;
	bool broken_ = false;
};

// How many values a packed field holds; false when it is not whole varints.
inline bool packed_count(std::string_view s, size_t &n)
{
	n = 0;
	Packed p(s);
	uint64_t v;
	while (p.next(v))
		n++;
	return p.ok();
}

// ---- encoding -------------------------------------------------------------

inline void put_varint(std::string &out, uint64_t v)
{
	while (v >= 0x80) {
		out += static_cast<char>((v & 0x7f) | 0x80);
		v >>= 7;
	}
	out += static_cast<char>(v);
}

inline void put_tag(std::string &out, uint32_t field, Wire wire) { put_varint(out, uint64_t(field) << 3 | wire); }

// A varint field; a negative int32 or int64 is its 64-bit two's complement
// (ten bytes), as protobuf's intNN types are.
inline void put_uint(std::string &out, uint32_t field, uint64_t v)
{
	put_tag(out, field, kVarint);
	put_varint(out, v);
}
inline void put_int(std::string &out, uint32_t field, int64_t v) { put_uint(out, field, static_cast<uint64_t>(v)); }

// A fixed64 field: eight bytes, least significant first.
inline void put_fixed64(std::string &out, uint32_t field, uint64_t v)
{
	put_tag(out, field, kFixed64);
	for (int i = 0; i < 8; i++)
		out += static_cast<char>((v >> (8 * i)) & 0xff);
}

inline void put_bytes(std::string &out, uint32_t field, std::string_view b)
{
	put_tag(out, field, kBytes);
	put_varint(out, b.size());
	out.append(b);
}

} // namespace tavrik::trace::pb

#endif // TAVRIK_TOOLS_TRACE_PERFETTO_WIRE_H
