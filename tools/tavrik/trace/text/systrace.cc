// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/text/systrace.h"

namespace tavrik::trace {

namespace {

// ASCII only: the page's first bytes are a tag.
bool starts_with_nocase(std::string_view s, std::string_view prefix)
{
	if (s.size() < prefix.size())
		return false;
	for (size_t i = 0; i < prefix.size(); i++) {
		char c = s[i];
		if (c >= 'A' && c <= 'Z')
			c = static_cast<char>(c - 'A' + 'a');
		if (c != prefix[i])
			return false;
	}
	return true;
}

} // namespace

bool Systrace::decide(std::string_view line)
{
	std::string_view t = io::trim(line);
	if (t.starts_with("\xef\xbb\xbf")) // a UTF-8 byte order mark
		t.remove_prefix(3);
	if (t.empty())
		return false;
	state_ = starts_with_nocase(t, "<!doctype") || starts_with_nocase(t, "<html") ? State::Outside : State::Text;
	return true;
}

} // namespace tavrik::trace
