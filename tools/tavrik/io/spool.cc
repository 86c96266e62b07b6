// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/io/spool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavrik::io {

int unlinked_temp_file(const char *what, std::string &err)
{
	const char *dir = std::getenv("TMPDIR");
	std::string d = dir && *dir ? dir : "/tmp";
	int fd = ::open(d.c_str(), O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
	if (fd >= 0)
		return fd;
	std::string path = d + "/tavrik-" + what + "-XXXXXX";
	fd = mkostemp(path.data(), O_CLOEXEC);
	if (fd < 0) {
		err = "cannot make a temporary file in " + d + ": " + std::strerror(errno);
		return -1;
	}
	::unlink(path.c_str());
	return fd;
}

bool write_all(int fd, const void *buf, size_t n)
{
	const char *p = static_cast<const char *>(buf);
	while (n) {
		ssize_t w = ::write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		p += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

bool read_all(int fd, void *buf, size_t n)
{
	char *p = static_cast<char *>(buf);
	while (n) {
		ssize_t r = ::read(fd, p, n);
		if (r < 0 && errno == EINTR)
			continue;
		if (r <= 0)
			return false;
		p += r;
		n -= static_cast<size_t>(r);
	}
	return true;
}

} // namespace tavrik::io
