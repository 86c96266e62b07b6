// SPDX-License-Identifier: GPL-2.0
//
// Test support on top of the host kernel: a daemon process that issues
// commands through the control device with its records in its own user
// memory, as the real daemon does.
#ifndef TAVRIK_HOST_TESTING_H
#define TAVRIK_HOST_TESTING_H

#include <cstddef>
#include <cstring>

#include "host/host.h"
#include "tavrik/perf_ctrl.h"

namespace host::testing {

// Loads the module if this process has not loaded it yet; returns
// init_module()'s result (0 when it was already loaded).
int ensure_module_loaded();

class Daemon {
public:
	// A new process (pid 0: next free id) that opens the control device.
	// The module must be loaded.
	explicit Daemon(pid_t pid = 0, const char *comm = "perfd");
	~Daemon();
	Daemon(const Daemon &) = delete;
	Daemon &operator=(const Daemon &) = delete;

	task_struct *task() const { return task_; }
	OpenFile *file() const { return file_; }
	// Closes the device and opens it again with the task's credentials as
	// they are now (set_creds, set_capability): an open file keeps the
	// credentials it was opened with.
	void reopen();

	// ioctl with a request word and a raw argument, as the daemon.
	long ioctl(unsigned int cmd, unsigned long arg);
	// Command nr with `rec` in the daemon's memory: the record is written to
	// the end of a fresh mapping (so that copying past the record faults),
	// the ioctl issued with the request word PERF_CTRL_IOC(3, nr, sizeof(T)),
	// and the record read back into rec.
	template <class T> long call(unsigned int nr, T &rec)
	{
		return call_bytes(nr, &rec, sizeof(T));
	}
	long call_bytes(unsigned int nr, void *rec, size_t n);

	// Places n bytes of rec so that only the first `mapped` bytes are
	// mapped and the page after them is not; returns the address.  The
	// mapping stays until the daemon is destroyed.
	unsigned long place_partial(const void *rec, size_t n, size_t mapped);
	// Reads n bytes back from the daemon's memory (unmapped bytes read as
	// 0xEE), for checking what a command wrote.
	void read_back(unsigned long addr, void *dst, size_t n);

private:
	task_struct *task_;
	OpenFile *file_;
};

} // namespace host::testing

#endif // TAVRIK_HOST_TESTING_H
