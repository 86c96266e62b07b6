// SPDX-License-Identifier: GPL-2.0
//
// Start-up, which connects the module to the kernel, and the exit.
//
// Restricted vendor hooks cannot be removed, which decides what start-up
// may do when something fails (see init_module), and keeps the module
// loaded for good where its hooks are such.  A platform whose hooks can be
// removed may unload the module: it takes back everything registered here
// before it calls exit_module() (platform/module.h).
#include "control/startup.h"

#include "control/dispatch.h"
#include "control/gpu.h"
#include "control/pipeline.h"
#include "control/yield.h"
#include "tracking/commands.h"
#include "tracking/heavy.h"
#include "tracking/hooks.h"

PLAT_MODULE_INFO(license, "GPL v2");
PLAT_MODULE_INFO(depends, "sched-walt");
PLAT_MODULE_INFO(intree, "Y");
PLAT_MODULE_INFO(description, "tavrik: scheduling assistance for a game-tuning daemon");
PLAT_MODULE_INFO(name, "tavrik");

// The probed symbol, in a writable buffer of its own as registration wants it.
static constinit char symbol[64] = "do_exit";

// The exit probe: at the entry of do_exit, post-handler only (set by
// kprobe_init).  Lives as long as the module.
static constinit struct plat_kprobe kp = {
	symbol,
	0,
	nullptr,
	nullptr,
	nullptr,
	nullptr,
};

// android_rvh_try_to_wake_up is in wakeup_hook.cc.

void android_rvh_wake_up_new_task(void *, struct task_struct *p)
{
	add_render_rthread(p);
	add_waker_to_render_rthread(p);
}

void android_rvh_do_sched_yield(void *, struct rq *)
{
	account_task_yield(plat_current());
}

PLAT_NOKPROBE void handler_post(struct plat_kprobe *, struct pt_regs *, unsigned long)
{
	remove_render_rthread(plat_current());
}

void kprobe_init(void)
{
	kp.post_handler = handler_post;
	const int ret = plat_register_kprobe(&kp);
	if (ret < 0)
		pr_err("perf_ctrl: register_kprobe failed, returned %d\n", ret);
	else
		pr_info("perf_ctrl: Planted kprobe at %p\n", kp.addr);
}

// Every module-wide lock, each in the class its definition names.  The
// table entries' locks are set up with their entries.
static void init_locks(void)
{
	plat_mutex_init(&g_pipeline_lock, g_pipeline_lock.cls);
	plat_mutex_init(&g_boost_lock, g_boost_lock.cls);
	plat_mutex_init(&g_hrthread_lock, g_hrthread_lock.cls);
	plat_percpu_rwlock_init(&g_rt_rwlock, g_rt_rwlock.rw.cls);
	gpu_init_lock();
}

int init_module(void)
{
	// Before anything can take a lock: the hooks may run as soon as they
	// are registered.
	init_locks();

	// The hooks go live first; their bodies cope with tracking that was
	// never started.  A hook that cannot be registered leaves only its own
	// event source missing, so the results are not examined.
	(void)plat_register_rvh_try_to_wake_up(android_rvh_try_to_wake_up, nullptr);
	(void)plat_register_rvh_wake_up_new_task(android_rvh_wake_up_new_task, nullptr);
	(void)plat_register_rvh_do_sched_yield(android_rvh_do_sched_yield, nullptr);

	kprobe_init();

	// A device that cannot be registered must not fail the load: the hooks
	// above cannot be removed, and a failed load would let the kernel
	// discard the code they call.  The module therefore stays loaded
	// without a device; yield accounting and the exports keep working, the
	// daemon's open fails and it sees that no device exists.
	const int ret = plat_misc_register(&perf_ctrl_device);
	if (ret < 0)
		pr_err("perf_ctrl: misc_register failed, returned %d\n", ret);
	return 0;
}

// Nothing enters the module any more: no hook, probe, command or export
// call.  What outlives the module is put back: the threads it boosted lose
// their clamp and its mark, the threads it placed their CPU, and the
// table's task references go.  The rest is the module's own memory, which
// goes with it.
void exit_module(void)
{
	unboost_pipeline_tasks();
	release_pipeline_cpus();
	end_render_rthread();
}
