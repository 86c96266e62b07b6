// SPDX-License-Identifier: GPL-2.0
//
// A report file being written: never half there, never in place of what
// the caller does not own.
#ifndef TAVRIK_TOOLS_IO_OUTPUT_H
#define TAVRIK_TOOLS_IO_OUTPUT_H

#include <cstdio>
#include <string>

namespace tavrik::io {

// A file being written ("-": standard output).  A file is written under a
// temporary name beside it and renamed into place by commit(), so that a
// replay that fails leaves no half-written file behind.
class Output {
public:
	Output() = default;
	~Output();
	Output(const Output &) = delete;
	Output &operator=(const Output &) = delete;
	// A regular file (or a new one) is written beside itself and put in
	// place at commit(), so that a failed run leaves no half report (a
	// symbolic link to a file stays, and its file is replaced).  Anything
	// else that exists (/dev/null, a FIFO, a terminal) is written in
	// place, never replaced.  "-" is standard output.
	bool open(const std::string &path, std::string &err);
	// Into a string instead (tests, fuzzing).
	void capture(std::string &dest) { mem_ = &dest; }
	// Writes what `buf` holds and empties it (only when it has grown
	// past a bound, unless `now`).
	void drain(std::string &buf, bool now = false);
	// Flushes and puts the file in place; false with a message.
	bool commit(std::string &err);
	bool is_stdout() const { return f_ == stdout; }
	// A write failed on the way (commit() says so too).
	void fail() { ok_ = false; }

private:
	std::string path_, tmp_; // tmp_ empty: written in place
	FILE *f_ = nullptr;
	std::string *mem_ = nullptr;
	bool ok_ = true;
};

} // namespace tavrik::io

#endif // TAVRIK_TOOLS_IO_OUTPUT_H
