// SPDX-License-Identifier: GPL-2.0
//
// Readers: each turns the bytes of one file format into Events for a
// Consumer (event.h), with the facts of how the file was read (stats.h).
// Which reader a file gets is decided by its content (read.h), never by its
// name; the formats' quirks stay inside their reader.
#ifndef TAVRIK_TOOLS_TRACE_READER_H
#define TAVRIK_TOOLS_TRACE_READER_H

#include <functional>
#include <memory>
#include <string_view>

#include "tools/tavrik/io/input.h"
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

// The one read loop: a pass over `in` (opened, or rewound) through the
// reader `pick` makes for the file's first bytes (its first chunk, or none
// for an empty file): every chunk fed, then finish() unless a chunk was
// refused.  `after_chunk`, when given, runs after each chunk and ends the
// pass early by returning true.  A null reader ends the pass unread (the
// figures all zero).  The reader's figures: .refused is empty unless the
// file was refused.
ReadStats read_input(io::Input &in, const std::function<std::unique_ptr<Reader>(std::string_view head)> &pick,
		     const std::function<bool()> &after_chunk = nullptr);

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_READER_H
