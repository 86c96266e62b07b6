// SPDX-License-Identifier: GPL-2.0
//
// A trace file's bytes, gunzipped when the file is gzip (by content, not by
// name), in chunks of bounded size.  The replay reads a file twice (an
// indexing pass, then the replay), so an input can start over; a pipe or
// terminal is copied, as it is read the first time, to an unlinked
// temporary file that the second pass reads.
//
// How the stream ended is part of the answer: a gzip stream cut short, a
// corrupt one or a read error ends the data early, and the caller is told
// (complete() is false, problem() says what happened).
//
// Small files (/proc, tracefs) are read whole, to a cap, by read_bounded().
#ifndef TAVRIK_TOOLS_IO_INPUT_H
#define TAVRIK_TOOLS_IO_INPUT_H

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/tavrik/io/compress.h"
#include "tools/tavrik/io/file_id.h"
#include "tools/tavrik/io/spool.h"

namespace tavrik::io {

// At most `cap` bytes of a small file (/proc, tracefs): read to its end or
// to the cap, whichever comes first.  False when it cannot be opened or a
// read fails.
bool read_bounded(const std::string &path, std::string &out, size_t cap);

class Input {
public:
	Input();
	~Input();
	Input(const Input &) = delete;
	Input &operator=(const Input &) = delete;

	// Opens a file ("-" is standard input).  False with a message naming
	// the file.
	bool open(const std::string &path, std::string &err);
	// The bytes of a file held in memory (tests, fuzzing).
	void open_memory(std::string bytes, std::string name = "<memory>");

	// The next chunk of text; false at the end of the data (then see
	// complete()).  The view stays valid until the next call.
	bool next(std::string_view &chunk);
	// Back to the start of the data for another pass.
	bool rewind(std::string &err);

	const std::string &name() const { return name_; }
	// The regular file read (none for a pipe, a terminal or memory): an
	// output must not be it.
	FileId file() const { return file_; }
	bool gzip() const { return gzip_; }
	// After next() returned false: the data ended where the file says it
	// ends.  problem() is what went wrong otherwise (or a note, such as
	// data after the last gzip member, when complete() is still true).
	bool complete() const { return complete_; }
	const std::string &problem() const { return problem_; }
	uint64_t text_bytes() const { return text_bytes_; } // handed out in this pass

private:
	bool raw_read(size_t &n); // into in_, from the fd or the memory bytes
	bool start_pass(std::string &err);
	bool next_gzip(std::string_view &chunk);
	void fail(std::string what);

	std::string name_;
	int fd_ = -1;
	bool own_fd_ = false;
	FileId file_;
	Spool spool_{"input"}; // the copy of a pipe, written during the first pass
	bool spooling_ = false;
	bool memory_ = false;
	std::string bytes_;   // open_memory()'s data
	size_t mem_pos_ = 0;

	static constexpr size_t kChunk = 1 << 18;
	std::unique_ptr<unsigned char[]> in_, out_;
	size_t in_len_ = 0, in_pos_ = 0;
	bool raw_eof_ = false;
	uint64_t raw_bytes_ = 0; // of the file, read in this pass

	bool gzip_ = false;
	bool member_done_ = false; // the last member ended; more input starts another
	Inflater z_{Inflater::Header::Gzip};
	bool done_ = false;
	bool stop_next_ = false; // a chunk before damage was handed out: end at the next call
	bool complete_ = false;
	std::string problem_;
	uint64_t text_bytes_ = 0;
};

} // namespace tavrik::io

#endif // TAVRIK_TOOLS_IO_INPUT_H
