/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Compiler helpers shared by the module and by every implementation of the
 * platform layer.  Everything here is freestanding and usable from C and C++.
 *
 * Thread-safety annotations: the platform's locks are capabilities, the data
 * they guard says so with TA_GUARDED(), and clang's -Wthread-safety checks
 * every access.  Lock *order* cannot be checked statically; the host
 * implementation checks it at run time (see lock_class in locks.h).
 */
#ifndef TAVRIK_PLATFORM_COMPILER_H
#define TAVRIK_PLATFORM_COMPILER_H

#if defined(__clang__)
#define TA_ATTR(x) __attribute__((x))
#else
#define TA_ATTR(x)
#endif

#define TA_CAP(name) TA_ATTR(capability(name))
#define TA_SCOPED_CAP TA_ATTR(scoped_lockable)
#define TA_GUARDED(x) TA_ATTR(guarded_by(x))
#define TA_PT_GUARDED(x) TA_ATTR(pt_guarded_by(x))
#define TA_REQ(...) TA_ATTR(requires_capability(__VA_ARGS__))
#define TA_REQ_SHARED(...) TA_ATTR(requires_shared_capability(__VA_ARGS__))
#define TA_ACQ(...) TA_ATTR(acquire_capability(__VA_ARGS__))
#define TA_ACQ_SHARED(...) TA_ATTR(acquire_shared_capability(__VA_ARGS__))
#define TA_TRY_ACQ_SHARED(...) TA_ATTR(try_acquire_shared_capability(__VA_ARGS__))
#define TA_REL(...) TA_ATTR(release_capability(__VA_ARGS__))
#define TA_REL_SHARED(...) TA_ATTR(release_shared_capability(__VA_ARGS__))
#define TA_REL_GENERIC(...) TA_ATTR(release_generic_capability(__VA_ARGS__))
#define TA_EXCL(...) TA_ATTR(locks_excluded(__VA_ARGS__))
#define TA_ASSERT(...) TA_ATTR(assert_capability(__VA_ARGS__))
#define TA_ASSERT_SHARED(...) TA_ATTR(assert_shared_capability(__VA_ARGS__))
#define TA_RET_CAP(x) TA_ATTR(lock_returned(x))
#define TA_NO_ANALYSIS TA_ATTR(no_thread_safety_analysis)

#define plat_likely(x) __builtin_expect(!!(x), 1)
#define plat_unlikely(x) __builtin_expect(!!(x), 0)

#ifdef __cplusplus
#define PLAT_EXTERN_C extern "C"
#define PLAT_BEGIN_DECLS extern "C" {
#define PLAT_END_DECLS }
#else
#define PLAT_EXTERN_C
#define PLAT_BEGIN_DECLS
#define PLAT_END_DECLS
#endif

/*
 * Data read on every scheduler event and written rarely.  In a kernel build
 * it goes to the read-mostly section; elsewhere it only gets a cache line of
 * its own so that it never shares a line with written data.
 */
#if defined(TAVRIK_KERNEL)
#define PLAT_READ_MOSTLY __attribute__((__section__(".data..read_mostly")))
#else
#define PLAT_READ_MOSTLY __attribute__((aligned(64)))
#endif

/*
 * A function the function tracer does not hook: no patched call at its
 * entry.  Only for a function on a path hot enough for that entry to show,
 * such as one run by every wake-up of the system; the kernel function
 * that calls it still traces its own entry.
 */
#if defined(TAVRIK_KERNEL)
#define PLAT_NOTRACE __attribute__((__no_instrument_function__, __patchable_function_entry__(0, 0)))
#else
#define PLAT_NOTRACE
#endif

/* Code that must never be probed itself (kprobe handlers). */
#if defined(TAVRIK_KERNEL)
#define PLAT_NOKPROBE __attribute__((__section__(".kprobes.text")))
#else
#define PLAT_NOKPROBE
#endif

#if !defined(__KERNEL__)
/* (The kernel shim's C files use the kernel's own definitions of these.) */
/*
 * Single-copy atomic loads and stores of naturally aligned scalars, the
 * kernel's READ_ONCE()/WRITE_ONCE().  On the host, relaxed atomics: the
 * same plain load or store, and they tell the race detectors that the
 * access is meant to be concurrent.  In the kernel build, the kernel's own
 * volatile accesses: GCC gives an atomic access only a bare register
 * address, where a volatile one keeps the offset in the instruction (an
 * extra add on arm64 for every such load).
 */
#if defined(TAVRIK_KERNEL)
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))
#else
#define READ_ONCE(x) __atomic_load_n(&(x), __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __atomic_store_n(&(x), (v), __ATOMIC_RELAXED)
#endif
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
/*
 * The kernel's OPTIMIZER_HIDE_VAR(): the compiler forgets what it knows of
 * var's value (here: that a pointer is a fixed address plus a scaled
 * index), so it addresses through the register it is in.
 */
#define OPTIMIZER_HIDE_VAR(var) __asm__("" : "=r"(var) : "0"(var))

/*
 * array_index_nospec(): clamp an index that has been bounds-checked so that
 * a mispredicted bounds check cannot be used to load out of range.
 * Returns index when index < size, else 0, without a branch.
 */
static inline unsigned long plat_index_mask_nospec(unsigned long index, unsigned long size)
{
	/* All ones when index < size, else zero (index and size below 2^63). */
	return (unsigned long)(~(long)(index | (size - 1UL - index)) >> (sizeof(long) * 8 - 1));
}
#define array_index_nospec(index, size) \
	((index) & plat_index_mask_nospec((unsigned long)(index), (unsigned long)(size)))
#endif /* !__KERNEL__ */

#define PLAT_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

#endif /* TAVRIK_PLATFORM_COMPILER_H */
