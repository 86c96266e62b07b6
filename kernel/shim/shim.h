/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The kernel shim: platform/ implemented with the kernel's own services.
 *
 * Kernel headers come first; the platform headers then only declare (the
 * macros that the kernel already has are left to the kernel in a __KERNEL__
 * build).  Every plat_* function is defined against its platform/
 * declaration, so the compiler checks each signature.
 */
#ifndef TAVRIK_KERNEL_SHIM_H
#define TAVRIK_KERNEL_SHIM_H

#include <linux/types.h>
#include <linux/sched.h>

#include "platform/platform.h"

/*
 * The module's start-up calls the platform before anything else of it runs
 * (its first registration); the shim brings up its own state there, once,
 * in the loader's process context.  0 or a negative errno.
 */
int tavrik_shim_setup(void);

/*
 * The mainline flavour's exit (module.c), before it calls exit_module():
 * the device goes (an open file's commands answer -ENXIO from then on,
 * after the commands in flight have returned), every hook and probe
 * (hooks.c, walt.c) comes off, and none of them still runs on any CPU when
 * this returns.  Process context.
 */
void tavrik_shim_stop(void);
/* After it: no deferred log line is still waiting to be printed (platform.c). */
void tavrik_printk_deferred_sync(void);

/*
 * The locks of the wake-up path with the flags by value (locks.c), and the
 * per-CPU rwlock's fast read side as lockdep is told of it; the C++ objects
 * call them from the inline bodies of hot.h, which declares them again
 * without kernel types.
 */
unsigned long tavrik_read_lock_irqsave(struct plat_rwlock *l);
void tavrik_read_unlock_irqrestore(struct plat_rwlock *l, unsigned long flags);
unsigned long tavrik_raw_spin_lock_irqsave(struct plat_raw_spinlock *l);
void tavrik_raw_spin_unlock_irqrestore(struct plat_raw_spinlock *l, unsigned long flags);
bool tavrik_percpu_read_trylock(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine);
void tavrik_percpu_read_unlock_local(struct plat_percpu_rwlock *l, struct plat_percpu_reader *mine);

/*
 * A scheduler tracepoint of a mainline kernel, found by its name on the
 * first registration (tracepoint.c), with at most one probe of the
 * module's on it.
 */
struct tracepoint;
struct tavrik_tracepoint {
	const char *name;
	struct tracepoint *tp;
	void *probe; /* the probe in place, or null */
	void *data;
};
/* 0, -ENOENT (no such tracepoint), -EBUSY (a probe in place) or the kernel's error. */
int tavrik_tracepoint_register(struct tavrik_tracepoint *t, void *probe, void *data);
/*
 * Takes the probe off, if one is in place; a call of it may still run on
 * another CPU until tracepoint_synchronize_unregister().
 */
void tavrik_tracepoint_unregister(struct tavrik_tracepoint *t);

/*
 * The sched-walt stand-in (walt.c), with its own probes of the scheduler:
 * set up by the shim's set-up (hooks.c), which logs nothing for it (it
 * logs what fails itself).
 */
void tavrik_walt_setup(void);
/*
 * Takes its debugfs files away (waiting for their readers) and its probes
 * off; the caller waits for the probes in flight
 * (tracepoint_synchronize_unregister()).
 */
void tavrik_walt_stop(void);
/* The record of t: never null (see walt.c for a full table). */
struct tavrik_task_ext *tavrik_task_ext(struct task_struct *t);

/*
 * What a mainline task lacks and this module needs: the vendor data area
 * (sched-walt's record), the two OEM words and, on a kernel without
 * utilisation clamping, the user_defined marks of the clamp requests.
 */
struct tavrik_task_ext {
	u64 vendor_data[PLAT_VENDOR_DATA_WORDS];
	u64 oem_data[PLAT_OEM_DATA_WORDS];
	unsigned long uclamp_user_defined; /* bit clamp_id */
};

#endif /* TAVRIK_KERNEL_SHIM_H */
