// SPDX-License-Identifier: GPL-2.0
/*
 * The debug lane's negative control (tavrik_negative.ko, never shipped):
 * the two faults the lane's kernel checkers must report, committed with the
 * platform's own locks, set up as tavrik sets up its own (shim/locks.c,
 * classes of the same names and order).  If the lane's log check passed a
 * run of this module, it could not be trusted to catch them in tavrik.
 *
 * Write one word to /sys/kernel/debug/tavrik_negative/run:
 *   order   g_rt_rwlock's fast read side then an entry lock (the module's
 *           order, as a recorded wake-up takes them), then an entry lock
 *           then g_rt_rwlock's write side: lockdep reports a circular
 *           locking dependency (and turns itself off, so this goes first).
 *           It can only do so if the fast read side, which takes no shared
 *           lock word, is announced to it;
 *   sleep   a mutex taken under a raw spinlock with interrupts off: the
 *           atomic-sleep check reports "sleeping function called from
 *           invalid context".
 * Neither deadlocks: one thread takes the locks, one order at a time.
 */
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/preempt.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "../shim/shim.h"

static const struct plat_lock_class rt_class = { "g_rt_rwlock", 20 };
static const struct plat_lock_class entry_class = { "render_rt entry lock", 30 };
static const struct plat_lock_class mutex_class = { "pipeline_lock", 2 };

/* A reader per CPU on a cache line of its own, as the module keeps them. */
struct negative_cpu {
	struct plat_percpu_reader reader;
} __aligned(64);

static struct negative_cpu rt_cpus[PLAT_NR_CPUS];
static struct plat_percpu_rwlock rt_lock =
	PLAT_PERCPU_RWLOCK_INIT(&rt_class, &rt_cpus[0].reader, sizeof(struct negative_cpu), NULL);
static struct plat_raw_spinlock entry_lock;
static struct plat_mutex pipeline_lock;

static void sleep_under_spinlock(void)
{
	unsigned long flags;

	plat_raw_spin_lock_irqsave(&entry_lock, &flags);
	plat_mutex_lock(&pipeline_lock);
	plat_mutex_unlock(&pipeline_lock);
	plat_raw_spin_unlock_irqrestore(&entry_lock, flags);
}

static void inverted_order(void)
{
	struct plat_percpu_reader *mine;
	unsigned long flags, inner;

	/* The fast read side's context: no preemption. */
	preempt_disable();
	mine = &rt_cpus[plat_this_cpu()].reader;
	if (plat_percpu_read_trylock(&rt_lock, mine)) {
		plat_raw_spin_lock_irqsave(&entry_lock, &flags);
		plat_raw_spin_unlock_irqrestore(&entry_lock, flags);
		plat_percpu_read_unlock_local(&rt_lock, mine);
	} else {
		pr_err("tavrik_negative: the fast read side was refused with no writer\n");
	}
	preempt_enable();

	plat_raw_spin_lock_irqsave(&entry_lock, &flags);
	plat_percpu_write_lock_irqsave(&rt_lock, &inner);
	plat_percpu_write_unlock_irqrestore(&rt_lock, inner);
	plat_raw_spin_unlock_irqrestore(&entry_lock, flags);
}

static ssize_t negative_run(struct file *f, const char __user *ubuf, size_t len, loff_t *off)
{
	char buf[16];

	if (len >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, len))
		return -EFAULT;
	buf[len] = '\0';
	strim(buf);
	if (!strcmp(buf, "sleep"))
		sleep_under_spinlock();
	else if (!strcmp(buf, "order"))
		inverted_order();
	else
		return -EINVAL;
	pr_info("tavrik_negative: %s done\n", buf);
	return len;
}

static const struct file_operations negative_fops = {
	.owner = THIS_MODULE,
	.write = negative_run,
};

static struct dentry *negative_dir;

static int __init negative_init(void)
{
	plat_percpu_rwlock_init(&rt_lock, &rt_class);
	plat_raw_spin_lock_init(&entry_lock, &entry_class);
	plat_mutex_init(&pipeline_lock, &mutex_class);
	negative_dir = debugfs_create_dir("tavrik_negative", NULL);
	debugfs_create_file("run", 0200, negative_dir, NULL, &negative_fops);
	return 0;
}

static void __exit negative_exit(void)
{
	debugfs_remove_recursive(negative_dir);
}

module_init(negative_init);
module_exit(negative_exit);
MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("tavrik negative control: faults the debug kernel's checkers must report");
