// SPDX-License-Identifier: GPL-2.0
/*
 * Module facilities on a mainline 6.1 kernel: the three scheduler events,
 * kprobes and the misc device, and their removal at the module's exit
 * (tavrik_shim_stop).
 *
 * Mainline has no restricted vendor hooks.  The events come from what it
 * offers instead:
 *  - try-to-wake-up: the sched_waking tracepoint, which fires in the
 *    waker's context (sched_wakeup may fire on the woken task's CPU, with
 *    another task current, so it cannot name the waker);
 *  - a new task: the sched_process_fork tracepoint, in the creator's
 *    context, right before the kernel wakes the new task for the first
 *    time.  (sched_wakeup_new fires a moment later but with the run queue
 *    locked, where the hook's rate-limited warnings could not be printed
 *    safely: printk may wake a console waiter, which needs a run-queue
 *    lock.)
 *  - yield: a function-trace callback at the entry of do_sched_yield()
 *    (a patched call, cheap even under emulation; a kprobe there costs two
 *    debug exceptions per yield on arm64); a kprobe on it, or on the
 *    sched_yield system call, where ftrace cannot be had.
 * The tracepoints are found by name (tracepoint.c).  Each registered
 * function receives the data pointer it was registered with, as a vendor
 * hook would pass it.  The sched-walt stand-in (walt.c), which the shim's
 * set-up brings up, puts probes of its own on the scheduler.
 */
#include <linux/capability.h>
#include <linux/cred.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/ftrace.h>
#include <linux/irqflags.h>
#include <linux/kprobes.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/rwsem.h>
#include <linux/string.h>
#include <linux/tracepoint.h>

#include "shim.h"

struct plat_module {
	int unused;
};
struct plat_module plat_this_module;

#ifndef TAVRIK_GKI
/* ---- one-time set-up ---------------------------------------------------- */

static bool tavrik_shim_ready;

/*
 * Runs in the loader's context, from the first registration that start-up
 * makes (start-up is the module's own init_module, so the shim has no init
 * function of its own).  Start-up registers in one thread, so no lock.
 */
int tavrik_shim_setup(void)
{
	if (tavrik_shim_ready)
		return 0;
	tavrik_shim_ready = true;
	tavrik_walt_setup();
	return 0;
}

/* ---- the scheduler's events (mainline) ---------------------------------- */

static struct tavrik_tracepoint tp_waking = { "sched_waking" };
static struct tavrik_tracepoint tp_fork = { "sched_process_fork" };

int plat_register_rvh_try_to_wake_up(plat_rvh_task_fn fn, void *data)
{
	tavrik_shim_setup();
	return tavrik_tracepoint_register(&tp_waking, (void *)fn, data);
}

static plat_rvh_task_fn tavrik_new_task_fn;

/*
 * With interrupts off, as the vendor hook runs (under the new task's
 * pi_lock, in wake_up_new_task()) and as the platform promises: the
 * tracepoint fires with them on, and the hook records the new task's first
 * wake-up, which reads g_rt_rwlock; other recordings read it under a
 * pi_lock, so no reader may let an interrupt in (platform/locks.h).
 */
static void tavrik_fork_probe(void *data, struct task_struct *parent, struct task_struct *child)
{
	unsigned long flags;

	local_irq_save(flags);
	tavrik_new_task_fn(data, child);
	local_irq_restore(flags);
}

int plat_register_rvh_wake_up_new_task(plat_rvh_task_fn fn, void *data)
{
	int ret;

	tavrik_shim_setup();
	if (tavrik_new_task_fn)
		return -EBUSY;
	tavrik_new_task_fn = fn;
	ret = tavrik_tracepoint_register(&tp_fork, (void *)tavrik_fork_probe, data);
	if (ret)
		tavrik_new_task_fn = NULL;
	return ret;
}

#endif /* !TAVRIK_GKI */

/* ---- kprobes ------------------------------------------------------------ */

struct tavrik_kprobe {
	struct kprobe kp;
	struct plat_kprobe *plat;
};

/* The module registers one probe; a few more slots cost nothing. */
static struct tavrik_kprobe tavrik_kprobes[4];
static unsigned int tavrik_nr_kprobes;

static int tavrik_kprobe_pre(struct kprobe *kp, struct pt_regs *regs)
{
	struct tavrik_kprobe *k = container_of(kp, struct tavrik_kprobe, kp);

	return k->plat->pre_handler(k->plat, regs);
}
NOKPROBE_SYMBOL(tavrik_kprobe_pre);

static void tavrik_kprobe_post(struct kprobe *kp, struct pt_regs *regs, unsigned long flags)
{
	struct tavrik_kprobe *k = container_of(kp, struct tavrik_kprobe, kp);

	k->plat->post_handler(k->plat, regs, flags);
}
NOKPROBE_SYMBOL(tavrik_kprobe_post);

int plat_register_kprobe(struct plat_kprobe *pk)
{
	struct tavrik_kprobe *k;
	int ret;

	tavrik_shim_setup();
	if (tavrik_nr_kprobes == ARRAY_SIZE(tavrik_kprobes))
		return -ENOMEM;
	k = &tavrik_kprobes[tavrik_nr_kprobes];
	k->plat = pk;
	k->kp.symbol_name = pk->symbol_name;
	k->kp.offset = pk->offset;
	k->kp.pre_handler = pk->pre_handler ? tavrik_kprobe_pre : NULL;
	k->kp.post_handler = pk->post_handler ? tavrik_kprobe_post : NULL;
	ret = register_kprobe(&k->kp);
	if (ret < 0)
		return ret;
	tavrik_nr_kprobes++;
	pk->addr = k->kp.addr;
	pk->impl = k;
	return 0;
}

#ifndef TAVRIK_GKI
/* ---- the yield event (mainline) ----------------------------------------- */

static plat_rvh_rq_fn tavrik_yield_fn;
static void *tavrik_yield_data;

/*
 * At the entry of the yield path.  The vendor hook would run after the
 * scheduling class handled the yield, with the run queue locked; here the
 * run queue is not at hand (and the module ignores it), so the function
 * receives a null rq.  What it measures, the gap between two yields of the
 * current task, is the same at the entry.
 */
static int tavrik_yield_pre(struct kprobe *kp, struct pt_regs *regs)
{
	tavrik_yield_fn(tavrik_yield_data, NULL);
	return 0;
}
NOKPROBE_SYMBOL(tavrik_yield_pre);

static struct kprobe tavrik_yield_kp;

static void notrace tavrik_yield_ftrace(unsigned long ip, unsigned long parent_ip, struct ftrace_ops *op,
					struct ftrace_regs *fregs)
{
	tavrik_yield_fn(tavrik_yield_data, NULL);
}

/* ftrace guards the callback against recursion and runs it with preemption off. */
static struct ftrace_ops tavrik_yield_ops = {
	.func = tavrik_yield_ftrace,
};

/* Where the yield events come from: nowhere, tavrik_yield_ops or tavrik_yield_kp. */
static enum { TAVRIK_YIELD_NONE, TAVRIK_YIELD_FTRACE, TAVRIK_YIELD_KPROBE } tavrik_yield_source;

static int tavrik_yield_by_ftrace(void)
{
	static char name[] = "do_sched_yield";
	int ret;

	ret = ftrace_set_filter(&tavrik_yield_ops, name, strlen(name), 1);
	if (ret)
		return ret;
	ret = register_ftrace_function(&tavrik_yield_ops);
	if (ret)
		ftrace_free_filter(&tavrik_yield_ops);
	return ret;
}

int plat_register_rvh_do_sched_yield(plat_rvh_rq_fn fn, void *data)
{
	static const char *const names[] = {
		"do_sched_yield",
#if defined(CONFIG_X86_64)
		"__x64_sys_sched_yield",
#elif defined(CONFIG_ARM64)
		"__arm64_sys_sched_yield",
#endif
	};
	unsigned int i;
	int ret = -ENOENT;

	tavrik_shim_setup();
	if (tavrik_yield_fn)
		return -EBUSY;
	tavrik_yield_fn = fn;
	tavrik_yield_data = data;
	if (IS_ENABLED(CONFIG_DYNAMIC_FTRACE) && tavrik_yield_by_ftrace() == 0) {
		tavrik_yield_source = TAVRIK_YIELD_FTRACE;
		pr_info("tavrik: yield events from do_sched_yield (ftrace)\n");
		return 0;
	}
	for (i = 0; i < ARRAY_SIZE(names); i++) {
		memset(&tavrik_yield_kp, 0, sizeof(tavrik_yield_kp));
		tavrik_yield_kp.symbol_name = names[i];
		tavrik_yield_kp.pre_handler = tavrik_yield_pre;
		ret = register_kprobe(&tavrik_yield_kp);
		if (ret == 0) {
			tavrik_yield_source = TAVRIK_YIELD_KPROBE;
			pr_info("tavrik: yield events from %s (kprobe)\n", names[i]);
			return 0;
		}
	}
	tavrik_yield_fn = NULL;
	return ret;
}

/* Both wait for the callbacks in flight. */
static void tavrik_yield_remove(void)
{
	if (tavrik_yield_source == TAVRIK_YIELD_FTRACE) {
		unregister_ftrace_function(&tavrik_yield_ops);
		ftrace_free_filter(&tavrik_yield_ops);
	} else if (tavrik_yield_source == TAVRIK_YIELD_KPROBE) {
		unregister_kprobe(&tavrik_yield_kp);
	}
	tavrik_yield_source = TAVRIK_YIELD_NONE;
}

#endif /* !TAVRIK_GKI */

/* ---- the misc device ---------------------------------------------------- */

/* The module registers one device, whose operations these forward to. */
static const struct plat_file_operations *tavrik_plat_fops;

#ifndef TAVRIK_GKI
/*
 * Commands against the module's exit.  A plain unload finds no file of the
 * device open (each holds a reference on the module), so no command runs
 * then; a forced one (rmmod -f, where the kernel allows it) runs the exit
 * with files still open.  Every command runs in the read side of
 * tavrik_device_sem; the exit takes the write side once, which waits for
 * the commands in flight, and marks the device gone: every later command
 * answers -ENXIO (no such device any more) without entering the module.
 */
static DECLARE_RWSEM(tavrik_device_sem);
static bool tavrik_device_gone; /* under tavrik_device_sem */

static bool tavrik_command_begin(void)
{
	down_read(&tavrik_device_sem);
	if (!tavrik_device_gone)
		return true;
	up_read(&tavrik_device_sem);
	return false;
}

static void tavrik_command_end(void)
{
	up_read(&tavrik_device_sem);
}
#else
/* The GKI flavour is never unloaded. */
static bool tavrik_command_begin(void)
{
	return true;
}

static void tavrik_command_end(void)
{
}
#endif

static long tavrik_ioctl(struct file *f, unsigned int cmd, unsigned long arg)
{
	long ret;

	if (!tavrik_command_begin())
		return -ENXIO;
	ret = tavrik_plat_fops->unlocked_ioctl(f, cmd, arg);
	tavrik_command_end();
	return ret;
}

static int tavrik_open(struct inode *inode, struct file *f)
{
	return tavrik_plat_fops->open ? tavrik_plat_fops->open(inode, f) : 0;
}

static int tavrik_release(struct inode *inode, struct file *f)
{
	return tavrik_plat_fops->release ? tavrik_plat_fops->release(inode, f) : 0;
}

/* No compat_ioctl: 32-bit callers get -ENOTTY from the kernel. */
static const struct file_operations tavrik_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = tavrik_ioctl,
	.open = tavrik_open,
	.release = tavrik_release,
};

static struct miscdevice tavrik_misc;

static_assert(PLAT_CAP_SYS_NICE == CAP_SYS_NICE);

/* As drivers check an opener's rights: the file's credentials, not current's. */
bool plat_file_opener_capable(const struct file *file, int cap)
{
	return file_ns_capable(file, &init_user_ns, cap);
}

int plat_misc_register(struct plat_miscdevice *misc)
{
	int ret;

	tavrik_shim_setup();
	if (tavrik_plat_fops)
		return -EBUSY;
	if (!misc->fops || !misc->fops->unlocked_ioctl)
		return -EINVAL;
	tavrik_plat_fops = misc->fops;
	tavrik_misc.minor = misc->minor == PLAT_MISC_DYNAMIC_MINOR ? MISC_DYNAMIC_MINOR : misc->minor;
	tavrik_misc.name = misc->name;
	tavrik_misc.fops = &tavrik_fops;
	ret = misc_register(&tavrik_misc);
	if (ret) {
		tavrik_plat_fops = NULL;
		return ret;
	}
	misc->impl = &tavrik_misc;
	return 0;
}

#ifndef TAVRIK_GKI
/* ---- the module's exit (mainline) --------------------------------------- */

static void tavrik_device_remove(void)
{
	if (!tavrik_plat_fops)
		return;
	misc_deregister(&tavrik_misc);
	down_write(&tavrik_device_sem);
	tavrik_device_gone = true;
	up_write(&tavrik_device_sem);
}

/* unregister_kprobe() waits for the handlers in flight. */
static void tavrik_kprobes_remove(void)
{
	while (tavrik_nr_kprobes) {
		struct tavrik_kprobe *k = &tavrik_kprobes[--tavrik_nr_kprobes];

		unregister_kprobe(&k->kp);
		k->plat->addr = NULL;
		k->plat->impl = NULL;
	}
}

void tavrik_shim_stop(void)
{
	tavrik_device_remove();
	tavrik_tracepoint_unregister(&tp_waking);
	tavrik_tracepoint_unregister(&tp_fork);
	tavrik_yield_remove();
	tavrik_kprobes_remove();
	tavrik_walt_stop();
	tracepoint_synchronize_unregister();
}
#endif /* !TAVRIK_GKI */
