// SPDX-License-Identifier: GPL-2.0
/*
 * A test module that imports tavrik's two exports and calls them when told
 * to, so that user-space tests reach them through a real cross-module call.
 *
 * Write one request per line to /sys/kernel/debug/tavrik_test/call:
 *   gpu <delta_a> <delta_b> <raw_level>   calls get_gpu_load()
 *   dqb <pid> <timestamp> <state>         calls update_game_dequeue_time()
 */
#include <linux/debugfs.h>
#include <linux/fs.h>
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/uaccess.h>

void get_gpu_load(s64 delta_a, s64 delta_b, s32 raw_level);
void update_game_dequeue_time(pid_t pid, u64 timestamp, s32 state);

static struct dentry *tavrik_test_dir;

static ssize_t tavrik_test_call(struct file *f, const char __user *ubuf, size_t len, loff_t *off)
{
	char buf[96];
	long long a, b;
	unsigned long long ts;
	int level, pid, state;

	if (len >= sizeof(buf))
		return -EINVAL;
	if (copy_from_user(buf, ubuf, len))
		return -EFAULT;
	buf[len] = '\0';
	if (sscanf(buf, "gpu %lld %lld %d", &a, &b, &level) == 3)
		get_gpu_load(a, b, level);
	else if (sscanf(buf, "dqb %d %llu %d", &pid, &ts, &state) == 3)
		update_game_dequeue_time(pid, ts, state);
	else
		return -EINVAL;
	return len;
}

static const struct file_operations tavrik_test_fops = {
	.owner = THIS_MODULE,
	.write = tavrik_test_call,
};

static int __init tavrik_test_init(void)
{
	tavrik_test_dir = debugfs_create_dir("tavrik_test", NULL);
	debugfs_create_file("call", 0200, tavrik_test_dir, NULL, &tavrik_test_fops);
	return 0;
}

static void __exit tavrik_test_exit(void)
{
	debugfs_remove_recursive(tavrik_test_dir);
}

module_init(tavrik_test_init);
module_exit(tavrik_test_exit);
MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("tavrik test: calls the module's exports on request");
