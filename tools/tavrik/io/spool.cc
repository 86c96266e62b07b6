// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/io/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavrik::io {

Spool::~Spool()
{
	if (fd_ >= 0)
		::close(fd_);
}

bool Spool::fail(const char *doing, int err)
{
	// err 0 means the end of the file, where read() sets no errno.
	if (error_.empty())
		error_ = std::string("cannot ") + doing + " the temporary file in " + dir_ + ": " +
			 (err ? std::strerror(err) : "it ends early");
	return false;
}

bool Spool::make()
{
	if (failed())
		return false;
	if (fd_ >= 0)
		return true;
	const char *dir = std::getenv("TMPDIR");
	dir_ = dir && *dir ? dir : "/tmp";
	// With O_TMPFILE the file has no name from the start, and O_EXCL keeps linkat() from giving it
	// one later.
	fd_ = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
	if (fd_ >= 0)
		return true;
	std::string path = dir_ + "/tavrik-" + what_ + "-XXXXXX";
	// mkostemp() puts the chosen name into path, for the unlink() below.
	fd_ = mkostemp(path.data(), O_CLOEXEC);
	if (fd_ < 0) {
		error_ = "cannot make a temporary file in " + dir_ + ": " + std::strerror(errno);
		return false;
	}
	::unlink(path.c_str());
	return true;
}

bool Spool::put(const void *buf, size_t n)
{
	if (!make())
		return false;
	const char *p = static_cast<const char *>(buf);
	while (n) {
		ssize_t w = ::write(fd_, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		// A write() of 0 bytes counts as a full disk, or the loop might never end.
		if (w <= 0)
			return fail("write", w < 0 ? errno : ENOSPC);
		p += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

bool Spool::rewind()
{
	if (failed())
		return false;
	if (fd_ < 0) // nothing was put
		return true;
	// put() and get() share this one offset, so a put() after a rewind writes over the start.
	return ::lseek(fd_, 0, SEEK_SET) == 0 || fail("read back", errno);
}

bool Spool::get(void *buf, size_t n)
{
	if (failed() || fd_ < 0)
		return false;
	char *p = static_cast<char *>(buf);
	while (n) {
		ssize_t r = ::read(fd_, p, n);
		if (r < 0 && errno == EINTR)
			continue;
		// Running out of bytes is an error that sticks, so a reader has to know how much was put.
		if (r <= 0)
			return fail("read back", r < 0 ? errno : 0);
		p += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

} // namespace tavrik::io
