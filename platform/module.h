/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Module facilities: the vendor hooks, kprobes, misc devices, exported
 * symbols and module metadata.
 *
 * The module provides init_module(), which the loader calls once, in
 * process context, and exit_module().  What init_module() registers here
 * stays registered for as long as the module is loaded.  A platform that
 * unloads the module first takes every registration back (the hooks, the
 * probe, the device) and waits until no call into the module is left in
 * flight; then it calls exit_module() once, in process context, and never
 * enters the module again.  A platform whose hooks cannot be taken back
 * (restricted vendor hooks) keeps the module loaded for good and never
 * calls exit_module().
 */
#ifndef TAVRIK_PLATFORM_MODULE_H
#define TAVRIK_PLATFORM_MODULE_H

#include "platform/types.h"

/* --- restricted vendor hooks -------------------------------------------- */
typedef void (*plat_rvh_task_fn)(void *data, struct task_struct *p);
typedef void (*plat_rvh_rq_fn)(void *data, struct rq *rq);

/* --- kprobes ------------------------------------------------------------ */
struct plat_kprobe;
typedef int (*plat_kprobe_pre_handler_t)(struct plat_kprobe *, struct pt_regs *);
typedef void (*plat_kprobe_post_handler_t)(struct plat_kprobe *, struct pt_regs *, unsigned long flags);

struct plat_kprobe {
	const char *symbol_name;
	unsigned int offset;
	plat_kprobe_pre_handler_t pre_handler;
	plat_kprobe_post_handler_t post_handler;
	/* Set by registration: where the probe was placed. */
	void *addr;
	/* The implementation's own state. */
	void *impl;
};

/* --- misc devices ------------------------------------------------------- */
struct plat_file_operations {
	struct plat_module *owner;
	long (*unlocked_ioctl)(struct file *, unsigned int cmd, unsigned long arg);
	int (*open)(struct inode *, struct file *);
	int (*release)(struct inode *, struct file *);
};

#define PLAT_MISC_DYNAMIC_MINOR 255

/* The kernel's capability numbers that the module checks. */
#define PLAT_CAP_SYS_NICE 23

struct plat_miscdevice {
	int minor;
	const char *name;
	const struct plat_file_operations *fops;
	void *impl;
};

/* --- exported symbols and metadata -------------------------------------- */
struct plat_kernel_symbol {
	const char *name;
	void *addr;
	bool gpl_only;
};

PLAT_BEGIN_DECLS

/* The module's start-up, provided by the module. */
int init_module(void);
/*
 * The module's exit, provided by the module (see above): it undoes what the
 * module did to tasks that outlive it and gives back what it holds.
 */
void exit_module(void);

/* The module object (THIS_MODULE). */
extern struct plat_module plat_this_module;

/*
 * Registration of the three restricted vendor hooks; 0 or a negative errno.
 * Each hook runs with preemption disabled and never may sleep.  The
 * try-to-wake-up hook runs under the woken task's pi_lock, so with
 * interrupts disabled, except for a task woken by itself (p the current
 * task), for which the kernel takes no lock and leaves interrupts as they
 * were; the new-task hook runs under the new task's pi_lock; the yield hook
 * under the run queue's lock.
 */
int plat_register_rvh_try_to_wake_up(plat_rvh_task_fn fn, void *data);
int plat_register_rvh_wake_up_new_task(plat_rvh_task_fn fn, void *data);
int plat_register_rvh_do_sched_yield(plat_rvh_rq_fn fn, void *data);

int plat_register_kprobe(struct plat_kprobe *kp);
int plat_misc_register(struct plat_miscdevice *misc);

/*
 * Whether the credentials that `file` was opened with hold capability cap
 * in the initial user namespace (the kernel's file_ns_capable() on
 * file->f_cred): the opener's rights, whoever issues the call, so an open
 * file passed to another process keeps them and one opened without them
 * never gains them.  Process context.
 */
bool plat_file_opener_capable(const struct file *file, int cap);

PLAT_END_DECLS

/*
 * EXPORT_SYMBOL_GPL(): an entry in the module's symbol table section,
 * which the platform's loader reads (the kernel build uses the kernel's own
 * macro instead).
 */
#if defined(TAVRIK_KERNEL)
#define PLAT_EXPORT_SYMBOL_GPL(sym)
#define PLAT_MODULE_INFO(tag, info)
#else
#define PLAT_CONCAT_(a, b) a##b
#define PLAT_CONCAT(a, b) PLAT_CONCAT_(a, b)
#define PLAT_EXPORT_SYMBOL_GPL(sym)                                              \
	extern "C" const struct plat_kernel_symbol __plat_ksym_##sym                \
		__attribute__((section("plat_ksymtab"), aligned(8)));              \
	extern "C" __attribute__((used))                                          \
	const struct plat_kernel_symbol __plat_ksym_##sym = {                      \
		#sym, (void *)&sym, true }
/* MODULE_INFO(tag, info): "tag=info" in the module's info section. */
#define PLAT_MODULE_INFO(tag, info)                                             \
	static const char PLAT_CONCAT(__plat_modinfo_, __LINE__)[]                \
		__attribute__((section("plat_modinfo"), used, aligned(1))) = #tag "=" info
#endif

#endif /* TAVRIK_PLATFORM_MODULE_H */
