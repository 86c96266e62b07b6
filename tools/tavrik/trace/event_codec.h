// SPDX-License-Identifier: GPL-2.0
//
// Events in a compact binary form, for the stages that hold many of them:
// the time order's pending events and the replay's spool of decoded ones.
//
// A record is two flag bytes (the type, the mark, which fields are present
// and how each name is given), a third for the rare fields, then varints:
// the stamp, the line and a caller's sequence number as the difference from
// the previous record's, the CPU and the ids zigzag-coded, and each name
// either inline (its length, its bytes) or "as last given for this id"
// through a small table.  A record takes some 12 to 22 bytes where an Event
// takes 120.  Records are read back in the order they were written, by a
// decoder that starts as its encoder did: the two keep the same state.
#ifndef TAVRIK_TOOLS_TRACE_EVENT_CODEC_H
#define TAVRIK_TOOLS_TRACE_EVENT_CODEC_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tools/tavrik/trace/event.h"

namespace tavrik::trace {

class EventCodec {
public:
	// The longest record: the flag bytes, ten varints, the carried block
	// (`given`, its byte, five varints and the context) and three names.
	static constexpr size_t kMaxRecord = 3 + 10 * 10 + (3 + 1 + 5 * 10 + 1) + 3 * (1 + Comm::kMax);

	// The names last given are kept for 2^slot_bits ids at most.
	explicit EventCodec(int slot_bits = 10);
	~EventCodec();
	EventCodec(EventCodec &&) noexcept;
	EventCodec &operator=(EventCodec &&) noexcept;
	// Back to the state of a new codec.
	void reset();

	// Writes e (with `seq`) at p, which has room for kMaxRecord bytes;
	// the end of the record.
	unsigned char *encode(const Event &e, uint64_t seq, unsigned char *p);
	// Reads the record at p (no further than end) into e and seq; the end
	// of the record, or null when the bytes are not a record this codec
	// wrote.
	const unsigned char *decode(const unsigned char *p, const unsigned char *end, Event &e, uint64_t &seq);

private:
	struct Names;
	std::unique_ptr<Names> names_;
	uint64_t ts_ = 0, line_ = 0, seq_ = 0; // the previous record's
};

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_EVENT_CODEC_H
