// SPDX-License-Identifier: GPL-2.0
//
// The reader a file's content picks (a Perfetto trace or text; never by the
// file's name), and one pass through it.  The top of trace/: it sees both
// formats, and neither format sees it.
#ifndef TAVRIK_TOOLS_TRACE_READ_H
#define TAVRIK_TOOLS_TRACE_READ_H

#include <functional>
#include <memory>
#include <string_view>

#include "tools/tavrik/io/input.h"
#include "tools/tavrik/trace/event.h"
#include "tools/tavrik/trace/reader.h"

namespace tavrik::trace {

// The reader for a file whose (decompressed) bytes begin with `head` (the
// first chunk, or all of a shorter file).
std::unique_ptr<Reader> reader_for(std::string_view head, Consumer &c, const Markers &markers);

// One pass over `in` (opened, or rewound) through the reader its content
// picks, into c (read_input() in reader.h: `after_chunk` may end it early).
// The reader's figures: .refused is empty unless the file was refused (also
// when it was read whole and held no event: no_event() says why).
ReadStats read_through(io::Input &in, Consumer &c, const Markers &markers,
		       const std::function<bool()> &after_chunk = nullptr);

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_READ_H
