/* SPDX-License-Identifier: GPL-2.0 */
/* Fixed-width types, error numbers and the opaque kernel objects. */
#ifndef TAVRIK_PLATFORM_TYPES_H
#define TAVRIK_PLATFORM_TYPES_H

#include "platform/compiler.h"

#if defined(__KERNEL__)
/* The kernel shim's C files: the kernel's own types. */
#include <linux/types.h>
#else
#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <stdbool.h>
#endif
typedef uint8_t u8;
typedef uint16_t u16;
typedef uint32_t u32;
typedef uint64_t u64;
typedef int8_t s8;
typedef int16_t s16;
typedef int32_t s32;
typedef int64_t s64;
/* The kernel's pid_t: a signed 32-bit thread id. */
typedef int pid_t;
#if defined(TAVRIK_KERNEL)
/*
 * The kernel's UAPI base types, which the wire header uses, as the kernel
 * defines them.  The core's objects in the kernel build see no kernel
 * header (kernel/Kbuild), so they get the types here, and the wire header
 * is told not to look for <linux/types.h>.
 */
typedef unsigned char __u8;
typedef signed char __s8;
typedef unsigned short __u16;
typedef signed short __s16;
typedef unsigned int __u32;
typedef signed int __s32;
typedef unsigned long long __u64;
typedef signed long long __s64;
#define PERF_CTRL_TYPES_DEFINED 1
#endif
#endif

/* Error numbers as the kernel (and every Linux libc) numbers them. */
#ifndef EPERM
#define EPERM 1
#endif
#ifndef ENOENT
#define ENOENT 2
#endif
#ifndef ESRCH
#define ESRCH 3
#endif
#ifndef EIO
#define EIO 5
#endif
#ifndef ENOMEM
#define ENOMEM 12
#endif
#ifndef EACCES
#define EACCES 13
#endif
#ifndef EFAULT
#define EFAULT 14
#endif
#ifndef EBUSY
#define EBUSY 16
#endif
#ifndef ENODEV
#define ENODEV 19
#endif
#ifndef EINVAL
#define EINVAL 22
#endif
#ifndef ENOTTY
#define ENOTTY 25
#endif
#ifndef ENOSYS
#define ENOSYS 38
#endif

/*
 * Kernel objects the module only ever holds pointers to.  Each platform
 * implementation defines them (the kernel's own structures, or the host's
 * model of them).
 */
struct task_struct;
struct cgroup_subsys_state;
struct rq;
struct pt_regs;
struct file;
struct inode;
struct plat_module;

#endif /* TAVRIK_PLATFORM_TYPES_H */
