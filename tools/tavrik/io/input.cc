// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/io/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "tools/tavrik/io/spool.h"

namespace tavrik::io {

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
	if (z_open_)
		inflateEnd(&z_);
	if (own_fd_ && fd_ >= 0)
		::close(fd_);
	if (spool_fd_ >= 0 && spool_fd_ != fd_)
		::close(spool_fd_);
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
	if (!S_ISREG(st.st_mode)) {
		spool_fd_ = unlinked_temp_file("input", err);
		if (spool_fd_ < 0) {
			err = name_ + ": " + err;
			return false;
		}
		spooling_ = true;
	}
	return start_pass(err);
}

void Input::open_memory(std::string bytes, std::string name)
{
	name_ = std::move(name);
	bytes_ = std::move(bytes);
	memory_ = true;
	std::string err;
	start_pass(err);
}

bool Input::rewind(std::string &err)
{
	if (!memory_) {
		if (spooling_) { // the first pass copied everything: read the copy
			spooling_ = false;
			if (own_fd_)
				::close(fd_);
			fd_ = spool_fd_;
			own_fd_ = true;
			spool_fd_ = -1;
		}
		if (lseek(fd_, 0, SEEK_SET) != 0) {
			err = name_ + ": cannot read it again: " + std::strerror(errno);
			return false;
		}
	}
	return start_pass(err);
}

bool Input::start_pass(std::string &)
{
	mem_pos_ = 0;
	in_len_ = in_pos_ = 0;
	raw_eof_ = false;
	raw_bytes_ = 0;
	done_ = complete_ = stop_next_ = false;
	problem_.clear();
	text_bytes_ = 0;
	member_done_ = false;
	if (z_open_) {
		inflateEnd(&z_);
		z_open_ = false;
	}
	size_t n;
	if (!raw_read(n))
		return true; // next() reports it
	gzip_ = in_len_ >= 2 && in_[0] == 0x1f && in_[1] == 0x8b;
	if (gzip_) {
		z_ = z_stream{};
		if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) {
			fail("cannot start gzip decompression");
			return true;
		}
		z_open_ = true;
		z_.next_in = in_.get();
		z_.avail_in = static_cast<uInt>(in_len_);
	}
	return true;
}

void Input::fail(std::string what)
{
	done_ = true;
	complete_ = false;
	problem_ = std::move(what);
}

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
		if (spooling_ && n && !write_all(spool_fd_, in_.get(), n)) {
			fail(std::string("cannot keep a copy of the input for the second pass: ") + std::strerror(errno));
			return false;
		}
	}
	in_len_ = n;
	raw_bytes_ += n;
	if (n == 0)
		raw_eof_ = true;
	return true;
}

bool Input::next(std::string_view &chunk)
{
	if (stop_next_)
		done_ = true;
	if (done_)
		return false;
	if (gzip_)
		return next_gzip(chunk);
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

bool Input::next_gzip(std::string_view &chunk)
{
	for (;;) {
		if (z_.avail_in == 0) {
			size_t n;
			if (!raw_read(n))
				return false;
			if (n == 0) {
				if (member_done_) {
					done_ = complete_ = true;
				} else {
					fail("the gzip data ends early (a truncated file?) after " + std::to_string(text_bytes_) +
					     " bytes of text");
				}
				return false;
			}
			z_.next_in = in_.get();
			z_.avail_in = static_cast<uInt>(n);
		}
		if (member_done_) {
			// Another member follows (what `cat a.gz b.gz` makes), or
			// data that is not gzip, which gzip(1) ignores with a warning.
			if (z_.next_in[0] != 0x1f || (z_.avail_in > 1 && z_.next_in[1] != 0x8b)) {
				uint64_t pos = raw_bytes_ - z_.avail_in;
				done_ = complete_ = true;
				problem_ = "data after the end of the gzip stream (from byte " + std::to_string(pos) + ") was ignored";
				return false;
			}
			inflateReset(&z_);
			member_done_ = false;
		}
		z_.next_out = out_.get();
		z_.avail_out = static_cast<uInt>(kChunk);
		int r = inflate(&z_, Z_NO_FLUSH);
		size_t produced = kChunk - z_.avail_out;
		if (r == Z_STREAM_END) {
			member_done_ = true;
		} else if (r != Z_OK && r != Z_BUF_ERROR) {
			uint64_t pos = raw_bytes_ - z_.avail_in;
			fail("corrupt gzip data near byte " + std::to_string(pos) + " (" + (z_.msg ? z_.msg : zError(r)) +
			     "); the text ends after " + std::to_string(text_bytes_ + produced) + " bytes");
			if (!produced)
				return false;
			// Hand out what came before the damage; the next call ends.
			done_ = false;
			stop_next_ = true;
		}
		if (produced) {
			chunk = std::string_view(reinterpret_cast<const char *>(out_.get()), produced);
			text_bytes_ += produced;
			return true;
		}
	}
}

} // namespace tavrik::io
