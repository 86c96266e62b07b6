/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The control device "qv_perf_ctrl" and its dispatcher: one constant table
 * of command handlers indexed by command number, reached through ioctl only.
 */
#ifndef TAVRIK_CONTROL_DISPATCH_H
#define TAVRIK_CONTROL_DISPATCH_H

#include "platform/platform.h"
#include "tavrik/perf_ctrl.h"

/*
 * A command handler: takes the caller's argument (the user address of its
 * record) and returns 0 or a negative errno.
 */
typedef int (*perf_ctrl_func)(unsigned long arg);

/* Slot nr holds the handler of command nr, or null for a reserved number. */
extern const perf_ctrl_func g_func_array[PERF_CTRL_MAX_NR];

extern const struct plat_file_operations perf_ctrl_fops;
/* Registered by start-up; the misc layer writes its own state into it. */
extern struct plat_miscdevice perf_ctrl_device;

/*
 * Checks the request word and hands arg, unchanged, to the command's
 * handler.  Returns the handler's result, or -EINVAL (with one error line)
 * for a null arg, a foreign type byte, a number past the table or an empty
 * slot, checked in that order, then -EPERM (no line) for a command that
 * changes scheduling or tracking state on a file opened without
 * CAP_SYS_NICE.  Takes no lock; may sleep (in the handler).
 */
long perf_ctrl_ioctl(struct file *file, unsigned int cmd, unsigned long arg);
/* No per-open state: both do nothing and return 0. */
int perf_ctrl_open(struct inode *inode, struct file *file);
int perf_ctrl_release(struct inode *inode, struct file *file);

#endif /* TAVRIK_CONTROL_DISPATCH_H */
