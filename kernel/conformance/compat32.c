// SPDX-License-Identifier: GPL-2.0
/*
 * A 32-bit x86 caller of the control device, without any C library: the
 * device has no compat_ioctl entry, so the kernel must answer its ioctl
 * with -ENOTTY.  Exits 0 when it does, 1 otherwise (2: the device did not
 * open).  Built by scripts/kernel/build-userland with -m32 -nostdlib.
 */
static long sys3(long nr, long a, long b, long c)
{
	long ret;

	__asm__ volatile("int $0x80" : "=a"(ret) : "a"(nr), "b"(a), "c"(b), "d"(c) : "memory");
	return ret;
}

enum { NR_EXIT = 1, NR_OPEN = 5, NR_IOCTL = 54, O_RDWR = 2, ENOTTY = 25 };

/* GET_TASK_YIELD_TIME: _IOWR('x', 36, 8 bytes). */
#define REQUEST 0xc0087824L

void _start(void)
{
	int rec[2] = { 1, 0 };
	long fd = sys3(NR_OPEN, (long)"/dev/qv_perf_ctrl", O_RDWR, 0);
	long r = fd < 0 ? fd : sys3(NR_IOCTL, fd, REQUEST, (long)rec);

	sys3(NR_EXIT, fd < 0 ? 2 : r == -ENOTTY ? 0 : 1, 0, 0);
	for (;;)
		;
}
