// SPDX-License-Identifier: GPL-2.0
//
// Android's legacy systrace HTML: a viewer page that holds the ftrace text
// in <script class="trace-data"> blocks.  A block opens on a line that is
// its tag alone (the viewer's own script holds the same text inside a
// regular expression, and a line of script is never a block); blocks
// holding JSON belong to other tools, and everything outside the blocks
// (the viewer's own scripts) is not trace text.  Whether a file is such a page is decided at its
// first line that is not blank; the text reader reads it line by line
// through here, and reads any other file as trace text whole.
#ifndef TAVRIK_TOOLS_TRACE_TEXT_SYSTRACE_H
#define TAVRIK_TOOLS_TRACE_TEXT_SYSTRACE_H

#include <string_view>

#include "tools/tavrik/io/parse.h"

namespace tavrik::trace {

class Systrace {
public:
	// Before the first line that is not blank: whether the file is a page
	// is not known yet.
	bool decided() const { return state_ != State::Unknown; }
	// Decides from a line (a byte-order mark may come first); false when
	// the line is blank and the file's kind is still open.
	bool decide(std::string_view line);
	bool page() const { return state_ != State::Unknown && state_ != State::Text; }
	// Inside a trace-data block (a line too long to read here is a
	// malformed trace line; elsewhere it is the viewer's).
	bool in_trace() const { return state_ == State::Trace; }

	// One line of a page: trace_text(part) for each part of it that is
	// trace text, block_end() where a block ends.
	template <class TraceText, class BlockEnd> void line(std::string_view text, TraceText &&trace_text, BlockEnd &&block_end);

private:
	enum class State { Unknown, Text, Outside, BlockStart, Trace, Skip };
	State state_ = State::Unknown;
};

template <class TraceText, class BlockEnd>
void Systrace::line(std::string_view text, TraceText &&trace_text, BlockEnd &&block_end)
{
	static constexpr std::string_view kOpen = "<script class=\"trace-data\"", kClose = "</script>";
	while (!text.empty()) {
		switch (state_) {
		case State::Outside: {
			// The tag alone: one '>', its last character.
			const std::string_view t = io::trim(text);
			if (t.starts_with(kOpen) && t.find('>') == t.size() - 1)
				state_ = State::BlockStart;
			return;
		}
		case State::BlockStart:
		case State::Trace:
		case State::Skip: {
			size_t close = text.find(kClose);
			std::string_view part = close == std::string_view::npos ? text : text.substr(0, close);
			std::string_view first = io::trim(part);
			if (state_ == State::BlockStart && !first.empty())
				state_ = first.front() == '{' || first.front() == '[' ? State::Skip : State::Trace;
			if (state_ == State::Trace && (close == std::string_view::npos || !first.empty()))
				trace_text(part);
			if (close == std::string_view::npos)
				return;
			text.remove_prefix(close + kClose.size());
			state_ = State::Outside;
			block_end();
			break;
		}
		default:
			return;
		}
	}
}

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_TEXT_SYSTRACE_H
