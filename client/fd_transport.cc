// SPDX-License-Identifier: MIT
//
// The real-kernel transport: ioctl(2) on the device node.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include "tavrik/client.h"

namespace tavrik {

Result<std::unique_ptr<FdTransport>> FdTransport::open(const char *path)
{
	int fd = ::open(path, O_RDWR | O_CLOEXEC);
	if (fd < 0)
		return Result<std::unique_ptr<FdTransport>>::failure(-errno);
	return std::unique_ptr<FdTransport>(new FdTransport(fd, true));
}

FdTransport::~FdTransport()
{
	if (owned_)
		::close(fd_);
}

long FdTransport::command(unsigned int request, void *rec, size_t)
{
	// The kernel returns the handler's result for a non-negative value and
	// reports a negative one through errno.
	long r = ::ioctl(fd_, static_cast<unsigned long>(request), rec);
	return r < 0 ? -static_cast<long>(errno) : r;
}

} // namespace tavrik
