// SPDX-License-Identifier: GPL-2.0
//
// A trace file's bytes, decompressed when the file is gzip or zstd (known by
// content, not by name), in chunks of bounded size, in one pass: a pipe or
// terminal is read as a file is (the replay keeps what it decoded, not the
// bytes).
//
// How the stream ended is part of the answer: a compressed stream cut
// short, a corrupt one, one that inflates past inflate_bound() of the
// file's size (compress.h) or a read error ends the data early, and the
// caller is told (complete() is false, problem() says what happened).
//
// A compressed regular file is decompressed a few chunks ahead, in a thread
// of its own, while the caller works on the chunk it was given.
//
// Small files (/proc, tracefs) are read whole, to a cap, by read_bounded().
#ifndef TAVRIK_TOOLS_IO_INPUT_H
#define TAVRIK_TOOLS_IO_INPUT_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "tools/tavrik/io/compress.h"
#include "tools/tavrik/io/file_id.h"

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
	// The next chunk, which the next call of next() hands out again: a
	// look at the data's start that leaves it to the reader it chooses.
	bool peek(std::string_view &chunk);

	const std::string &name() const { return name_; }
	// The regular file read (none for a pipe, a terminal or memory): an
	// output must not be it.
	FileId file() const { return file_; }
	enum class Form { Plain, Gzip, Zstd };
	bool gzip() const { return form_ == Form::Gzip; }
	// After next() returned false: the data ended where the file says it
	// ends.  problem() is what went wrong otherwise (or a note, such as
	// data after the last gzip member, when complete() is still true).
	bool complete() const { return complete_; }
	const std::string &problem() const { return problem_; }
	uint64_t text_bytes() const { return text_bytes_; } // handed out so far
	// The bytes the input is stored in: a regular file's size (or what was
	// read of it, if it grew), else what was read so far.  What it may
	// inflate to is bounded by it (inflate_bound()), for its readers too.
	uint64_t stored_bytes() const;

private:
	bool raw_read(size_t &n); // into in_, from the fd or the memory bytes
	void start();
	bool decompress(std::string_view &chunk, unsigned char *out);
	void fail(std::string what);
	class Ahead;

	std::string name_;
	int fd_ = -1;
	bool own_fd_ = false;
	FileId file_;
	bool regular_ = false; // a regular file (not a pipe, a terminal or memory)
	bool memory_ = false;
	std::string bytes_;   // open_memory()'s data
	size_t mem_pos_ = 0;

	static constexpr size_t kChunk = 1 << 18;
	std::unique_ptr<unsigned char[]> in_, out_;
	size_t in_len_ = 0, in_pos_ = 0;
	bool raw_eof_ = false;
	// Of the file, read so far: written by the thread that decompresses,
	// read by stored_bytes() from the caller's.
	std::atomic<uint64_t> raw_bytes_{0};
	uint64_t size_ = 0; // a regular file's at open, or the bytes in memory

	Form form_ = Form::Plain;
	bool member_done_ = false; // the last member (frame) ended; more input starts another
	Inflater gunzip_{Inflater::Header::Gzip};
	// zstd's own limit without --memory: whatever zstd(1) writes decodes
	// (a window that big is allocated only for a frame that asks for it).
	ZstdDecoder unzstd_{27};
	Decompressor *z_ = nullptr; // the one in use, when the data is compressed
	bool done_ = false;
	bool stop_next_ = false; // a chunk before damage was handed out: end at the next call
	bool complete_ = false;
	std::string problem_;
	uint64_t made_ = 0;       // text decompressed
	uint64_t text_bytes_ = 0; // text handed out
	std::unique_ptr<Ahead> ahead_; // decompressing in a thread of its own
	std::string_view peeked_;      // handed out again by next() when `again_`
	bool again_ = false;
};

} // namespace tavrik::io

#endif // TAVRIK_TOOLS_IO_INPUT_H
