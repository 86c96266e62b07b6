// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/io/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/tavrik/io/handoff.h"

namespace tavrik::io {

namespace {

const char *form_name(Input::Form f) { return f == Input::Form::Zstd ? "zstd" : "gzip"; }

// Whether the `n` bytes at p start a member of the form: gzip's magic
// (1f 8b), zstd's frame magic (28 b5 2f fd) or a skippable frame's (5X 2a
// 4d 18).  At the file's start the whole magic must be there; after a
// member, a start too short to tell counts as one (the next read says).
bool starts_member(const unsigned char *p, size_t n, Input::Form f, bool at_start)
{
	const size_t magic = f == Input::Form::Gzip ? 2 : 4;
	if (n == 0 || (at_start && n < magic))
		return false;
	if (f == Input::Form::Gzip)
		return p[0] == 0x1f && (n < 2 || p[1] == 0x8b);
	static const unsigned char kFrame[4] = {0x28, 0xb5, 0x2f, 0xfd}, kSkip[4] = {0x50, 0x2a, 0x4d, 0x18};
	bool frame = true, skip = true;
	for (size_t i = 0; i < magic && i < n; i++) {
		frame = frame && p[i] == kFrame[i];
		skip = skip && (i == 0 ? (p[0] & 0xf0) == 0x50 : p[i] == kSkip[i]);
	}
	return frame || skip;
}

} // namespace

// ---- decompressing ahead --------------------------------------------------------

// A thread of its own decompresses the next chunks while the caller works
// on the last (at most kDepth wait).  The thread alone touches the
// decompression state until it has handed on the end; the caller reads
// complete() and problem() only after that.
class Input::Ahead {
public:
	static constexpr size_t kDepth = 2;
	explicit Ahead(Input &in) : in_(in), beside_(kDepth, [this](Handoff<Chunk> &h) { run(h); }) {}
	bool take(std::string_view &chunk, uint64_t &text_bytes)
	{
		if (ended_)
			return false;
		Handoff<Chunk> &h = beside_.handoff();
		if (held_.buf)
			h.give_back(std::move(held_));
		held_ = h.take();
		if (held_.end) {
			ended_ = true;
			return false;
		}
		chunk = std::string_view(reinterpret_cast<const char *>(held_.buf.get()), held_.n);
		text_bytes += chunk.size();
		return true;
	}

private:
	struct Chunk {
		std::unique_ptr<unsigned char[]> buf;
		size_t n = 0;
		bool end = false;
	};
	void run(Handoff<Chunk> &h)
	{
		for (;;) {
			Chunk c = h.fresh();
			if (!c.buf)
				c.buf.reset(new unsigned char[kChunk]);
			std::string_view chunk;
			const bool end = !in_.decompress(chunk, c.buf.get());
			c.end = end;
			c.n = chunk.size();
			if (!h.put(std::move(c)) || end)
				return;
		}
	}

	Input &in_;
	Chunk held_;         // the caller's, until its next call
	bool ended_ = false; // the caller's
	Beside<Chunk> beside_; // last: its thread starts once the rest is made
};

bool read_bounded(const std::string &path, std::string &out, size_t cap)
{
	int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0)
		return false;
	out.assign(cap, '\0');
	size_t n = 0;
	ssize_t r = 0;
	while (n < cap && (r = ::read(fd, out.data() + n, cap - n)) > 0)
		n += static_cast<size_t>(r);
	::close(fd);
	out.resize(n);
	return r >= 0;
}

Input::Input() : in_(new unsigned char[kChunk]), out_(new unsigned char[kChunk]) {}

Input::~Input()
{
	ahead_.reset(); // the thread first: it reads the file
	if (own_fd_ && fd_ >= 0)
		::close(fd_);
}

bool Input::open(const std::string &path, std::string &err)
{
	name_ = path == "-" ? "<stdin>" : path;
	if (path == "-") {
		fd_ = STDIN_FILENO;
	} else {
		fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (fd_ < 0) {
			err = path + ": " + std::strerror(errno);
			return false;
		}
		own_fd_ = true;
	}
	struct stat st;
	if (fstat(fd_, &st) != 0) {
		err = name_ + ": " + std::strerror(errno);
		return false;
	}
	if (S_ISDIR(st.st_mode)) {
		err = name_ + ": is a directory";
		return false;
	}
	regular_ = S_ISREG(st.st_mode);
	if (regular_) {
		file_ = FileId::of(st);
		size_ = static_cast<uint64_t>(st.st_size);
	}
	start();
	return true;
}

void Input::open_memory(std::string bytes, std::string name)
{
	name_ = std::move(name);
	bytes_ = std::move(bytes);
	size_ = bytes_.size();
	memory_ = true;
	start();
}

void Input::start()
{
	size_t n;
	if (!raw_read(n))
		return; // next() reports it
	if (starts_member(in_.get(), in_len_, Form::Gzip, true)) {
		form_ = Form::Gzip;
		z_ = &gunzip_;
	} else if (starts_member(in_.get(), in_len_, Form::Zstd, true)) {
		form_ = Form::Zstd;
		z_ = &unzstd_;
	} else {
		return;
	}
	if (!z_->start()) {
		fail(std::string("cannot start ") + form_name(form_) + " decompression");
		return;
	}
	z_->feed(in_.get(), in_len_);
	// A regular file's decompression goes on beside the caller's work.  A
	// pipe's stays on the caller's thread: a read there may wait for as
	// long as the writer likes, and a caller that stops early must not
	// wait for it (bytes in memory, from tests, stay there too).
	if (regular_)
		ahead_ = std::make_unique<Ahead>(*this);
}

void Input::fail(std::string what)
{
	done_ = true;
	complete_ = false;
	problem_ = std::move(what);
}

uint64_t Input::stored_bytes() const { return std::max(size_, raw_bytes_.load(std::memory_order_relaxed)); }

bool Input::raw_read(size_t &n)
{
	n = 0;
	in_pos_ = 0;
	in_len_ = 0;
	if (raw_eof_)
		return true;
	if (memory_) {
		n = std::min(kChunk, bytes_.size() - mem_pos_);
		std::memcpy(in_.get(), bytes_.data() + mem_pos_, n);
		mem_pos_ += n;
	} else {
		ssize_t r;
		do
			r = ::read(fd_, in_.get(), kChunk);
		while (r < 0 && errno == EINTR);
		if (r < 0) {
			fail("read error after " + std::to_string(raw_bytes_) + " bytes: " + std::strerror(errno));
			return false;
		}
		n = static_cast<size_t>(r);
	}
	in_len_ = n;
	raw_bytes_.fetch_add(n, std::memory_order_relaxed);
	if (n == 0)
		raw_eof_ = true;
	return true;
}

bool Input::peek(std::string_view &chunk)
{
	if (!again_) {
		if (!next(chunk))
			return false;
		peeked_ = chunk;
		again_ = true;
	}
	chunk = peeked_;
	return true;
}

bool Input::next(std::string_view &chunk)
{
	if (again_) {
		again_ = false;
		chunk = peeked_;
		return true;
	}
	if (ahead_)
		return ahead_->take(chunk, text_bytes_);
	if (z_) {
		if (!decompress(chunk, out_.get()))
			return false;
		text_bytes_ += chunk.size();
		return true;
	}
	if (done_)
		return false;
	if (in_pos_ == in_len_) {
		size_t n;
		if (!raw_read(n))
			return false;
		if (n == 0) {
			done_ = complete_ = true;
			return false;
		}
	}
	chunk = std::string_view(reinterpret_cast<const char *>(in_.get()) + in_pos_, in_len_ - in_pos_);
	in_pos_ = in_len_;
	text_bytes_ += chunk.size();
	return true;
}

// The next chunk of text, decompressed into `out` (kChunk bytes).
bool Input::decompress(std::string_view &chunk, unsigned char *out)
{
	if (stop_next_)
		done_ = true;
	if (done_)
		return false;
	Decompressor &z = *z_;
	const char *form = form_name(form_);
	for (;;) {
		if (z.left() == 0) {
			size_t n;
			if (!raw_read(n))
				return false;
			if (n == 0) {
				if (member_done_) {
					done_ = complete_ = true;
				} else {
					fail(std::string("the ") + form + " data ends early (a truncated file?) after " +
					     std::to_string(made_) + " bytes of text");
				}
				return false;
			}
			z.feed(in_.get(), n);
		}
		if (member_done_) {
			// Another member follows (what `cat a.gz b.gz` makes), or
			// data that is not gzip, which gzip(1) ignores with a
			// warning.  zstd frames follow each other in one stream:
			// what is not a frame there is corrupt, as zstd(1) says.
			if (form_ == Form::Gzip && !starts_member(z.next(), z.left(), form_, false)) {
				uint64_t pos = raw_bytes_ - z.left();
				done_ = complete_ = true;
				problem_ = std::string("data after the end of the ") + form + " stream (from byte " +
					   std::to_string(pos) + ") was ignored";
				return false;
			}
			z.start();
			member_done_ = false;
		}
		size_t produced;
		Decompressor::Step step = z.read(out, kChunk, produced);
		if (const uint64_t bound = inflate_bound(stored_bytes()); made_ + produced > bound) {
			// A bomb: the text up to the bound is handed out, and the
			// next call ends.
			fail(std::string("the ") + form + " data inflates past " + inflate_bound_text(stored_bytes()) +
			     " (a compression bomb?): the rest is not read");
			produced = static_cast<size_t>(bound - made_);
			if (!produced)
				return false;
			done_ = false;
			stop_next_ = true;
		} else if (step == Decompressor::Step::End) {
			member_done_ = true;
		} else if (step == Decompressor::Step::Damaged) {
			uint64_t pos = raw_bytes_ - z.left();
			fail(std::string("corrupt ") + form + " data near byte " + std::to_string(pos) + " (" + z.why() +
			     "); the text ends after " + std::to_string(made_ + produced) + " bytes");
			if (!produced)
				return false;
			// Hand out what came before the damage; the next call ends.
			done_ = false;
			stop_next_ = true;
		}
		if (produced) {
			chunk = std::string_view(reinterpret_cast<const char *>(out), produced);
			made_ += produced;
			return true;
		}
	}
}

} // namespace tavrik::io
