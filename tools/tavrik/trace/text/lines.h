// SPDX-License-Identifier: GPL-2.0
//
// Text lines out of a stream of chunks, with a bounded line length.
//
// A line ends at "\n" (a "\r" before it is dropped).  A file with no "\n"
// in its first chunk but with "\r" uses old-style CR line ends; it is read
// with "\r" as the line end and cr_only() says so, so the caller can tell
// the user what it found.  A line longer than kMaxLine is handed on as
// too long, with only its first kMaxLine bytes, and the rest of it is
// skipped: memory is bounded whatever the file holds.
#ifndef TAVRIK_TOOLS_TRACE_TEXT_LINES_H
#define TAVRIK_TOOLS_TRACE_TEXT_LINES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tavrik::trace {

class LineSplitter {
public:
	static constexpr size_t kMaxLine = 64 * 1024;

	// fn(std::string_view text, uint64_t line_no, bool too_long) for every
	// complete line of the chunk; a partial last line waits for the next.
	template <class Fn> void feed(std::string_view chunk, Fn &&fn)
	{
		if (!mode_set_) {
			mode_set_ = true;
			cr_only_ = !std::memchr(chunk.data(), '\n', chunk.size()) && std::memchr(chunk.data(), '\r', chunk.size());
			end_ = cr_only_ ? '\r' : '\n';
		}
		const char *p = chunk.data(), *e = p + chunk.size();
		while (p < e) {
			const char *nl = static_cast<const char *>(std::memchr(p, end_, static_cast<size_t>(e - p)));
			if (!nl) {
				keep(p, static_cast<size_t>(e - p));
				return;
			}
			if (carry_.empty() && !skipping_) {
				emit(std::string_view(p, static_cast<size_t>(nl - p)), false, fn);
			} else {
				keep(p, static_cast<size_t>(nl - p));
				emit(carry_, skipping_, fn);
				carry_.clear();
				skipping_ = false;
			}
			p = nl + 1;
		}
	}

	// The last line when the text does not end with a line end.
	template <class Fn> void finish(Fn &&fn)
	{
		if (!carry_.empty() || skipping_)
			emit(carry_, skipping_, fn);
		carry_.clear();
		skipping_ = false;
	}

	bool cr_only() const { return cr_only_; }
	uint64_t lines() const { return line_no_; }
	// The length of the line being read so far, when it is too long (its
	// bytes are counted, not kept): a stream with no line end at all (a
	// device of zeros) shows here rather than nowhere.
	uint64_t runaway() const { return skipping_ ? skipped_ : 0; }

private:
	void keep(const char *p, size_t n)
	{
		if (skipping_) {
			skipped_ += n;
			return;
		}
		if (carry_.size() + n > kMaxLine) {
			skipped_ = carry_.size() + n;
			carry_.append(p, kMaxLine - carry_.size());
			skipping_ = true;
			return;
		}
		carry_.append(p, n);
	}
	template <class Fn> void emit(std::string_view line, bool too_long, Fn &fn)
	{
		if (line.size() > kMaxLine) {
			line = line.substr(0, kMaxLine);
			too_long = true;
		}
		if (!too_long && !line.empty() && line.back() == '\r')
			line.remove_suffix(1);
		fn(line, ++line_no_, too_long);
	}

	std::string carry_;
	bool skipping_ = false; // the current line is too long: drop the rest
	uint64_t skipped_ = 0;  // its length so far
	bool mode_set_ = false, cr_only_ = false;
	char end_ = '\n';
	uint64_t line_no_ = 0;
};

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_TEXT_LINES_H
