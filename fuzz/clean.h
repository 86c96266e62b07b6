// SPDX-License-Identifier: GPL-2.0
//
// What the fuzzers ask of every text the tools write for a person or a
// program: valid UTF-8 and no control character but the line end, so that
// no escape sequence reaches a terminal.
#ifndef TAVRIK_FUZZ_CLEAN_H
#define TAVRIK_FUZZ_CLEAN_H

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/tavrik/io/escape.h"

namespace tavrik::fuzz {

// Empty when `s` is clean; else what is wrong with it and where.
inline std::string unclean(std::string_view s)
{
	for (size_t i = 0; i < s.size();) {
		uint32_t cp;
		const size_t n = io::utf8_at(s, i, cp);
		if (n == 0)
			return "holds invalid UTF-8 at byte " + std::to_string(i);
		if ((cp < 0x20 && cp != '\n') || cp == 0x7f)
			return "holds a control character at byte " + std::to_string(i);
		i += n;
	}
	return {};
}

} // namespace tavrik::fuzz

#endif // TAVRIK_FUZZ_CLEAN_H
