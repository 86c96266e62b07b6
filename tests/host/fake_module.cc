// SPDX-License-Identifier: GPL-2.0
// A tiny module for the loader's own tests: it registers what the real
// module registers, exports two symbols and carries info strings.
#include "fake_module.h"

FakeModuleState g_fake;

namespace {

void fake_wake(void *, task_struct *) { g_fake.wakes++; }
void fake_new(void *, task_struct *) {}
void fake_yield(void *, struct rq *) {}
void fake_exit(plat_kprobe *, pt_regs *, unsigned long) {}
plat_kprobe g_kp = {"do_exit", 0, nullptr, fake_exit, nullptr, nullptr};

int fake_open(inode *, file *) { return 0; }
int fake_release(inode *, file *) { return 0; }

// Command nr answers with nr; the record {in, out} gets out = in + 1.
long fake_ioctl(file *, unsigned int cmd, unsigned long arg)
{
	FakeRecord r;
	if (plat_copy_from_user(&r, arg, sizeof(r)))
		return -EFAULT;
	r.out = r.in + 1;
	if (plat_copy_to_user(arg, &r, sizeof(r)))
		return -EFAULT;
	return (long)(cmd & 0xff);
}

const plat_file_operations g_fops = {&plat_this_module, fake_ioctl, fake_open, fake_release};
plat_miscdevice g_dev = {PLAT_MISC_DYNAMIC_MINOR, "qv_perf_ctrl", &g_fops, nullptr};

} // namespace

extern "C" int fake_export(int x) { return x + 1; }
extern "C" int fake_plain_export(int x) { return x + 2; }
PLAT_EXPORT_SYMBOL_GPL(fake_export);

// An export that is not GPL-only, written out as the non-GPL macro would.
extern "C" const struct plat_kernel_symbol __plat_ksym_fake_plain_export
	__attribute__((section("plat_ksymtab"), aligned(8)));
extern "C" __attribute__((used)) const struct plat_kernel_symbol __plat_ksym_fake_plain_export = {
	"fake_plain_export", (void *)&fake_plain_export, false};

PLAT_MODULE_INFO(license, "GPL v2");
PLAT_MODULE_INFO(depends, "sched-walt");
PLAT_MODULE_INFO(intree, "Y");

extern "C" int init_module(void)
{
	g_fake.inits++;
	g_fake.init_current = plat_current();
	g_fake.init_atomic = host::in_atomic();
	plat_register_rvh_try_to_wake_up(fake_wake, nullptr);
	plat_register_rvh_wake_up_new_task(fake_new, nullptr);
	plat_register_rvh_do_sched_yield(fake_yield, nullptr);
	plat_register_kprobe(&g_kp);
	return plat_misc_register(&g_dev);
}
