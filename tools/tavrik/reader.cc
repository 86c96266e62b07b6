// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/reader.h"

#include "tools/tavrik/perfetto_reader.h"
#include "tools/tavrik/text_reader.h"

namespace tavrik::trace {

// A Perfetto trace is known by its first packet (perfetto_reader.h); any
// other bytes go to the text reader, which refuses what is not text.
std::unique_ptr<Reader> reader_for(std::string_view head, Consumer &c, const Markers &markers)
{
	if (is_perfetto(head))
		return std::make_unique<PerfettoReader>(c, markers);
	return std::make_unique<TextReader>(c, markers);
}

} // namespace tavrik::trace
