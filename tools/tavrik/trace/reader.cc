// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/reader.h"

namespace tavrik::trace {

ReadStats read_input(io::Input &in, const std::function<std::unique_ptr<Reader>(std::string_view head)> &pick,
		     const std::function<bool()> &after_chunk)
{
	std::unique_ptr<Reader> reader;
	std::string_view chunk;
	bool refused = false, first = true;
	while (in.next(chunk)) {
		if (first) {
			first = false;
			if (!(reader = pick(chunk)))
				return ReadStats{};
		}
		if (!reader->feed(chunk)) {
			refused = true;
			break;
		}
		if (after_chunk && after_chunk())
			break;
	}
	if (first && !(reader = pick({}))) // an empty file
		return ReadStats{};
	if (!refused)
		reader->finish(); // the end may refuse the file too
	return reader->stats();
}

} // namespace tavrik::trace
