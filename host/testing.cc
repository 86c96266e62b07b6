// SPDX-License-Identifier: GPL-2.0
//
// The daemon of the tests: a process of its own that opens the control device
// and passes its records through its own user memory.
#include "host/testing.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace host::testing {

namespace {
std::mutex g_load_lock;
} // namespace

int ensure_module_loaded()
{
	std::lock_guard<std::mutex> l(g_load_lock);
	if (module_loaded())
		return 0;
	return load_module();
}

Daemon::Daemon(pid_t pid, const char *comm) : task_(create_process(pid, comm)), file_(nullptr)
{
	reopen();
}

void Daemon::reopen()
{
	Current as(task_);
	close(file_);
	file_ = nullptr;
	int ret = open_device(PERF_CTRL_DEVICE_PATH, &file_);
	if (ret != 0) {
		fprintf(stderr, "host: Daemon: open %s failed: %d (is the module loaded? may the task open the node?)\n",
			PERF_CTRL_DEVICE_PATH, ret);
		abort();
	}
}

Daemon::~Daemon()
{
	{
		Current as(task_);
		close(file_);
	}
	exit_task(task_);
}

long Daemon::ioctl(unsigned int cmd, unsigned long arg)
{
	Current as(task_);
	return host::ioctl(file_, cmd, arg);
}

// The record ends exactly where its mapping does, with the guard page right
// after it: a handler that copies more than the record faults (-EFAULT)
// instead of reading or writing whatever follows.
long Daemon::call_bytes(unsigned int nr, void *rec, size_t n)
{
	size_t len = n ? n : 1;
	unsigned long base = user_map(task_, len);
	size_t mapped = (len + PAGE_SIZE - 1) / PAGE_SIZE * PAGE_SIZE;
	unsigned long addr = base + mapped - n;
	if (n)
		user_write(task_, addr, rec, n);
	long ret = ioctl(PERF_CTRL_IOC(PERF_CTRL_IOC_READ | PERF_CTRL_IOC_WRITE, nr, n), addr);
	if (n)
		user_read(task_, addr, rec, n);
	user_unmap(task_, base, len);
	return ret;
}

unsigned long Daemon::place_partial(const void *rec, size_t n, size_t mapped)
{
	if (mapped > n) {
		fprintf(stderr, "host: place_partial: mapped %zu > size %zu\n", mapped, n);
		abort();
	}
	// Map whole pages, then place the record so that its first `mapped`
	// bytes end exactly at the end of the mapping: the guard page follows.
	size_t pages = (mapped + PAGE_SIZE - 1) / PAGE_SIZE;
	if (pages == 0)
		pages = 1;
	unsigned long base = user_map(task_, pages * PAGE_SIZE);
	unsigned long addr = base + pages * PAGE_SIZE - mapped;
	if (mapped)
		user_write(task_, addr, rec, mapped);
	return addr;
}

void Daemon::read_back(unsigned long addr, void *dst, size_t n)
{
	auto *out = static_cast<unsigned char *>(dst);
	for (size_t i = 0; i < n; i++)
		if (!user_read(task_, addr + i, out + i, 1))
			out[i] = 0xEE;
}

} // namespace host::testing
