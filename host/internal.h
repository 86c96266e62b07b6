// SPDX-License-Identifier: GPL-2.0
//
// The host kernel's own structures, shared by its source files and never
// seen by the module (which knows task_struct and the other kernel objects
// only as opaque types).
#ifndef TAVRIK_HOST_INTERNAL_H
#define TAVRIK_HOST_INTERNAL_H

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "host/host.h"

namespace host::detail {

// --- fatal errors ----------------------------------------------------------

// Prints "host: BUG: <message>" to stderr and aborts.
[[noreturn]] void bug(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// --- execution context -----------------------------------------------------

struct HeldLock {
	const void *lock;
	const plat_lock_class *cls;
	bool sleeping; // a mutex: holding it is not atomic context
	// The fast read side of a per-CPU rwlock, which an interrupt may
	// enter again as a nested reader.
	bool percpu_read;
	int irq_level; // Context::irq_level when it was taken
};

constexpr int kMaxHeldLocks = 16;

// One per host thread.  Plain data: only its own thread touches it.
struct Context {
	task_struct *task = nullptr; // null: the initial task
	int cpu = 0;
	bool irqs_off = false;
	int irq_saves = 0;     // nesting depth of irqsave
	int preempt_off = 0;   // kprobe handlers run with preemption disabled
	int irq_level = 0;     // interrupts the thread plays (host::Interrupt), nested
	int rcu_depth = 0;
	int hook_depth = 0; // in a call of the kernel into a hook (HookCall)
	int tasklist_depth = 0;
	int nheld = 0;
	int atomic_locks = 0;  // held spinning locks
	HeldLock held[kMaxHeldLocks];
	int reader_slot = -1;  // RCU reader slot, claimed on first use
	int cpu_slot = -1;     // per-CPU record this thread uses (plat_this_cpu), claimed on first use
	int percpu_writes = 0; // per-CPU rwlocks held for writing
	// Inside a hook the scheduler calls with its own locks held (the
	// woken task's pi_lock): printk would reach the consoles, which may
	// wake a task and need that lock again.
	int sched_locks = 0;
};

Context &ctx();
// Aborts with the "sleeping function" message when the calling thread is in
// atomic context; `what` names the sleeping call.
void might_sleep(const char *what);

// Interrupt state, as plat_*_irqsave use it.
unsigned long local_irq_save();
void local_irq_restore(unsigned long flags);

// Lock-class bookkeeping for the module's locks.  percpu_read: the fast
// read side of a per-CPU rwlock, which an interrupt may take again.
void lock_acquire(const void *lock, const plat_lock_class *cls, bool sleeping, bool percpu_read = false);
void lock_release(const void *lock);

// --- RCU ------------------------------------------------------------------

void synchronize_rcu();
// The kernel's calls into the hooks and the probe, as sections that a
// grace period of their own waits for (see HookCall).
void hook_call_begin();
void hook_call_end();
void synchronize_hook_calls();
// Frees the tasks queued by their last put, after a grace period.  Does
// nothing when the caller is in atomic context or nothing is queued.
void reclaim_if_possible();
void queue_task_free(task_struct *t);
// Drops one reference on t after a grace period (the lists' reference of an
// exited task).
void queue_delayed_put(task_struct *t);

// --- spinning reader-writer word, shared by the module's rwlocks and the
// host's task-list lock -----------------------------------------------------
void rw_read_lock(uint32_t *word);
void rw_read_unlock(uint32_t *word);
void rw_write_lock(uint32_t *word);
void rw_write_unlock(uint32_t *word);

extern uint32_t g_tasklist_word;

// --- user memory ------------------------------------------------------------

// One simulated address space (per process).
struct Mm {
	std::mutex lock;
	std::map<unsigned long, std::unique_ptr<uint8_t[]>> pages; // page address -> 4 KiB
	// Pages the process may read but not write (user_protect): a user copy
	// to them faults.  The test's own user_write() still writes them.
	std::set<unsigned long> read_only;
	unsigned long next_free = 0;
};

// --- tasks -----------------------------------------------------------------

struct Signal {
	std::atomic<int> refs{1}; // task_structs pointing here
	Mm mm;
	pid_t tgid = 0;
};

} // namespace host::detail

struct pid_namespace_impl;

struct cgroup_subsys_state {
	int id;
	std::string name;
};

namespace host {
struct cgroup {
	cgroup_subsys_state css;
	bool removed = false;
};
struct pid_namespace {
	int level; // 0: the initial namespace
	std::map<pid_t, task_struct *> tasks; // vpid -> task (guarded by the pid lock)
};
struct OpenFile;
} // namespace host

// The uclamp request word: value:11, bucket_id:5, active:1, user_defined:1.
namespace host::detail {
constexpr uint32_t kUclampValueMask = 0x7ffu;
constexpr uint32_t kUclampBucketShift = 11;
constexpr uint32_t kUclampBucketMask = 0x1fu << kUclampBucketShift;
constexpr uint32_t kUclampActive = 1u << 16;
constexpr uint32_t kUclampUserDefined = 1u << 17;
uint32_t uclamp_make(unsigned int value, unsigned int bucket, bool active, bool user_defined);
unsigned int uclamp_bucket_id(unsigned int value);
} // namespace host::detail

struct task_struct {
	// --- identity: fixed at creation
	pid_t pid = 0;
	task_struct *group_leader = nullptr;
	host::detail::Signal *signal = nullptr;
	bool is_init = false;

	// --- lists (RCU): next pointers are read by walkers without locks;
	// prev pointers and linking are changed only under the task-list write
	// lock.  Unlinking keeps the removed node's next pointer.
	std::atomic<task_struct *> thread_next{nullptr};
	task_struct *thread_prev = nullptr;
	std::atomic<task_struct *> tasks_next{nullptr};
	task_struct *tasks_prev = nullptr;
	bool on_thread_list = false; // world lock
	bool on_task_list = false;   // world lock
	bool exited = false;         // exit_finish ran (world lock)
	bool world_ref = false;      // the world still holds its reference (world lock)
	int live_threads = 0;        // leader only: threads (itself included) not yet finished
	int walt_current = 0;        // CPUs it is current on, for walt_switch (walt lock)

	// --- lifetime
	std::atomic<int> usage{1};
	task_struct *free_next = nullptr; // deferred-free queue link
	task_struct *put_next = nullptr;  // delayed-put queue link

	// --- fields read by the module
	char comm[PLAT_TASK_COMM_LEN] = {};
	std::atomic<unsigned int> flags{0};
	std::atomic<int> policy{PLAT_SCHED_NORMAL};
	std::atomic<unsigned int> rt_priority{0};
	std::atomic<uint32_t> uclamp[2];
	std::atomic<uint64_t> sum_exec_runtime{0};
	std::atomic<uint64_t> run_delay{0};
	std::atomic<unsigned long> pcount{0};
	std::atomic<uint64_t> iowait_sum{0};
	std::atomic<unsigned long> util_avg{0};
	std::atomic<uint64_t> util_last_update{0};
	std::atomic<cgroup_subsys_state *> css{nullptr};

	// --- credentials and namespace
	std::atomic<unsigned int> uid{0};
	std::atomic<unsigned int> gid{0};
	// Effective capabilities (bit n: capability n); root's full set.
	std::atomic<uint64_t> caps{~uint64_t{0}};
	host::pid_namespace *ns = nullptr; // pid lock
	pid_t vpid = 0;                     // pid lock

	// The vendor data area (sched-walt's record at its start) followed by
	// the OEM words, as one array so that the OEM words sit right after it.
	alignas(64) uint64_t vendor[PLAT_VENDOR_DATA_WORDS + PLAT_OEM_DATA_WORDS] = {};

	task_struct();
	~task_struct();
};

namespace host::detail {
// Hook table, filled by registration.
struct Hooks {
	std::atomic<plat_rvh_task_fn> try_to_wake_up{nullptr};
	void *try_to_wake_up_data = nullptr;
	std::atomic<plat_rvh_task_fn> wake_up_new_task{nullptr};
	void *wake_up_new_task_data = nullptr;
	std::atomic<plat_rvh_rq_fn> do_sched_yield{nullptr};
	void *do_sched_yield_data = nullptr;
	std::atomic<plat_kprobe *> exit_probe{nullptr};
	// The module's exit has begun: no hook may run any more.
	std::atomic<bool> module_exited{false};
};
extern Hooks g_hooks;

// A call of the kernel into a hook or the probe is a section, from before
// it reads the hook's pointer (sequentially consistent, as the sections'
// epochs are) until the hook has returned: an unload takes the hooks away
// and then waits for the sections in flight (synchronize_hook_calls), as
// the kernel's tracepoint_synchronize_unregister() waits for the probes.
// It is no RCU read-side section: a hook takes its own, as in the kernel.
// Nothing in it may wait for a grace period.
struct HookCall {
	HookCall() { hook_call_begin(); }
	~HookCall() { hook_call_end(); }
	HookCall(const HookCall &) = delete;
	HookCall &operator=(const HookCall &) = delete;
};

// Copies a task's comm, truncated and NUL-terminated.
void copy_comm(char (&dst)[PLAT_TASK_COMM_LEN], const char *src);
// exit_finish's part of the switch model: t is no longer current anywhere.
void walt_task_finished(task_struct *t);
Mm *current_mm();
} // namespace host::detail

#endif // TAVRIK_HOST_INTERNAL_H
