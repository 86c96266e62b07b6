// SPDX-License-Identifier: GPL-2.0
//
// A file a command writes (a report, a converted trace, a live run's
// recording): whole or not at all, only over what the caller owns, and
// under no name that anyone could plant.  The tools run as root (live
// needs it), often in /tmp, so every rule below holds for root too.
//
//  1. "-" is standard output, written as it is.
//  2. The directories on the way are the kernel's own walk.  The last name,
//     when it is a symbolic link, is followed only where the kernel's
//     protected_symlinks rule lets the caller follow it, whatever that
//     setting is on this machine: in a sticky world-writable directory
//     (/tmp), a link that the caller or the directory's owner owns.  Every
//     link of a chain is held to it.
//  3. A device, a FIFO, a socket or a terminal is written into as it is,
//     never replaced (/dev/null stays /dev/null).  A FIFO in a sticky
//     world-writable directory is written into only where the kernel's
//     protected_fifos rule lets the caller open it, whatever that setting
//     is here: when the caller or the directory's owner owns it.  A
//     directory is refused.
//  4. A regular file is replaced only when the caller owns it, and keeps
//     its permission bits; a new file gets 0666 less the umask.  Through a
//     link, the file the link leads to is replaced, and the link stays.
//  5. The content goes to a file without a name (O_TMPFILE) in the
//     directory that will hold it, given its name at commit(): linkat()
//     where nothing is there, else a linkat() to a random name and a
//     rename() over what is.  A run killed at any moment leaves nothing
//     behind, but for the two calls of that last step, during which the
//     catchable signals wait (SIGKILL there leaves the random name).
//     Where the filesystem has no O_TMPFILE, the file has a random name
//     beside its place from the start (made with O_EXCL, so nothing
//     planted is written through), removed when the run fails, when the
//     Output goes and on every catchable signal that would end the
//     program; SIGKILL, or a crash while a sanitizer holds the fault
//     signals, leaves "<name>.tmp-XXXXXXXX".
//  6. A write that fails is said once, at commit(), with the file and the
//     reason ("No space left on device"), and nothing is put in place.
#ifndef TAVRIK_TOOLS_IO_OUTPUT_H
#define TAVRIK_TOOLS_IO_OUTPUT_H

#include <sys/stat.h>

#include <string>

#include "tools/tavrik/io/file_id.h"

namespace tavrik::io {

// Where an output at a path goes, by rules 1 to 4, looked up before
// anything is written; also for a file another part writes, so that two
// outputs, or an output and the input, can be told to be one file.
class Destination {
public:
	Destination() = default;
	~Destination();
	Destination(const Destination &) = delete;
	Destination &operator=(const Destination &) = delete;

	// False with a message that begins with the path and says why.
	bool find(const std::string &path, std::string &err);
	const std::string &path() const { return path_; }
	bool is_stdout() const { return kind_ == Kind::Stdout; }
	// The regular file this output replaces (or, on standard output,
	// writes into); none for a new file or a stream.
	FileId file() const;
	// Both outputs would end in one file: the same regular file, or a new
	// one by the same name in the same directory.  Streams never do: two
	// reports may go to /dev/null, or to one pipe.
	bool same_file(const Destination &o) const;

private:
	friend class Output;
	enum class Kind { None, Stdout, Stream, Replace, Create };
	bool walk(const std::string &path, std::string dir, std::string name, std::string &err);

	Kind kind_ = Kind::None;
	std::string path_;
	int dir_ = -1;        // Stream, Replace, Create: the directory that holds it (O_PATH)
	std::string name_;    // its name there
	bool through_proc_ = false; // a Stream that name_ reaches by a link of /proc (/dev/stdout)
	struct stat st_ {};   // the file (Stdout, Stream, Replace); its directory (Create)
};

class Output {
public:
	Output() = default;
	~Output();
	Output(const Output &) = delete;
	Output &operator=(const Output &) = delete;
	// Looks the path up and makes the file to write (the rules above);
	// false with a message that begins with the path.
	bool open(const std::string &path, std::string &err);
	// Into a string instead (tests, fuzzing).
	void capture(std::string &dest) { mem_ = &dest; }
	// Writes what `buf` holds and empties it (only when it has grown
	// past a bound, unless `now`).
	void drain(std::string &buf, bool now = false);
	// Puts the file in place; false with a message that names it.
	bool commit(std::string &err);
	bool is_stdout() const { return where_.is_stdout(); }
	const Destination &where() const { return where_; }
	// The content is not whole (`why`, said by commit(), which then puts
	// nothing in place).
	void fail(const std::string &why);
	// The way taken on a filesystem without O_TMPFILE, for tests.
	static void use_named_temporaries(bool on);

private:
	bool make_temporary(std::string &err);
	bool place(std::string &err);
	bool link_unnamed(const std::string &name);
	bool make_named(std::string &name);
	bool named_is_ours() const;
	void discard();
	std::string label() const;

	Destination where_;
	int fd_ = -1;
	bool unnamed_ = false; // an O_TMPFILE, named at commit()
	std::string temp_;     // the named temporary, in where_'s directory
	FileId temp_id_;
	int pending_ = -1;     // its row in the table the signal handler removes
	std::string *mem_ = nullptr;
	std::string failed_;   // why a write failed, the first time
};

} // namespace tavrik::io

#endif // TAVRIK_TOOLS_IO_OUTPUT_H
