// SPDX-License-Identifier: GPL-2.0
//
// The reader a file's content picks (a Perfetto trace or text; never by the
// file's name), and one pass through it.  The top of trace/: it sees both
// formats, and neither format sees it.
#ifndef TAVRIK_TOOLS_TRACE_READ_H
#define TAVRIK_TOOLS_TRACE_READ_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "tools/tavrik/io/input.h"
#include "tools/tavrik/trace/event.h"
#include "tools/tavrik/trace/reader.h"

namespace tavrik::trace {

// The reader for a file whose (decompressed) bytes begin with `head` (the
// first chunk, or all of a shorter file), read from `in` when given (what
// the file may inflate to is bounded by its stored size).
std::unique_ptr<Reader> reader_for(std::string_view head, Consumer &c, const Markers &markers,
				   const io::Input *in = nullptr);

// One pass over `in` (opened, or rewound) through the reader its content
// picks, into c (read_input() in reader.h: `after_chunk` may end it early).
// The reader's figures: .refused is empty unless the file was refused (also
// when it was read whole and held no event: no_event() says why).
ReadStats read_through(io::Input &in, Consumer &c, const Markers &markers,
		       const std::function<bool()> &after_chunk = nullptr);

// The same pass with the reading and decoding in a thread of their own,
// beside the consumer's work: the calls on `c` come in the same order, on
// the calling thread, a batch at a time (a few batches wait at most).
// `after_chunk(text_bytes)`, when given, runs on the calling thread after
// each chunk's calls, with the text bytes read up to that chunk, and ends
// the pass early by returning true.  `in` is the thread's until the pass
// ends.  The values events carry are decoded when `c` reads them; an
// event's text is not handed on.
ReadStats read_beside(io::Input &in, Consumer &c, const Markers &markers,
		      const std::function<bool(uint64_t)> &after_chunk = nullptr);

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_READ_H
