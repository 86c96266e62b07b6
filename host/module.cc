// SPDX-License-Identifier: GPL-2.0
//
// The host's module loader: registration of the vendor hooks, the kprobe and
// the misc device, the module's exported symbols and info strings, and the
// device node through which the daemon's ioctls reach the module.
#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/internal.h"

using namespace host::detail;

// THIS_MODULE: the loader's record of the module.
struct plat_module {
	const char *name;
};
struct plat_module plat_this_module = {"tavrik"};

// The module's start-up and exit; weak so that binaries without the module
// still link (load_module() then refuses), and so that a module without an
// exit function is one that cannot be unloaded.
extern "C" int init_module(void) __attribute__((weak));
extern "C" void exit_module(void) __attribute__((weak));

// The module's symbol table and info sections, bounded by the linker.
extern "C" const struct plat_kernel_symbol __start_plat_ksymtab[] __attribute__((weak));
extern "C" const struct plat_kernel_symbol __stop_plat_ksymtab[] __attribute__((weak));
extern "C" const char __start_plat_modinfo[] __attribute__((weak));
extern "C" const char __stop_plat_modinfo[] __attribute__((weak));

// Host objects behind the module's opaque file and inode pointers.
struct inode {
	unsigned int uid;
	unsigned int gid;
	unsigned int mode;
};
// The opener's credentials as open() found them (the kernel's f_cred).
struct file {
	uint64_t opener_caps;
};

namespace host {
struct OpenFile {
	struct file f;
	struct inode *node;
	const plat_file_operations *fops;
};
} // namespace host

namespace host::detail {
Hooks g_hooks;
}

namespace {

struct LoaderState {
	std::mutex lock;
	bool loaded = false;
	bool unloaded = false;
	int fail_err[5] = {};
	plat_miscdevice *misc = nullptr;
	// Files of the device not yet closed: each holds a reference on the
	// module, which refuses its unloading.
	int open_files = 0;
	struct inode node = {0, 0, 0600};
};
LoaderState &loader()
{
	static LoaderState &s = *new LoaderState;
	return s;
}

// Consumes a pending injected failure for r.
int take_failure(host::Reg r)
{
	LoaderState &s = loader();
	std::lock_guard<std::mutex> l(s.lock);
	int err = s.fail_err[(int)r];
	s.fail_err[(int)r] = 0;
	return err;
}

// Where kprobes land: the host's stand-in for the kernel's do_exit.
__attribute__((noinline)) void host_do_exit() { __asm__ volatile(""); }

bool modinfo_present() { return __start_plat_modinfo && __stop_plat_modinfo; }

// The module's calls from process context (a command, the exit) come back
// with nothing held and interrupts on.
void bug_if_atomic_after(const char *what)
{
	const Context &c = ctx();
	if (c.nheld || c.irqs_off || c.rcu_depth || c.tasklist_depth)
		bug("%s returned in atomic context (locks held %d, irqs off %d, rcu depth %d, tasklist %d)", what, c.nheld,
		    c.irqs_off ? 1 : 0, c.rcu_depth, c.tasklist_depth);
}

} // namespace

extern "C" int plat_register_rvh_try_to_wake_up(plat_rvh_task_fn fn, void *data)
{
	if (int err = take_failure(host::Reg::TryToWakeUp))
		return err;
	if (g_hooks.try_to_wake_up.load())
		return -EBUSY; // a restricted hook has a single owner
	g_hooks.try_to_wake_up_data = data;
	g_hooks.try_to_wake_up.store(fn, std::memory_order_release);
	return 0;
}

extern "C" int plat_register_rvh_wake_up_new_task(plat_rvh_task_fn fn, void *data)
{
	if (int err = take_failure(host::Reg::WakeUpNewTask))
		return err;
	if (g_hooks.wake_up_new_task.load())
		return -EBUSY;
	g_hooks.wake_up_new_task_data = data;
	g_hooks.wake_up_new_task.store(fn, std::memory_order_release);
	return 0;
}

extern "C" int plat_register_rvh_do_sched_yield(plat_rvh_rq_fn fn, void *data)
{
	if (int err = take_failure(host::Reg::DoSchedYield))
		return err;
	if (g_hooks.do_sched_yield.load())
		return -EBUSY;
	g_hooks.do_sched_yield_data = data;
	g_hooks.do_sched_yield.store(fn, std::memory_order_release);
	return 0;
}

extern "C" int plat_register_kprobe(struct plat_kprobe *kp)
{
	if (!kp)
		return -EINVAL;
	if (int err = take_failure(host::Reg::Kprobe))
		return err;
	// Only the exit path can be probed here.
	if (!kp->symbol_name || std::strcmp(kp->symbol_name, "do_exit") != 0)
		return -ENOENT;
	if (kp->offset != 0)
		return -EINVAL;
	if (g_hooks.exit_probe.load())
		return -EBUSY;
	kp->addr = reinterpret_cast<void *>(&host_do_exit);
	g_hooks.exit_probe.store(kp, std::memory_order_release);
	return 0;
}

extern "C" int plat_misc_register(struct plat_miscdevice *misc)
{
	if (!misc || !misc->name || !misc->fops)
		return -EINVAL;
	if (int err = take_failure(host::Reg::Misc))
		return err;
	LoaderState &s = loader();
	std::lock_guard<std::mutex> l(s.lock);
	if (s.misc)
		return -EBUSY;
	if (misc->minor == PLAT_MISC_DYNAMIC_MINOR)
		misc->minor = 63; // the first dynamic minor handed out
	s.misc = misc;
	return 0;
}

namespace host {

void fail_registration(Reg r, int err)
{
	LoaderState &s = loader();
	std::lock_guard<std::mutex> l(s.lock);
	s.fail_err[(int)r] = err;
}

int load_module()
{
	LoaderState &s = loader();
	{
		std::lock_guard<std::mutex> l(s.lock);
		if (s.loaded)
			bug("load_module: the module is already loaded");
		// A kernel loads a fresh copy; here the module's static state
		// is the one its last run left.
		if (s.unloaded)
			bug("load_module: the module was unloaded and cannot be loaded again in this process");
		if (!init_module)
			bug("load_module: this binary has no module (init_module is missing)");
		s.loaded = true;
	}
	// Process context, as the initial task.
	Current as(init_task(), 0);
	if (in_atomic())
		bug("load_module called in atomic context");
	int ret = init_module();
	detail::reclaim_if_possible();
	return ret;
}

bool module_loaded()
{
	LoaderState &s = loader();
	std::lock_guard<std::mutex> l(s.lock);
	return s.loaded;
}

// Takes every registration back: nothing of the module is called once this
// returns.
static void unregister_everything()
{
	g_hooks.try_to_wake_up.store(nullptr);
	g_hooks.wake_up_new_task.store(nullptr);
	g_hooks.do_sched_yield.store(nullptr);
	g_hooks.exit_probe.store(nullptr);
	// A call that found its hook before the stores above is inside its
	// section (HookCall): wait for it.
	detail::synchronize_hook_calls();
	g_hooks.module_exited.store(true);
}

int unload_module()
{
	// Process context, as rmmod.
	Current as(init_task(), 0);
	if (in_atomic())
		bug("unload_module called in atomic context");
	LoaderState &s = loader();
	{
		std::lock_guard<std::mutex> l(s.lock);
		if (!s.loaded)
			return -ENOENT;
		if (!exit_module)
			return -EBUSY; // as the kernel refuses a module without an exit function
		if (s.open_files)
			return -EAGAIN; // the module's reference, held by its open files
		// From here an open finds no device.
		s.misc = nullptr;
		s.loaded = false;
		s.unloaded = true;
	}
	unregister_everything();
	exit_module();
	bug_if_atomic_after("exit_module");
	detail::reclaim_if_possible();
	return 0;
}

void *lookup_symbol(const char *name, bool gpl)
{
	if (!name || !__start_plat_ksymtab || !__stop_plat_ksymtab)
		return nullptr;
	for (const plat_kernel_symbol *s = __start_plat_ksymtab; s < __stop_plat_ksymtab; s++) {
		if (!s->name || std::strcmp(s->name, name) != 0)
			continue;
		if (s->gpl_only && !gpl)
			return nullptr;
		return s->addr;
	}
	return nullptr;
}

std::vector<std::string> module_info()
{
	std::vector<std::string> out;
	if (!modinfo_present())
		return out;
	const char *p = __start_plat_modinfo;
	while (p < __stop_plat_modinfo) {
		if (*p == '\0') { // alignment padding between entries
			p++;
			continue;
		}
		size_t n = strnlen(p, (size_t)(__stop_plat_modinfo - p));
		out.emplace_back(p, n);
		p += n;
	}
	return out;
}

bool hook_registered(Reg r)
{
	switch (r) {
	case Reg::TryToWakeUp:
		return g_hooks.try_to_wake_up.load() != nullptr;
	case Reg::WakeUpNewTask:
		return g_hooks.wake_up_new_task.load() != nullptr;
	case Reg::DoSchedYield:
		return g_hooks.do_sched_yield.load() != nullptr;
	case Reg::Kprobe:
		return g_hooks.exit_probe.load() != nullptr;
	case Reg::Misc: {
		LoaderState &s = loader();
		std::lock_guard<std::mutex> l(s.lock);
		return s.misc != nullptr;
	}
	}
	return false;
}

void *kprobe_address()
{
	plat_kprobe *kp = g_hooks.exit_probe.load();
	return kp ? kp->addr : nullptr;
}

// --- the control device -------------------------------------------------------------

void set_device_node(unsigned int uid, unsigned int gid, unsigned int mode)
{
	LoaderState &s = loader();
	std::lock_guard<std::mutex> l(s.lock);
	s.node = inode{uid, gid, mode & 07777};
}

static void drop_file_reference()
{
	LoaderState &s = loader();
	std::lock_guard<std::mutex> l(s.lock);
	s.open_files--;
}

// The node's permission bits for read and write by the opener (uid 0 passes
// any mode, as CAP_DAC_OVERRIDE does).
static bool may_open_rw(const inode &node, unsigned int uid, unsigned int gid)
{
	if (uid == 0)
		return true;
	unsigned int bits;
	if (uid == node.uid)
		bits = (node.mode >> 6) & 7;
	else if (gid == node.gid)
		bits = (node.mode >> 3) & 7;
	else
		bits = node.mode & 7;
	return (bits & 6) == 6;
}

int open_device(const char *name, OpenFile **out)
{
	*out = nullptr;
	might_sleep("open");
	if (!name)
		return -ENOENT;
	if (std::strncmp(name, "/dev/", 5) == 0)
		name += 5;
	LoaderState &s = loader();
	task_struct *t = current_task();
	plat_miscdevice *misc;
	inode *node;
	{
		// The file takes its reference on the module where it finds the
		// device, so that an unload sees either the device gone or the file.
		std::lock_guard<std::mutex> l(s.lock);
		misc = s.misc;
		node = &s.node;
		if (!misc || std::strcmp(name, misc->name) != 0)
			return -ENOENT;
		if (!may_open_rw(*node, t->uid.load(), t->gid.load()))
			return -EACCES;
		s.open_files++;
	}
	auto *f = new OpenFile{{t->caps.load()}, node, misc->fops};
	if (f->fops->open) {
		int ret = f->fops->open(f->node, &f->f);
		detail::reclaim_if_possible();
		if (ret) {
			delete f;
			drop_file_reference();
			return ret;
		}
	}
	*out = f;
	return 0;
}

long ioctl(OpenFile *f, unsigned int cmd, unsigned long arg)
{
	if (!f)
		bug("ioctl on a null file");
	might_sleep("ioctl");
	if (!f->fops->unlocked_ioctl)
		return -ENOTTY;
	long ret = f->fops->unlocked_ioctl(&f->f, cmd, arg);
	char what[32];
	std::snprintf(what, sizeof(what), "ioctl %#x", cmd);
	bug_if_atomic_after(what);
	detail::reclaim_if_possible();
	return ret;
}

} // namespace host

extern "C" bool plat_file_opener_capable(const struct file *file, int cap)
{
	if (!file)
		bug("plat_file_opener_capable on a null file");
	return cap >= 0 && cap <= 63 && (file->opener_caps >> cap & 1);
}

namespace host {

long compat_ioctl(OpenFile *f, unsigned int, unsigned long)
{
	if (!f)
		bug("compat_ioctl on a null file");
	return -ENOTTY;
}

void close(OpenFile *f)
{
	if (!f)
		return;
	if (f->fops->release)
		f->fops->release(f->node, &f->f);
	delete f;
	drop_file_reference();
	detail::reclaim_if_possible();
}

} // namespace host
