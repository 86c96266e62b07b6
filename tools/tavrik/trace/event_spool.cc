// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/event_spool.h"

#include <cstring>

namespace tavrik::trace {

// Encodes events into one buffer that spills to a temporary file as length-prefixed blocks, then
// reads them back through the same buffer and codec. Calls go put(), end_writing(), then next()
// until it returns false. The first failure is kept and stops both writing and reading.
EventSpool::EventSpool() : buf_(new unsigned char[kBlock]) {}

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
	// Room for the longest record is ensured first, as encode() checks no bounds; so no record
	// spans two blocks.
	if (len_ + EventCodec::kMaxRecord > kBlock && !flush())
		return;
	len_ = static_cast<size_t>(codec_.encode(e, 0, buf_.get() + len_) - buf_.get());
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
	// Once a block is in the file, the tail must follow it, because fill() overwrites the buffer.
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
	// Decoding must start from the state encoding started from; it then runs on across blocks, so
	// fill() does not reset it.
	codec_.reset();
	return true;
}

// The next block from the file.
bool EventSpool::fill()
{
	// With nothing spilled both counts are 0, so the buffer's end is the end.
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
	uint64_t seq;
	const unsigned char *start = buf_.get() + pos_;
	const unsigned char *end = codec_.decode(start, buf_.get() + len_, e, seq);
	if (!end) {
		fail("a record of the temporary file does not read back as it was written");
		return false;
	}
	bytes_read_ += static_cast<uint64_t>(end - start);
	pos_ = static_cast<size_t>(end - buf_.get());
	return true;
}

} // namespace tavrik::trace
