/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Small kernel services: user copies, time, logging, sorting, memory, the
 * oops flag and CPU masks.
 */
#ifndef TAVRIK_PLATFORM_KERNEL_H
#define TAVRIK_PLATFORM_KERNEL_H

#if defined(__KERNEL__)
#include <linux/stdarg.h>
#else
#include <stdarg.h>
#endif

#include "platform/types.h"

/* Log levels, as the kernel numbers them. */
#define PLAT_LOGLEVEL_ERR 3
#define PLAT_LOGLEVEL_WARNING 4
#define PLAT_LOGLEVEL_INFO 6

/* Allocation flags. */
#define PLAT_GFP_KERNEL 0u /* may sleep */
#define PLAT_GFP_ATOMIC 1u /* never sleeps; may fail */

/* CPU masks hold at most this many CPUs; plat_nr_cpu_ids() never exceeds it. */
#define PLAT_NR_CPUS 256
#define PLAT_BITS_PER_LONG (8 * (int)sizeof(unsigned long))
#define PLAT_BITS_TO_LONGS(n) (((n) + PLAT_BITS_PER_LONG - 1) / PLAT_BITS_PER_LONG)

struct plat_cpumask {
	unsigned long bits[PLAT_BITS_TO_LONGS(PLAT_NR_CPUS)];
};

/*
 * Per-call-site (or shared) state of rate-limited printing: the kernel's
 * ratelimit_state.  PLAT_RATELIMIT_DEFAULT_INIT gives the kernel's default of
 * at most 10 lines per 5 s; when lines were held back, the next line that is
 * let through is preceded by "<func>: <n> callbacks suppressed".
 */
struct plat_ratelimit_state {
	int lock;
	int interval_ms;
	int burst;
	int printed;
	int missed;
	unsigned long begin; /* jiffies */
};
#define PLAT_RATELIMIT_DEFAULT_INIT { 0, 5000, 10, 0, 0, 0 }

PLAT_BEGIN_DECLS

/*
 * User copies.  `user` is a user-space address.  Both may sleep (page
 * faults) and return the number of bytes NOT copied: 0 on success.  A
 * failed copy_from_user zero-fills the part of `to` it could not copy.
 */
unsigned long plat_copy_from_user(void *to, unsigned long user, unsigned long n);
unsigned long plat_copy_to_user(unsigned long user, const void *from, unsigned long n);

/* ktime_get() in nanoseconds of the monotonic clock. */
u64 plat_ktime_get_ns(void);

/* printk at a level; fmt is printf-like (kernel subset: %d %u %ld %lu %llu %s %p %x). */
void plat_printk(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void plat_vprintk(int level, const char *fmt, va_list ap) __attribute__((format(printf, 2, 0)));
/*
 * printk_deferred(): the same line in the same log, printed to the consoles
 * later.  For code the scheduler runs with its own locks held (the wake-up
 * and new-task hooks run under the task's pi_lock): printing to a console
 * there may wake a task and need the lock again.
 */
void plat_printk_deferred(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
/* __ratelimit(): non-zero when a line may be printed now. */
int plat_ratelimit(struct plat_ratelimit_state *rs, const char *func);

/* The kernel's sort(): in-place heapsort, not stable; swap may be null. */
void plat_sort(void *base, size_t num, size_t size,
	       int (*cmp)(const void *, const void *),
	       void (*swap)(void *, void *, int));

/* kmalloc()/kfree(); PLAT_GFP_KERNEL may sleep. */
void *plat_kmalloc(size_t size, unsigned int gfp);
void plat_kfree(const void *p);

/* Non-zero while the kernel prints an oops. */
int plat_oops_in_progress(void);

/* CPU masks: bit arrays of plat_nr_cpu_ids() bits. */
unsigned int plat_nr_cpu_ids(void);
const unsigned long *plat_cpu_online_bits(void);
const unsigned long *plat_cpu_halt_bits(void);
void plat_bitmap_and(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
void plat_bitmap_andnot(unsigned long *dst, const unsigned long *a, const unsigned long *b, unsigned int nbits);
/* First set bit, or size when none. */
unsigned long plat_find_first_bit(const unsigned long *addr, unsigned long size);
/* Atomic bit operations. */
void plat_clear_bit(unsigned int nr, unsigned long *addr);
bool plat_test_bit(unsigned int nr, const unsigned long *addr);

PLAT_END_DECLS

#if !defined(__KERNEL__)
/* (The kernel shim's C files use the kernel's own pr_*() macros.) */
#define pr_err(fmt, ...) plat_printk(PLAT_LOGLEVEL_ERR, fmt, ##__VA_ARGS__)
#define pr_warn(fmt, ...) plat_printk(PLAT_LOGLEVEL_WARNING, fmt, ##__VA_ARGS__)
#define pr_info(fmt, ...) plat_printk(PLAT_LOGLEVEL_INFO, fmt, ##__VA_ARGS__)
#endif

/* printk_ratelimited() through `print`: one rate-limit state per call site. */
#define plat_printk_ratelimited_via(print, level, fmt, ...)                       \
	do {                                                                       \
		static struct plat_ratelimit_state _rs = PLAT_RATELIMIT_DEFAULT_INIT; \
		if (plat_ratelimit(&_rs, __func__))                                 \
			print(level, fmt, ##__VA_ARGS__);                           \
	} while (0)
#define plat_printk_ratelimited(level, fmt, ...) plat_printk_ratelimited_via(plat_printk, level, fmt, ##__VA_ARGS__)
#if !defined(__KERNEL__)
#define pr_err_ratelimited(fmt, ...) plat_printk_ratelimited(PLAT_LOGLEVEL_ERR, fmt, ##__VA_ARGS__)
#define pr_warn_ratelimited(fmt, ...) plat_printk_ratelimited(PLAT_LOGLEVEL_WARNING, fmt, ##__VA_ARGS__)
#endif
/* The same, deferred (see plat_printk_deferred). */
#define pr_warn_ratelimited_deferred(fmt, ...) \
	plat_printk_ratelimited_via(plat_printk_deferred, PLAT_LOGLEVEL_WARNING, fmt, ##__VA_ARGS__)
/* A line through an explicit (possibly shared) state. */
#define pr_err_ratelimited_state(rs, fmt, ...)                    \
	do {                                                        \
		if (plat_ratelimit((rs), __func__))                  \
			plat_printk(PLAT_LOGLEVEL_ERR, fmt, ##__VA_ARGS__); \
	} while (0)

#endif /* TAVRIK_PLATFORM_KERNEL_H */
