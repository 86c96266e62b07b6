// SPDX-License-Identifier: GPL-2.0
//
// Readers: each turns the bytes of one file format into Events for a
// Consumer (event.h), with the facts of how the file was read (stats.h).
// Which reader a file gets is decided by its content (read.h), never by its
// name; the formats' quirks stay inside their reader.
#ifndef TAVRIK_TOOLS_TRACE_READER_H
#define TAVRIK_TOOLS_TRACE_READER_H

#include <string_view>

#include "tools/tavrik/trace/stats.h"

namespace tavrik::trace {

class Reader {
public:
	virtual ~Reader() = default;
	// Feeds the next chunk of the file's (decompressed) bytes.  False once
	// the reader has refused the file (stats().refused says why): stop
	// feeding it.
	virtual bool feed(std::string_view chunk) = 0;
	// After the last chunk.  It may refuse the file too.
	virtual void finish() = 0;
	virtual const ReadStats &stats() const = 0;
};

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_READER_H
