// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/read.h"

#include "tools/tavrik/trace/perfetto/reader.h"
#include "tools/tavrik/trace/text/reader.h"

namespace tavrik::trace {

// A Perfetto trace is known by its first packet (perfetto_reader.h); any
// other bytes go to the text reader, which refuses what is not text.
ReadStats read_through(io::Input &in, Consumer &c, const Markers &markers, const std::function<bool()> &after_chunk)
{
	// Whatever its form, data read whole without an event is no trace.
	bool stopped = false;
	ReadStats s = read_input(
		in, [&](std::string_view head) { return reader_for(head, c, markers); },
		[&] { return stopped = after_chunk && after_chunk(); });
	if (s.refused.empty() && !stopped && s.event_lines == 0)
		s.refused = no_event(s, in.text_bytes());
	return s;
}

std::unique_ptr<Reader> reader_for(std::string_view head, Consumer &c, const Markers &markers)
{
	if (is_perfetto(head))
		return std::make_unique<PerfettoReader>(c, markers);
	return std::make_unique<TextReader>(c, markers);
}

} // namespace tavrik::trace
