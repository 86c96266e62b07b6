// SPDX-License-Identifier: GPL-2.0
//
// The host-model transport: commands issued as a host task through an open
// file of the host's control device, with the records in that task's own
// user memory, exactly as a daemon process would.
#ifndef TAVRIK_HOST_TRANSPORT_H
#define TAVRIK_HOST_TRANSPORT_H

#include <memory>

#include "host/host.h"
#include "tavrik/client.h"

namespace tavrik {

class HostTransport final : public Transport {
public:
	// Opens the device as `daemon` (a host task whose process holds the
	// records).  Fails with open_device()'s negative errno.
	static Result<std::unique_ptr<HostTransport>> open(task_struct *daemon, const char *name = PERF_CTRL_DEVICE_NAME);
	~HostTransport() override;
	HostTransport(const HostTransport &) = delete;
	HostTransport &operator=(const HostTransport &) = delete;

	// Copies the record into the daemon's memory, issues the ioctl as the
	// daemon and copies the record back (whatever the result: the module
	// may have written part of it).
	long command(unsigned int request, void *rec, size_t n) override;

	task_struct *daemon() const { return daemon_; }

private:
	HostTransport(task_struct *daemon, host::OpenFile *file);
	task_struct *daemon_;
	host::OpenFile *file_;
	unsigned long buf_;
};

} // namespace tavrik

#endif // TAVRIK_HOST_TRANSPORT_H
