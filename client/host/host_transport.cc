// SPDX-License-Identifier: GPL-2.0
#include "tavrik/host_transport.h"

#include <cerrno>

namespace tavrik {

namespace {
// Every record of the device fits in one page.
constexpr size_t kBufSize = host::PAGE_SIZE;
static_assert(sizeof(task_info) <= kBufSize, "largest record fits the buffer");
} // namespace

Result<std::unique_ptr<HostTransport>> HostTransport::open(task_struct *daemon, const char *name)
{
	host::OpenFile *file = nullptr;
	int r;
	{
		// Scoped so that the daemon is the current task just for the open.
		host::Current as(daemon);
		r = host::open_device(name, &file);
	}
	if (r < 0)
		return Result<std::unique_ptr<HostTransport>>::failure(r);
	return std::unique_ptr<HostTransport>(new HostTransport(daemon, file));
}

// One page is mapped in the daemon once and reused by each command, so two commands on one
// transport must not overlap.
HostTransport::HostTransport(task_struct *daemon, host::OpenFile *file)
	: daemon_(daemon), file_(file), buf_(host::user_map(daemon, kBufSize))
{
}

HostTransport::~HostTransport()
{
	// The daemon is used again here, so its task_struct has to outlive the transport.
	host::Current as(daemon_);
	host::close(file_);
	host::user_unmap(daemon_, buf_, kBufSize);
}

long HostTransport::command(unsigned int request, void *rec, size_t n)
{
	// Keeps the copies inside the one-page mapping; an oversized record is refused before anything
	// is issued.
	if (n > kBufSize)
		return -EINVAL;
	if (!host::user_write(daemon_, buf_, rec, n))
		return -EFAULT;
	long r;
	{
		host::Current as(daemon_);
		r = host::ioctl(file_, request, buf_);
	}
	host::user_read(daemon_, buf_, rec, n);
	return r;
}

} // namespace tavrik
