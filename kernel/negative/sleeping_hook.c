// SPDX-License-Identifier: GPL-2.0
/*
 * The GKI lane's negative control (tavrik_sleeping_hook.ko, never
 * shipped): a probe on the restricted try_to_wake_up hook that does what
 * no probe there may do, take a mutex, which may sleep, under the woken
 * task's pi_lock with interrupts off.  The lane boots it in place of tavrik
 * (a restricted hook takes one probe) and wants the atomic-sleep check's
 * report in that boot's log; if the lane's log check passed such a run, it
 * could not be trusted to catch the fault in tavrik's hooks.
 *
 * Writing anything to /sys/kernel/debug/tavrik_sleeping_hook/arm makes the
 * next wake-up take the mutex, once: uncontended, so the probe never
 * actually sleeps, but the kernel's check reports the attempt all the same.
 */
#include <linux/atomic.h>
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <trace/hooks/sched.h>

static DEFINE_MUTEX(sleeping_hook_mutex);
static atomic_t sleeping_hook_armed = ATOMIC_INIT(0);

static void sleeping_hook_probe(void *unused, struct task_struct *p)
{
	if (atomic_read(&sleeping_hook_armed) && atomic_xchg(&sleeping_hook_armed, 0)) {
		mutex_lock(&sleeping_hook_mutex);
		mutex_unlock(&sleeping_hook_mutex);
	}
}

static ssize_t sleeping_hook_arm(struct file *f, const char __user *ubuf, size_t len, loff_t *off)
{
	atomic_set(&sleeping_hook_armed, 1);
	return len;
}

static const struct file_operations sleeping_hook_fops = {
	.owner = THIS_MODULE,
	.write = sleeping_hook_arm,
};

static int __init sleeping_hook_init(void)
{
	int ret = register_trace_android_rvh_try_to_wake_up(sleeping_hook_probe, NULL);

	if (ret) {
		pr_err("tavrik_sleeping_hook: android_rvh_try_to_wake_up registration failed, returned %d\n", ret);
		return ret;
	}
	debugfs_create_file("arm", 0200, debugfs_create_dir("tavrik_sleeping_hook", NULL), NULL,
			    &sleeping_hook_fops);
	return 0;
}
module_init(sleeping_hook_init);
MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("tavrik negative control: a try_to_wake_up hook probe that may sleep");
