// SPDX-License-Identifier: GPL-2.0
//
// A spool: an unlinked temporary file, written once and read back from its
// start, for what a stage cannot keep in memory until it is needed (the
// events the replay's first pass decoded, the frames a report prints at its
// end, a live run's frames).  Nobody else can open it, and it is gone
// when it is closed, however the program ends.
#ifndef TAVRIK_TOOLS_IO_SPOOL_H
#define TAVRIK_TOOLS_IO_SPOOL_H

#include <cstddef>
#include <string>

namespace tavrik::io {

class Spool {
public:
	// `what` names the file (for the rare file system that cannot make
	// one unlinked from the start).
	explicit Spool(const char *what) : what_(what) {}
	~Spool();
	Spool(const Spool &) = delete;
	Spool &operator=(const Spool &) = delete;

	// Makes the file (put() does, the first time): in $TMPDIR, or /tmp.
	bool make();
	bool made() const { return fd_ >= 0; }
	// All n bytes, through short writes and EINTR.
	bool put(const void *p, size_t n);
	// Back to the start, to read what was put (nothing, when nothing was).
	bool rewind();
	// The next n bytes, all of them.
	bool get(void *p, size_t n);
	// The file, for a reader of its own (it stays the spool's to close).
	int fd() const { return fd_; }

	// The first thing that failed ("cannot write the temporary file in
	// /tmp: No space left on device"); after it every call fails.
	bool failed() const { return !error_.empty(); }
	const std::string &error() const { return error_; }

private:
	bool fail(const char *doing, int err);

	const char *what_;
	std::string dir_;
	int fd_ = -1;
	std::string error_;
};

} // namespace tavrik::io

#endif // TAVRIK_TOOLS_IO_SPOOL_H
