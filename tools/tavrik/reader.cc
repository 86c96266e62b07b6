// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/reader.h"

#include "tools/tavrik/text_reader.h"

namespace tavrik::trace {

// Text (tracefs, systrace) is the only form read so far; any bytes go to
// the text reader, which refuses what is not text.
std::unique_ptr<Reader> reader_for(std::string_view, Consumer &c, const Markers &markers)
{
	return std::make_unique<TextReader>(c, markers);
}

} // namespace tavrik::trace
