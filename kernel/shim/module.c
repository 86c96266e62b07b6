// SPDX-License-Identifier: GPL-2.0
/*
 * The module's metadata and exports, which the kernel reads from its own
 * sections (the freestanding objects' PLAT_MODULE_INFO and
 * PLAT_EXPORT_SYMBOL_GPL are empty in a kernel build), and, for a mainline
 * kernel, its exit.  Start-up is the core's own init_module.
 */
#include <linux/module.h>
#include <linux/sched.h>

#include "shim.h"
#include "control/gpu.h"

/* Defined by the module's frame timing; the module declares it nowhere else in C. */
void update_game_dequeue_time(s32 pid, u64 ts, s32 state);

MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("tavrik: scheduling assistance for a game-tuning daemon");
#ifdef TAVRIK_GKI
/*
 * Built with the Android kernel it ships in.  Elsewhere the module is what
 * it is, out of tree, and the kernel taints itself as such on loading.
 */
MODULE_INFO(intree, "Y");
MODULE_SOFTDEP("pre: sched-walt");
#endif

EXPORT_SYMBOL_GPL(get_gpu_load);
EXPORT_SYMBOL_GPL(update_game_dequeue_time);

#ifdef TAVRIK_GKI
/*
 * The GKI flavour has no exit function, so the kernel refuses to unload it
 * and it stays for good: its three scheduler events are restricted vendor
 * hooks, which cannot be unregistered, and the code they call must never
 * go away.
 */
#else
/*
 * A forced unload (rmmod -f, on a kernel built with
 * CONFIG_MODULE_FORCE_UNLOAD) runs the exit while files of the module are
 * still open: the device's, whose commands answer -ENXIO by then, or its
 * debugfs files'.  Each holds a reference on the module, which its last
 * close gives back, and the module's code and memory must outlast that
 * close: the exit waits for the count to drop.  The kernel's module_put()
 * is the last to touch the module, with preemption disabled, which the
 * grace period of the module's free waits for.  After a plain unload the
 * count has gone already.
 */
static void tavrik_wait_for_open_files(void)
{
	bool told = false;
	int n;

	while ((n = module_refcount(THIS_MODULE)) > 0) {
		if (!told)
			pr_info("tavrik: forced unload: waiting for %d open files to be closed\n", n);
		told = true;
		/* Not an uninterruptible sleep: the wait may be long. */
		schedule_timeout_idle(HZ / 50);
	}
}

/*
 * Everything the module registered comes off and nothing of it still runs
 * (tavrik_shim_stop); then the core puts back what the commands did to
 * threads that outlive the module and drops its task references
 * (exit_module); the shim's last deferred log line is printed; the module's
 * memory, static all of it, goes with the module.
 */
static void __exit tavrik_exit(void)
{
	tavrik_shim_stop();
	exit_module();
	tavrik_printk_deferred_sync();
	tavrik_wait_for_open_files();
}
module_exit(tavrik_exit);
#endif
