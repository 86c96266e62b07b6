// SPDX-License-Identifier: GPL-2.0
//
// Events kept once decoded: written in a compact binary form and read back
// in the same order, every field as it was.  The replay's first pass puts
// the events it decoded (in time order) here, and its second pass reads
// them back instead of reading and decoding the file again.
//
// The records are EventCodec's (some 15 bytes an event, a tenth of a text
// line).
// Records go to a buffer of kBlock bytes; a full buffer goes to an io::Spool
// (an unlinked temporary file), so a trace whose records fit in one buffer
// never makes a file.  Memory is the buffer and the name table, whatever
// the trace's length; the file holds the records, a small share of the
// text they were decoded from.
#ifndef TAVRIK_TOOLS_TRACE_EVENT_SPOOL_H
#define TAVRIK_TOOLS_TRACE_EVENT_SPOOL_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tools/tavrik/io/spool.h"
#include "tools/tavrik/trace/event.h"
#include "tools/tavrik/trace/event_codec.h"

namespace tavrik::trace {

class EventSpool {
public:
	static constexpr size_t kBlock = size_t(1) << 18;

	EventSpool();
	~EventSpool();
	EventSpool(const EventSpool &) = delete;
	EventSpool &operator=(const EventSpool &) = delete;

	// Writing: every event in order, then end_writing() (false, with
	// error(), when the file could not be written).
	void put(const Event &e);
	bool end_writing();
	// Reading, after end_writing(): the next event; false at the end or
	// when the file cannot be read back (error()).
	bool next(Event &e);

	uint64_t events() const { return events_; }
	uint64_t bytes() const { return bytes_; }          // the records' size
	uint64_t bytes_read() const { return bytes_read_; } // of them, read back so far
	// The first thing that failed ("cannot write the temporary file in
	// /tmp: No space left on device").
	bool failed() const { return !error_.empty(); }
	const std::string &error() const { return error_; }

private:
	bool flush();
	bool fill();
	void fail(const std::string &why);

	io::Spool file_{"events"};
	std::unique_ptr<unsigned char[]> buf_;
	size_t len_ = 0, pos_ = 0; // writing: bytes in buf_; reading: its end and the next byte
	uint64_t blocks_ = 0, blocks_read_ = 0; // blocks sent to the file, and read back
	EventCodec codec_;
	uint64_t events_ = 0, bytes_ = 0, bytes_read_ = 0;
	bool writing_ = true;
	std::string error_;
};

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_EVENT_SPOOL_H
