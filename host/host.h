// SPDX-License-Identifier: GPL-2.0
//
// The host kernel: a user-space model of the kernel services and of
// sched-walt that platform/ declares, for tests, tools and benchmarks.
//
// Everything here is driven by a test (or the replay tool) playing the rest
// of the system: it builds a world of processes, threads, cgroups and CPUs,
// plays scheduler events into the module's hooks, and issues the daemon's
// ioctls through the registered device.
//
// Execution context.  Every host thread has a context: the current task, the
// CPU it runs on, whether interrupts are disabled, the spinlocks held and the
// RCU read-side nesting.  A sleeping call (user copy, mutex, GFP_KERNEL
// allocation, sched_setattr_nocheck, synchronize) made in atomic context,
// and a lock taken against the declared lock order, abort the process with a
// message that starts with "host: BUG:".
//
// Lifetimes.  Tasks are reference counted.  A task is freed only after its
// last reference is dropped AND a grace period has passed; the memory is
// really released, so a use after free is caught by AddressSanitizer.
//
// Thread safety: every function may be called from any host thread.  World
// building (create_*, set_*) is meant for set-up, but is safe concurrently
// with events.
#ifndef TAVRIK_HOST_HOST_H
#define TAVRIK_HOST_HOST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace host {

// ---------------------------------------------------------------------------
// Tasks and processes

// The initial task (pid 0, "swapper/0"); it exists from the start and is the
// head of the process list.
task_struct *init_task();

struct pid_namespace;

// Creates a process whose leader has kernel-wide id `pid` (0: the next free
// id) and name `comm`, appended to the process list.  No hook runs.  The
// world holds the task's list reference until it exits.
task_struct *create_process(pid_t pid, const char *comm);
// Creates a thread of `in_process_of`'s process, appended to its thread list.
task_struct *create_thread(task_struct *in_process_of, pid_t tid, const char *comm);
// The next id that create_* would use for 0.
pid_t next_free_pid();

// pid namespaces.  Every task has its kernel-wide id in the initial
// namespace; it may also carry an id in one child namespace.  Lookups by id
// (find_task_by_vpid) use the current task's namespace.  A task created in a
// child namespace (a thread of a process there, or a process spawned by a
// task there) gets the next id of that namespace too.
pid_namespace *initial_pid_ns();
pid_namespace *create_pid_ns();
void set_task_pid_ns(task_struct *t, pid_namespace *ns, pid_t vpid);

// Task state set by the test.
void set_comm(task_struct *t, const char *comm);
void set_policy(task_struct *t, int policy, unsigned int rt_priority);
void set_uclamp_req(task_struct *t, int clamp_id, unsigned int value, bool user_defined);
struct UclampReq {
	unsigned int value;
	bool user_defined;
	bool active;
	unsigned int bucket_id;
};
UclampReq uclamp_req(const task_struct *t, int clamp_id);
// The raw word of a uclamp request (value:11, bucket_id:5, active:1,
// user_defined:1), and a scheduler-side update of its non-user_defined bits
// (what the kernel does under the run-queue lock).
uint32_t uclamp_req_word(const task_struct *t, int clamp_id);
void scheduler_update_uclamp_bits(task_struct *t, int clamp_id, unsigned int value, bool active, unsigned int bucket_id);

struct SchedCounters {
	uint64_t sum_exec_runtime = 0;
	uint64_t run_delay = 0;
	unsigned long pcount = 0;
	uint64_t iowait_sum = 0;
};
void set_sched_counters(task_struct *t, const SchedCounters &c);
// Adds I/O wait time; it is only accounted while scheduler statistics are on.
void add_iowait(task_struct *t, uint64_t ns);
void set_schedstats_enabled(bool on);
void set_util_avg(task_struct *t, unsigned long util_avg, uint64_t last_update_time);
void set_flags(task_struct *t, unsigned int flags);
// Credentials, checked when the device node is opened.  As a change of uid
// does in the kernel, uid 0 gets every capability and any other uid none.
void set_creds(task_struct *t, unsigned int uid, unsigned int gid);
// One effective capability (PLAT_CAP_*) given or taken away; a new task has
// its creator's.  An open file keeps the capabilities its opener had.
void set_capability(task_struct *t, int cap, bool held);
bool has_capability(const task_struct *t, int cap);

// The task with this kernel-wide id, or null (no reference taken; valid until
// it exits).
task_struct *task_by_pid(pid_t pid);
// Number of task_structs not yet freed (for leak checks).
size_t live_task_count();

// ---------------------------------------------------------------------------
// cpu cgroups

struct cgroup;
// A new cpu cgroup named `name`, with a css id never used before.
cgroup *cgroup_create(const char *name);
// Tasks start in the root group (a new task inherits its creator's group).
// Removes the group; its tasks move to the root group.
void cgroup_remove(cgroup *cg);
// The root cpu cgroup (name "/"; css id 1).
cgroup *cgroup_root();
void cgroup_attach(task_struct *t, cgroup *cg);
// Detach the task from every cpu css (plat_task_cpu_css() returns null).
void cgroup_detach(task_struct *t);
int cgroup_css_id(const cgroup *cg);

// ---------------------------------------------------------------------------
// Execution context

// Runs the calling host thread as `t` on `cpu` for the scope: plat_current()
// is t, uids are t's, user memory is t's process's.  Nestable.
class Current {
public:
	explicit Current(task_struct *t, int cpu = 0);
	~Current();
	Current(const Current &) = delete;
	Current &operator=(const Current &) = delete;

private:
	task_struct *prev_task_;
	int prev_cpu_;
};

// Runs the scope with preemption disabled (interrupts stay as they are), as
// the kernel runs a hook whose caller left interrupts on.
class PreemptOff {
public:
	PreemptOff();
	~PreemptOff();
	PreemptOff(const PreemptOff &) = delete;
	PreemptOff &operator=(const PreemptOff &) = delete;
};

// Runs the scope as an interrupt handler that interrupted the calling
// thread, which must have interrupts enabled: interrupts are off inside,
// and a fast read section of a per-CPU rwlock that the interrupted code is
// in may be entered again (as a nested reader).  The handler must release
// every lock it takes.
class Interrupt {
public:
	Interrupt();
	~Interrupt();
	Interrupt(const Interrupt &) = delete;
	Interrupt &operator=(const Interrupt &) = delete;

private:
	int nheld_;
};

// The calling host thread's context.
task_struct *current_task();
int current_cpu();
bool irqs_disabled();
bool in_atomic(); // irqs off, spinlock held, or in an RCU read-side section
int rcu_read_depth();

// ---------------------------------------------------------------------------
// Events: the kernel running into the module's hooks

// try_to_wake_up(woken) issued by `waker` on `cpu`: the try-to-wake-up hook
// runs with current = waker and interrupts off (under woken's pi_lock), or,
// for a task woken by itself, with preemption off and interrupts as the
// caller had them.
void wake_up(task_struct *waker, task_struct *woken, int cpu = 0);
// clone(CLONE_THREAD) by `creator`: a new thread of creator's process (its
// vendor and OEM data copied from the creator, as fork copies the task) is
// created, then woken for the first time: the new-task hook runs with
// current = creator.  tid 0 picks the next free id.
task_struct *spawn_thread(task_struct *creator, pid_t tid, const char *comm);
// fork() by `creator`: the same, but a new process.
task_struct *spawn_process(task_struct *creator, pid_t pid, const char *comm);
// The new-task hook alone, for a task created with create_*.
void wake_up_new_task(task_struct *creator, task_struct *child);
// sched_yield() by t: the yield hook runs as t with interrupts off.
void yield(task_struct *t, int cpu = 0);
// do_exit(t) as a whole: exit_probe() then exit_finish().
void exit_task(task_struct *t);
// The first half of do_exit: the kprobe post-handler runs as t; t is not
// yet flagged PF_EXITING.
void exit_probe(task_struct *t);
// The rest of do_exit: PF_EXITING is set, the task leaves its thread and
// process lists and its id is free again; the world's reference is dropped
// after a grace period (so a reader that found the task under RCU may still
// take a reference), and the task is freed after another one, once every
// other reference is gone.  A group leader with live threads stays listed,
// flagged exiting, until its last thread has finished.
void exit_finish(task_struct *t);

// Waits for a grace period and frees every task whose last reference has
// gone.  Must not be called inside an RCU read-side section.
void rcu_barrier();

// While non-zero, plat_oops_in_progress() says an oops is being printed.
void set_oops_in_progress(int v);

// ---------------------------------------------------------------------------
// sched-walt model

walt_task_struct *walt(task_struct *t);
// The load sums (busy time, ns) as the module reads them: what was set or
// added here, plus what the switches below have counted up to the clock.
void walt_set_task_sum(task_struct *t, uint64_t ns);
void walt_add_task_sum(task_struct *t, uint64_t ns);
void walt_set_cpu_sum(int cpu, uint64_t ns);
void walt_add_cpu_sum(int cpu, uint64_t ns);
// The scheduler's switch on `cpu` to `next`, at the clock, as sched-walt
// (and the kernel shim's stand-in, kernel/shim/walt.c) counts from it: from
// a CPU's first switch on, the task current there runs, so its sum grows
// with the clock, and so does the CPU's unless that task is the idle task
// (init_task()).  `next` null is a task the world does not hold (one that
// has finished, say): the CPU is busy, and no task's sum grows.  A task
// current on a CPU when it finishes (exit_finish) stops there, and the CPU
// stays busy.  Reads include the run in progress, so no sum is ever stale.
void walt_switch(int cpu, task_struct *next);
// Every CPU as before its first switch, its sum 0 (for a new replay in the
// same world).
void walt_reset_switches();
void set_cpus_for_pipeline(uint64_t mask);
void set_num_sched_clusters(int n);
void set_cpu_online(int cpu, bool online);
void set_cpu_halted(int cpu, bool halted);
// Default 8.  CPUs below it start online and not halted.
void set_nr_cpu_ids(unsigned int n);

// ---------------------------------------------------------------------------
// sched_setattr_nocheck

// The kernel's validation: util_min above 1024 is -EINVAL; a util_min above
// the task's effective maximum request is -EINVAL; policy -1 keeps the
// policy; KEEP_PARAMS keeps the parameters.  A successful call updates the
// task's requests (a clamp set to a value is marked user-defined, as the
// kernel marks it; -1 resets it to the default).  Every call is recorded.
struct SetattrCall {
	pid_t pid;
	plat_sched_attr attr;
	int result;
};
std::vector<SetattrCall> setattr_calls();
void clear_setattr_calls();
// The next call(s) fail with err without looking at the attributes.
void fail_next_setattr(int err, int times = 1);

// ---------------------------------------------------------------------------
// Clock and log

// The monotonic clock (plat_ktime_get_ns), ns.  Starts at 1 s.  Never
// moves by itself.
uint64_t clock_now();
void clock_set(uint64_t ns); // never backwards: aborts if ns < now
void clock_advance(uint64_t ns);
// jiffies at HZ 250, derived from the clock.
unsigned long jiffies();
constexpr unsigned int HZ = 250;

struct LogLine {
	int level;
	std::string text; // as printed, including its final "\n"
};
std::vector<LogLine> log_lines();
void log_clear();
// Number of lines equal to text (at any level when level < 0).
size_t log_count(const std::string &text, int level = -1);
// Lines are also written to stderr when TAVRIK_HOST_LOG=1.

// ---------------------------------------------------------------------------
// Memory

// The next n atomic (GFP_ATOMIC) allocations fail.
void fail_atomic_allocs(int n);
size_t live_allocations();

// ---------------------------------------------------------------------------
// Module loading

enum class Reg { TryToWakeUp, WakeUpNewTask, DoSchedYield, Kprobe, Misc };
// The next registration of this kind fails with err.
void fail_registration(Reg r, int err);
// Loads the module: runs init_module() once, in process context, as the
// initial task.  Returns its result.  Loading twice aborts, and so does
// loading again after an unload (a kernel would load a fresh copy; here the
// module's static state is what its exit left).
int load_module();
bool module_loaded();
// delete_module() without force: -ENOENT when the module is not loaded,
// -EBUSY when it has no exit function, -EAGAIN while a file of its device
// is open (each holds a reference on the module).  Otherwise it takes the
// hooks, the probe and the device away, waits until no hook is still
// running (a grace period), runs exit_module() in process context as the
// initial task, and returns 0.
int unload_module();
// Looks an exported symbol up as another module would (gpl: that module's
// licence is GPL-compatible).  Null when absent or GPL-only for a non-GPL
// module.
void *lookup_symbol(const char *name, bool gpl = true);
// "tag=value" entries of the module's info section.
std::vector<std::string> module_info();
// The registered hooks and probe (null when absent).
bool hook_registered(Reg r);
void *kprobe_address();

// ---------------------------------------------------------------------------
// The control device

struct OpenFile;
// Owner, group and mode of the device node (default root, root, 0600).
void set_device_node(unsigned int uid, unsigned int gid, unsigned int mode);
// open("/dev/<name>") as the current task: -ENOENT when no such device,
// -EACCES when the node's mode refuses the opener.
int open_device(const char *name, OpenFile **out);
// ioctl(2) as the current task, 64-bit caller.
long ioctl(OpenFile *f, unsigned int cmd, unsigned long arg);
// ioctl(2) from a 32-bit caller: -ENOTTY (the device has no compat_ioctl).
long compat_ioctl(OpenFile *f, unsigned int cmd, unsigned long arg);
void close(OpenFile *f);

// ---------------------------------------------------------------------------
// User memory: one simulated address space per process, in 4 KiB pages.
// User copies copy up to the first unmapped byte and report the rest as not
// copied; no address value ever reaches host memory.

constexpr unsigned long PAGE_SIZE = 4096;
// Maps len bytes (rounded up to pages) at a free address of t's process and
// returns it; the pages read as zero.  A free page is left after every
// mapping.
unsigned long user_map(task_struct *t, size_t len);
void user_unmap(task_struct *t, unsigned long addr, size_t len);
// Makes the pages holding [addr, addr+len) read-only for the process (or
// writable again): copy_to_user stops at the first byte of a read-only page
// and reports the rest as not copied; copy_from_user still reads them.
void user_protect(task_struct *t, unsigned long addr, size_t len, bool writable);
// Direct access by the test (false when any byte is unmapped).
bool user_write(task_struct *t, unsigned long addr, const void *src, size_t n);
bool user_read(task_struct *t, unsigned long addr, void *dst, size_t n);

} // namespace host

#endif // TAVRIK_HOST_HOST_H
