// SPDX-License-Identifier: GPL-2.0
//
// Tasks, processes, pid namespaces and cpu cgroups of the host kernel, and
// the platform accessors the module reads them through.
//
// Lists.  The process list (leaders, after the initial task) and each
// process's thread ring are RCU lists: next pointers are atomics read by
// walkers without locks, links change only under the task-list write lock,
// an unlinked node keeps its next pointer, and nodes are freed only after a
// grace period (see context.cc).
//
// World lock.  g_world_lock serialises world changes (creation, exit, pid
// maps).  Lookups by id take the separate g_pid_lock for reading, so that a
// lookup made under the task-list read lock never waits for a world change
// that waits for that lock.  No host lock is held while a module hook runs.
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "host/internal.h"

using namespace host::detail;

namespace {

std::atomic<size_t> g_live_tasks{0};

// Guards world changes: creation, exit, the leaders' thread counts.
std::mutex g_world_lock;
// Guards the pid maps (and task->ns, task->vpid).
std::shared_mutex g_pid_lock;
// Kernel-wide id -> live task.  Never destroyed: tasks stay reachable (and
// usable by threads still running) until the process ends.
std::unordered_map<pid_t, task_struct *> &g_pids = *new std::unordered_map<pid_t, task_struct *>;
pid_t g_next_pid = 1;                             // world lock

host::pid_namespace g_init_ns{0, {}};

// Groups are never freed: the module may hold a css pointer it found under
// RCU, and a removed group's id is never given out again.
struct CgroupGlobals {
	CgroupGlobals() : root(new host::cgroup{{1, "/"}, false}) { all.push_back(root); }
	std::mutex lock;
	std::vector<host::cgroup *> all;
	int next_id = 2;
	host::cgroup *root;
};
CgroupGlobals &cgroups()
{
	static CgroupGlobals &g = *new CgroupGlobals;
	return g;
}

// The initial task: never freed, never exits.
task_struct &init_task_obj()
{
	static task_struct *t = [] {
		auto *p = new task_struct();
		p->is_init = true;
		p->pid = 0;
		p->group_leader = p;
		p->signal = new Signal();
		p->signal->tgid = 0;
		p->thread_next.store(p);
		p->thread_prev = p;
		p->tasks_next.store(p);
		p->tasks_prev = p;
		p->on_thread_list = true;
		p->on_task_list = true;
		p->live_threads = 1;
		p->ns = &g_init_ns;
		// Every task starts in the root cpu group, as the kernel's do.
		p->css.store(&cgroups().root->css);
		copy_comm(p->comm, "swapper/0");
		// The kernel's own task is not a counted object here.
		g_live_tasks--;
		return p;
	}();
	return *t;
}

struct TasklistWrite {
	TasklistWrite() { rw_write_lock(&g_tasklist_word); }
	~TasklistWrite() { rw_write_unlock(&g_tasklist_word); }
};

struct SchedGlobals {
	std::atomic<bool> schedstats{true};
	std::mutex setattr_lock;
	std::vector<host::SetattrCall> calls;
	int fail_err = 0;
	int fail_times = 0;
};
SchedGlobals &sched_globals()
{
	static SchedGlobals &g = *new SchedGlobals;
	return g;
}

void check_task(const task_struct *t, const char *what)
{
	if (!t)
		bug("%s: null task", what);
}

void check_clamp_id(int clamp_id)
{
	if (clamp_id != PLAT_UCLAMP_MIN && clamp_id != PLAT_UCLAMP_MAX)
		bug("bad uclamp id %d", clamp_id);
}

pid_t alloc_pid_locked(pid_t want)
{
	if (want < 0)
		bug("negative task id %d", want);
	if (want == 0) {
		while (g_pids.count(g_next_pid) || g_next_pid <= 0)
			g_next_pid = g_next_pid <= 0 ? 1 : g_next_pid + 1;
		want = g_next_pid++;
	} else if (g_pids.count(want)) {
		bug("task id %d is still in use by a live task", want);
	}
	return want;
}

// A new task with the creator's vendor and OEM data (fork copies the task);
// sched-walt then resets its own per-task state.
task_struct *new_task_locked(pid_t pid, const char *comm, const task_struct *creator)
{
	auto *t = new task_struct();
	t->pid = pid;
	copy_comm(t->comm, comm);
	// Word by word with single loads: sched-walt, the module and the
	// creator's own hooks may be updating the creator's words meanwhile.
	for (size_t i = 0; i < sizeof(t->vendor) / sizeof(t->vendor[0]); i++)
		t->vendor[i] = __atomic_load_n(&creator->vendor[i], __ATOMIC_RELAXED);
	auto *w = reinterpret_cast<walt_task_struct *>(t->vendor);
	w->ravg_sum = 0;
	w->pipeline_cpu = -1;
	t->policy.store(creator->policy.load());
	t->rt_priority.store(creator->rt_priority.load());
	t->uclamp[0].store(creator->uclamp[0].load());
	t->uclamp[1].store(creator->uclamp[1].load());
	t->uid.store(creator->uid.load());
	t->gid.store(creator->gid.load());
	t->caps.store(creator->caps.load());
	t->css.store(creator->css.load());
	t->world_ref = true;
	return t;
}

// Makes t findable by its id; in a child namespace (that of `parent`: the
// creator of a new process, the process of a new thread) it also gets the
// next id there, as a fork inside a container does.
void publish_pid(task_struct *t, const task_struct *parent)
{
	std::unique_lock<std::shared_mutex> pl(g_pid_lock);
	g_pids[t->pid] = t;
	host::pid_namespace *ns = parent->ns ? parent->ns : &g_init_ns;
	t->ns = ns;
	if (ns == &g_init_ns) {
		t->vpid = t->pid;
		return;
	}
	pid_t vpid = ns->tasks.empty() ? 1 : ns->tasks.rbegin()->first + 1;
	ns->tasks[vpid] = t;
	t->vpid = vpid;
}

void unpublish_pid(task_struct *t)
{
	std::unique_lock<std::shared_mutex> pl(g_pid_lock);
	auto it = g_pids.find(t->pid);
	if (it != g_pids.end() && it->second == t)
		g_pids.erase(it);
	if (t->ns && t->ns != &g_init_ns) {
		auto vit = t->ns->tasks.find(t->vpid);
		if (vit != t->ns->tasks.end() && vit->second == t)
			t->ns->tasks.erase(vit);
	}
}

// Appends a leader to the process list (before the initial task).
void link_process(task_struct *t)
{
	task_struct &head = init_task_obj();
	TasklistWrite wl;
	task_struct *last = head.tasks_prev;
	t->tasks_next.store(&head);
	t->tasks_prev = last;
	last->tasks_next.store(t);
	head.tasks_prev = t;
	t->on_task_list = true;
}

void unlink_process(task_struct *t)
{
	TasklistWrite wl;
	task_struct *prev = t->tasks_prev;
	task_struct *next = t->tasks_next.load();
	prev->tasks_next.store(next);
	next->tasks_prev = prev;
	t->on_task_list = false;
}

// Appends t to the thread ring of leader (before the leader).
void link_thread(task_struct *leader, task_struct *t)
{
	TasklistWrite wl;
	task_struct *last = leader->thread_prev;
	t->thread_next.store(leader);
	t->thread_prev = last;
	last->thread_next.store(t);
	leader->thread_prev = t;
	t->on_thread_list = true;
}

void unlink_thread(task_struct *t)
{
	TasklistWrite wl;
	task_struct *prev = t->thread_prev;
	task_struct *next = t->thread_next.load();
	prev->thread_next.store(next);
	next->thread_prev = prev;
	t->on_thread_list = false;
}

task_struct *create_process_locked(pid_t pid, const char *comm, const task_struct *creator)
{
	pid = alloc_pid_locked(pid);
	task_struct *t = new_task_locked(pid, comm, creator);
	t->group_leader = t;
	t->signal = new Signal();
	t->signal->tgid = pid;
	t->live_threads = 1;
	t->thread_next.store(t);
	t->thread_prev = t;
	t->on_thread_list = true;
	publish_pid(t, creator);
	link_process(t);
	return t;
}

task_struct *create_thread_locked(task_struct *in_process_of, pid_t tid, const char *comm,
				  const task_struct *creator)
{
	task_struct *leader = in_process_of->group_leader;
	if (leader->is_init)
		bug("create_thread: the initial task's process takes no threads");
	if (leader->exited && leader->live_threads == 0)
		bug("create_thread: process %d has exited", leader->pid);
	tid = alloc_pid_locked(tid);
	task_struct *t = new_task_locked(tid, comm, creator);
	t->group_leader = leader;
	t->signal = leader->signal;
	t->signal->refs++;
	leader->live_threads++;
	publish_pid(t, leader);
	link_thread(leader, t);
	return t;
}

} // namespace

// --- task_struct ---------------------------------------------------------------------

task_struct::task_struct()
{
	uclamp[PLAT_UCLAMP_MIN].store(uclamp_make(0, uclamp_bucket_id(0), false, false));
	uclamp[PLAT_UCLAMP_MAX].store(uclamp_make(PLAT_SCHED_CAPACITY_SCALE,
						  uclamp_bucket_id(PLAT_SCHED_CAPACITY_SCALE), false, false));
	g_live_tasks++;
}

task_struct::~task_struct()
{
	if (signal && --signal->refs == 0)
		delete signal;
	g_live_tasks--;
}

namespace host::detail {

void copy_comm(char (&dst)[PLAT_TASK_COMM_LEN], const char *src)
{
	std::memset(dst, 0, sizeof(dst));
	if (src)
		std::strncpy(dst, src, sizeof(dst) - 1);
}

// UCLAMP_BUCKETS 5: buckets of DIV_ROUND_CLOSEST(1024, 5) = 205.
unsigned int uclamp_bucket_id(unsigned int value)
{
	unsigned int id = value / 205u;
	return id < 4u ? id : 4u;
}

uint32_t uclamp_make(unsigned int value, unsigned int bucket, bool active, bool user_defined)
{
	return (value & kUclampValueMask) | ((bucket << kUclampBucketShift) & kUclampBucketMask) |
	       (active ? kUclampActive : 0u) | (user_defined ? kUclampUserDefined : 0u);
}

Mm *current_mm()
{
	task_struct *t = host::current_task();
	if (t->is_init)
		return nullptr; // a kernel thread has no user memory
	return &t->signal->mm;
}

} // namespace host::detail

// --- host API: world building ---------------------------------------------------------

namespace host {

task_struct *init_task() { return &init_task_obj(); }

task_struct *create_process(pid_t pid, const char *comm)
{
	task_struct *t;
	{
		std::lock_guard<std::mutex> wl(g_world_lock);
		t = create_process_locked(pid, comm, &init_task_obj());
	}
	reclaim_if_possible();
	return t;
}

task_struct *create_thread(task_struct *in_process_of, pid_t tid, const char *comm)
{
	check_task(in_process_of, "create_thread");
	task_struct *t;
	{
		std::lock_guard<std::mutex> wl(g_world_lock);
		t = create_thread_locked(in_process_of, tid, comm, &init_task_obj());
	}
	reclaim_if_possible();
	return t;
}

pid_t next_free_pid()
{
	std::lock_guard<std::mutex> wl(g_world_lock);
	pid_t p = g_next_pid <= 0 ? 1 : g_next_pid;
	while (g_pids.count(p))
		p++;
	return p;
}

pid_namespace *initial_pid_ns() { return &g_init_ns; }

pid_namespace *create_pid_ns()
{
	static std::mutex lock;
	static std::vector<std::unique_ptr<pid_namespace>> all;
	std::lock_guard<std::mutex> g(lock);
	all.push_back(std::make_unique<pid_namespace>(pid_namespace{1, {}}));
	return all.back().get();
}

void set_task_pid_ns(task_struct *t, pid_namespace *ns, pid_t vpid)
{
	check_task(t, "set_task_pid_ns");
	std::unique_lock<std::shared_mutex> pl(g_pid_lock);
	if (t->ns && t->ns != &g_init_ns) {
		auto it = t->ns->tasks.find(t->vpid);
		if (it != t->ns->tasks.end() && it->second == t)
			t->ns->tasks.erase(it);
	}
	if (!ns || ns == &g_init_ns) {
		t->ns = &g_init_ns;
		t->vpid = t->pid;
		return;
	}
	auto it = ns->tasks.find(vpid);
	if (it != ns->tasks.end() && it->second != t)
		bug("set_task_pid_ns: id %d is already in use in that namespace", vpid);
	ns->tasks[vpid] = t;
	t->ns = ns;
	t->vpid = vpid;
}

void set_comm(task_struct *t, const char *comm)
{
	check_task(t, "set_comm");
	char tmp[PLAT_TASK_COMM_LEN];
	copy_comm(tmp, comm);
	// Byte stores: a concurrent reader sees a mixture, as with the kernel's
	// __set_task_comm, never a missing terminator.
	for (size_t i = 0; i < sizeof(tmp); i++)
		__atomic_store_n(&t->comm[i], tmp[i], __ATOMIC_RELAXED);
}

void set_policy(task_struct *t, int policy, unsigned int rt_priority)
{
	check_task(t, "set_policy");
	t->policy.store(policy, std::memory_order_relaxed);
	t->rt_priority.store(rt_priority, std::memory_order_relaxed);
}

void set_uclamp_req(task_struct *t, int clamp_id, unsigned int value, bool user_defined)
{
	check_task(t, "set_uclamp_req");
	check_clamp_id(clamp_id);
	uint32_t old = t->uclamp[clamp_id].load();
	while (!t->uclamp[clamp_id].compare_exchange_weak(
		old, uclamp_make(value, uclamp_bucket_id(value), old & kUclampActive, user_defined))) {
	}
}

UclampReq uclamp_req(const task_struct *t, int clamp_id)
{
	check_clamp_id(clamp_id);
	uint32_t w = t->uclamp[clamp_id].load();
	return UclampReq{w & kUclampValueMask, (w & kUclampUserDefined) != 0, (w & kUclampActive) != 0,
			 (w & kUclampBucketMask) >> kUclampBucketShift};
}

uint32_t uclamp_req_word(const task_struct *t, int clamp_id)
{
	check_clamp_id(clamp_id);
	return t->uclamp[clamp_id].load();
}

void scheduler_update_uclamp_bits(task_struct *t, int clamp_id, unsigned int value, bool active, unsigned int bucket_id)
{
	check_clamp_id(clamp_id);
	uint32_t bits = uclamp_make(value, bucket_id, active, false);
	uint32_t old = t->uclamp[clamp_id].load();
	while (!t->uclamp[clamp_id].compare_exchange_weak(old, bits | (old & kUclampUserDefined))) {
	}
}

void set_sched_counters(task_struct *t, const SchedCounters &c)
{
	check_task(t, "set_sched_counters");
	t->sum_exec_runtime.store(c.sum_exec_runtime, std::memory_order_relaxed);
	t->run_delay.store(c.run_delay, std::memory_order_relaxed);
	t->pcount.store(c.pcount, std::memory_order_relaxed);
	t->iowait_sum.store(c.iowait_sum, std::memory_order_relaxed);
}

void add_iowait(task_struct *t, uint64_t ns)
{
	check_task(t, "add_iowait");
	if (sched_globals().schedstats.load())
		t->iowait_sum.fetch_add(ns, std::memory_order_relaxed);
}

void set_schedstats_enabled(bool on) { sched_globals().schedstats.store(on); }

void set_util_avg(task_struct *t, unsigned long util_avg, uint64_t last_update_time)
{
	check_task(t, "set_util_avg");
	t->util_avg.store(util_avg, std::memory_order_relaxed);
	t->util_last_update.store(last_update_time, std::memory_order_relaxed);
}

void set_flags(task_struct *t, unsigned int flags)
{
	check_task(t, "set_flags");
	t->flags.store(flags);
}

void set_creds(task_struct *t, unsigned int uid, unsigned int gid)
{
	check_task(t, "set_creds");
	t->uid.store(uid);
	t->gid.store(gid);
	t->caps.store(uid == 0 ? ~uint64_t{0} : 0);
}

void set_capability(task_struct *t, int cap, bool held)
{
	check_task(t, "set_capability");
	if (cap < 0 || cap > 63)
		bug("set_capability: capability %d out of range", cap);
	const uint64_t bit = uint64_t{1} << cap;
	if (held)
		t->caps.fetch_or(bit);
	else
		t->caps.fetch_and(~bit);
}

bool has_capability(const task_struct *t, int cap)
{
	return cap >= 0 && cap <= 63 && (t->caps.load() >> cap & 1);
}

task_struct *task_by_pid(pid_t pid)
{
	if (pid == 0)
		return &init_task_obj();
	std::shared_lock<std::shared_mutex> pl(g_pid_lock);
	auto it = g_pids.find(pid);
	return it == g_pids.end() ? nullptr : it->second;
}

size_t live_task_count() { return g_live_tasks.load(); }

// --- cgroups -------------------------------------------------------------------------

cgroup *cgroup_create(const char *name)
{
	CgroupGlobals &g = cgroups();
	std::lock_guard<std::mutex> l(g.lock);
	auto *cg = new cgroup{{g.next_id++, name ? name : ""}, false};
	g.all.push_back(cg);
	return cg;
}

void cgroup_remove(cgroup *cg)
{
	CgroupGlobals &g = cgroups();
	if (cg == g.root)
		bug("cgroup_remove: the root group cannot be removed");
	{
		std::lock_guard<std::mutex> l(g.lock);
		if (cg->removed)
			bug("cgroup_remove: group %s removed twice", cg->css.name.c_str());
		cg->removed = true;
	}
	// Move its tasks to the root.
	std::lock_guard<std::mutex> wl(g_world_lock);
	std::shared_lock<std::shared_mutex> pl(g_pid_lock);
	for (auto &[pid, t] : g_pids)
		if (t->css.load() == &cg->css)
			t->css.store(&g.root->css);
}

cgroup *cgroup_root() { return cgroups().root; }

void cgroup_attach(task_struct *t, cgroup *cg)
{
	check_task(t, "cgroup_attach");
	if (cg->removed)
		bug("cgroup_attach: group %s was removed", cg->css.name.c_str());
	t->css.store(&cg->css);
}

void cgroup_detach(task_struct *t)
{
	check_task(t, "cgroup_detach");
	t->css.store(nullptr);
}

int cgroup_css_id(const cgroup *cg) { return cg->css.id; }

// A hook must return with the context it was given: every lock it took
// released, its RCU sections closed, interrupts as they were.  And none may
// start, or still run, once the module's exit has begun.
struct HookFrame {
	explicit HookFrame(const char *what)
		: what_(what), nheld_(ctx().nheld), rcu_(ctx().rcu_depth), tasklist_(ctx().tasklist_depth),
		  irq_saves_(ctx().irq_saves)
	{
		if (g_hooks.module_exited.load())
			bug("%s runs after the module's exit began", what);
	}
	~HookFrame()
	{
		const Context &c = ctx();
		if (c.nheld != nheld_ || c.rcu_depth != rcu_ || c.tasklist_depth != tasklist_ || c.irq_saves != irq_saves_)
			bug("%s returned with an unbalanced context: locks held %d (was %d), rcu depth %d (was %d), "
			    "tasklist %d (was %d), irq saves %d (was %d)",
			    what_, c.nheld, nheld_, c.rcu_depth, rcu_, c.tasklist_depth, tasklist_, c.irq_saves, irq_saves_);
		if (g_hooks.module_exited.load())
			bug("%s was still running when the module's exit began", what_);
	}
	const char *what_;
	int nheld_, rcu_, tasklist_, irq_saves_;
};

// The kernel calls the wake-up and new-task hooks with the task's pi_lock
// held (try_to_wake_up(), wake_up_new_task()), and the yield hook with the
// run-queue lock: only the deferred printk is safe there.
struct SchedLocksHeld {
	SchedLocksHeld() { ctx().sched_locks++; }
	~SchedLocksHeld() { ctx().sched_locks--; }
};

// --- events: exit ---------------------------------------------------------------------

void exit_probe(task_struct *t)
{
	check_task(t, "exit_probe");
	if (t->is_init)
		bug("exit_probe: the initial task never exits");
	{
		std::lock_guard<std::mutex> wl(g_world_lock);
		if (t->exited)
			bug("exit_probe: task %d has already exited", t->pid);
	}
	{
		HookCall call;
		plat_kprobe *kp = g_hooks.exit_probe.load();
		if (kp && kp->post_handler) {
			Current as(t, current_cpu());
			Context &c = ctx();
			c.preempt_off++;
			static struct pt_regs *regs = nullptr;
			HookFrame frame("the exit probe's post-handler");
			kp->post_handler(kp, regs, 0);
			c.preempt_off--;
		}
	}
	reclaim_if_possible();
}

void exit_finish(task_struct *t)
{
	check_task(t, "exit_finish");
	if (t->is_init)
		bug("exit_finish: the initial task never exits");
	walt_task_finished(t);
	std::vector<task_struct *> drop;
	{
		std::lock_guard<std::mutex> wl(g_world_lock);
		if (t->exited)
			bug("exit_finish: task %d has already exited", t->pid);
		t->flags.fetch_or(PLAT_PF_EXITING);
		t->exited = true;
		unpublish_pid(t);
		task_struct *leader = t->group_leader;
		leader->live_threads--;
		if (t != leader) {
			unlink_thread(t);
			drop.push_back(t);
		}
		// The leader is released only with its last thread: until then it
		// stays on both lists as a zombie, flagged exiting.
		if (leader->exited && leader->live_threads == 0) {
			unlink_thread(leader);
			unlink_process(leader);
			drop.push_back(leader);
		}
		for (task_struct *d : drop)
			d->world_ref = false;
	}
	// As the kernel's delayed_put_task_struct(): the lists' reference goes
	// only after a grace period, so that a reader which found the task by id
	// or on a list under RCU may still take a reference on it.
	for (task_struct *d : drop)
		queue_delayed_put(d);
	reclaim_if_possible();
}

void exit_task(task_struct *t)
{
	exit_probe(t);
	exit_finish(t);
}

// --- events: births, wake-ups, yields -------------------------------------------------

void wake_up_new_task(task_struct *creator, task_struct *child)
{
	check_task(creator, "wake_up_new_task");
	check_task(child, "wake_up_new_task");
	{
		HookCall call;
		plat_rvh_task_fn fn = g_hooks.wake_up_new_task.load();
		if (fn) {
			Current as(creator, current_cpu());
			unsigned long flags = local_irq_save();
			{
				HookFrame frame("the new-task hook");
				SchedLocksHeld pi_lock;
				fn(g_hooks.wake_up_new_task_data, child);
			}
			local_irq_restore(flags);
		}
	}
	reclaim_if_possible();
}

task_struct *spawn_thread(task_struct *creator, pid_t tid, const char *comm)
{
	check_task(creator, "spawn_thread");
	task_struct *t;
	{
		std::lock_guard<std::mutex> wl(g_world_lock);
		t = create_thread_locked(creator, tid, comm, creator);
	}
	wake_up_new_task(creator, t);
	return t;
}

task_struct *spawn_process(task_struct *creator, pid_t pid, const char *comm)
{
	check_task(creator, "spawn_process");
	task_struct *t;
	{
		std::lock_guard<std::mutex> wl(g_world_lock);
		t = create_process_locked(pid, comm, creator);
	}
	wake_up_new_task(creator, t);
	return t;
}

void wake_up(task_struct *waker, task_struct *woken, int cpu)
{
	check_task(waker, "wake_up");
	check_task(woken, "wake_up");
	HookCall call;
	plat_rvh_task_fn fn = g_hooks.try_to_wake_up.load();
	if (!fn)
		return;
	Current as(waker, cpu);
	if (woken == waker) {
		// try_to_wake_up()'s shortcut for the current task: no pi_lock,
		// preemption disabled, interrupts as the caller had them.
		Context &c = ctx();
		c.preempt_off++;
		{
			HookFrame frame("the wake-up hook");
			fn(g_hooks.try_to_wake_up_data, woken);
		}
		c.preempt_off--;
		return;
	}
	unsigned long flags = local_irq_save();
	{
		HookFrame frame("the wake-up hook");
		SchedLocksHeld pi_lock;
		fn(g_hooks.try_to_wake_up_data, woken);
	}
	local_irq_restore(flags);
}

void yield(task_struct *t, int cpu)
{
	check_task(t, "yield");
	HookCall call;
	plat_rvh_rq_fn fn = g_hooks.do_sched_yield.load();
	if (!fn)
		return;
	// The run queue is opaque to the module and never dereferenced.
	static int dummy_rq;
	Current as(t, cpu);
	unsigned long flags = local_irq_save();
	{
		HookFrame frame("the yield hook");
		SchedLocksHeld rq_lock;
		fn(g_hooks.do_sched_yield_data, reinterpret_cast<struct rq *>(&dummy_rq));
	}
	local_irq_restore(flags);
}

// --- sched_setattr_nocheck ----------------------------------------------------------

std::vector<SetattrCall> setattr_calls()
{
	SchedGlobals &g = sched_globals();
	std::lock_guard<std::mutex> l(g.setattr_lock);
	return g.calls;
}

void clear_setattr_calls()
{
	SchedGlobals &g = sched_globals();
	std::lock_guard<std::mutex> l(g.setattr_lock);
	g.calls.clear();
}

void fail_next_setattr(int err, int times)
{
	SchedGlobals &g = sched_globals();
	std::lock_guard<std::mutex> l(g.setattr_lock);
	g.fail_err = err;
	g.fail_times = times;
}

} // namespace host

// --- platform: task accessors ---------------------------------------------------------

extern "C" pid_t plat_task_pid(const struct task_struct *t) { return t->pid; }
extern "C" pid_t plat_task_tgid(const struct task_struct *t) { return t->group_leader->pid; }
extern "C" const char *plat_task_comm(const struct task_struct *t) { return t->comm; }
extern "C" struct task_struct *plat_task_group_leader(const struct task_struct *t) { return t->group_leader; }
extern "C" const void *plat_task_signal(const struct task_struct *t) { return t->signal; }
extern "C" unsigned int plat_task_flags(const struct task_struct *t) { return t->flags.load(std::memory_order_relaxed); }

extern "C" struct task_struct *plat_find_task_by_vpid(pid_t nr)
{
	Context &c = ctx();
	if (c.rcu_depth == 0)
		bug("find_task_by_vpid outside an RCU read-side section");
	task_struct *cur = host::current_task();
	std::shared_lock<std::shared_mutex> pl(g_pid_lock);
	host::pid_namespace *ns = cur->ns ? cur->ns : &g_init_ns;
	if (ns == &g_init_ns) {
		if (nr == 0)
			return nullptr; // the idle task is not found by id
		auto it = g_pids.find(nr);
		return it == g_pids.end() ? nullptr : it->second;
	}
	auto it = ns->tasks.find(nr);
	return it == ns->tasks.end() ? nullptr : it->second;
}

// The lists may only be walked under RCU or the task-list lock (the
// kernel's lockdep-RCU checks say the same).
static void check_list_walk(const char *what)
{
	const Context &c = ctx();
	if (c.rcu_depth == 0 && c.tasklist_depth == 0)
		bug("%s outside an RCU read-side section and without the task-list lock", what);
}

extern "C" struct task_struct *plat_next_thread(const struct task_struct *t)
{
	check_list_walk("next_thread");
	return t->thread_next.load();
}
extern "C" struct task_struct *plat_init_task(void) { return &init_task_obj(); }
extern "C" struct task_struct *plat_next_task(const struct task_struct *p)
{
	check_list_walk("next_task");
	return p->tasks_next.load();
}

extern "C" void plat_get_task_struct(struct task_struct *t)
{
	if (t->is_init)
		return;
	int old = t->usage.fetch_add(1, std::memory_order_relaxed);
	if (old <= 0)
		bug("get_task_struct on task %d with no references left (use after free)", t->pid);
}

extern "C" void plat_put_task_struct(struct task_struct *t)
{
	if (t->is_init)
		return;
	int old = t->usage.fetch_sub(1, std::memory_order_acq_rel);
	if (old <= 0)
		bug("put_task_struct on task %d with no references left", t->pid);
	if (old == 1)
		queue_task_free(t);
}

extern "C" int plat_task_policy(const struct task_struct *t) { return t->policy.load(std::memory_order_relaxed); }
extern "C" unsigned int plat_task_rt_priority(const struct task_struct *t)
{
	return t->rt_priority.load(std::memory_order_relaxed);
}

extern "C" unsigned int plat_task_uclamp_req_value(const struct task_struct *t, int clamp_id)
{
	check_clamp_id(clamp_id);
	return t->uclamp[clamp_id].load(std::memory_order_relaxed) & kUclampValueMask;
}

extern "C" bool plat_task_uclamp_req_user_defined(const struct task_struct *t, int clamp_id)
{
	check_clamp_id(clamp_id);
	return (t->uclamp[clamp_id].load(std::memory_order_relaxed) & kUclampUserDefined) != 0;
}

extern "C" void plat_task_uclamp_req_assign_user_defined(struct task_struct *t, int clamp_id, bool user_defined)
{
	check_clamp_id(clamp_id);
	if (user_defined)
		t->uclamp[clamp_id].fetch_or(kUclampUserDefined);
	else
		t->uclamp[clamp_id].fetch_and(~kUclampUserDefined);
}

extern "C" u64 plat_task_sum_exec_runtime(const struct task_struct *t) { return t->sum_exec_runtime.load(std::memory_order_relaxed); }
extern "C" u64 plat_task_run_delay(const struct task_struct *t) { return t->run_delay.load(std::memory_order_relaxed); }
extern "C" unsigned long plat_task_pcount(const struct task_struct *t) { return t->pcount.load(std::memory_order_relaxed); }
extern "C" u64 plat_task_iowait_sum(const struct task_struct *t) { return t->iowait_sum.load(std::memory_order_relaxed); }
extern "C" unsigned long plat_task_util_avg(const struct task_struct *t) { return t->util_avg.load(std::memory_order_relaxed); }
extern "C" u64 plat_task_util_last_update_time(const struct task_struct *t)
{
	return t->util_last_update.load(std::memory_order_relaxed);
}

extern "C" struct cgroup_subsys_state *plat_task_cpu_css(struct task_struct *t)
{
	if (ctx().rcu_depth == 0)
		bug("task_css outside an RCU read-side section");
	return t->css.load(std::memory_order_acquire);
}

extern "C" int plat_css_id(const struct cgroup_subsys_state *css) { return css->id; }
extern "C" const char *plat_css_cgroup_name(const struct cgroup_subsys_state *css)
{
	if (ctx().rcu_depth == 0)
		bug("cgroup_name outside an RCU read-side section");
	return css->name.c_str();
}

extern "C" u64 *plat_task_vendor_data(struct task_struct *t) { return t->vendor; }
extern "C" u64 *plat_task_oem_data(struct task_struct *t) { return t->vendor + PLAT_VENDOR_DATA_WORDS; }

// --- platform: sched_setattr_nocheck ----------------------------------------------------

namespace {

constexpr u64 kSchedFlagAll = 0x7f;
constexpr u64 kSchedFlagUtilClamp = PLAT_SCHED_FLAG_UTIL_CLAMP_MIN | PLAT_SCHED_FLAG_UTIL_CLAMP_MAX;

bool valid_policy(int p) { return p == 0 || p == 1 || p == 2 || p == 3 || p == 5; }
bool rt_policy(int p) { return p == PLAT_SCHED_FIFO || p == PLAT_SCHED_RR; }

// __sched_setscheduler's checks and effects, for the attributes this system
// uses: the policy, the RT priority and the utilisation clamps.
int setattr_apply(task_struct *t, const plat_sched_attr *attr)
{
	int policy = (int)attr->sched_policy;
	if (attr->sched_flags & PLAT_SCHED_FLAG_KEEP_POLICY)
		policy = -1;
	if (policy < 0)
		policy = t->policy.load();
	else if (!valid_policy(policy))
		return -EINVAL;
	if (attr->sched_flags & ~kSchedFlagAll)
		return -EINVAL;
	if (attr->sched_priority > 99)
		return -EINVAL;
	if (rt_policy(policy) != (attr->sched_priority != 0))
		return -EINVAL;

	// uclamp_validate(): the requests as they would be after the call.
	if (attr->sched_flags & kSchedFlagUtilClamp) {
		int util_min = (int)(t->uclamp[PLAT_UCLAMP_MIN].load() & kUclampValueMask);
		int util_max = (int)(t->uclamp[PLAT_UCLAMP_MAX].load() & kUclampValueMask);
		if (attr->sched_flags & PLAT_SCHED_FLAG_UTIL_CLAMP_MIN) {
			util_min = (int)attr->sched_util_min;
			if ((unsigned)util_min + 1 > PLAT_SCHED_CAPACITY_SCALE + 1)
				return -EINVAL;
		}
		if (attr->sched_flags & PLAT_SCHED_FLAG_UTIL_CLAMP_MAX) {
			util_max = (int)attr->sched_util_max;
			if ((unsigned)util_max + 1 > PLAT_SCHED_CAPACITY_SCALE + 1)
				return -EINVAL;
		}
		if (util_min != -1 && util_max != -1 && util_min > util_max)
			return -EINVAL;
	}

	if (!(attr->sched_flags & PLAT_SCHED_FLAG_KEEP_PARAMS)) {
		t->policy.store(policy);
		t->rt_priority.store(attr->sched_priority);
	}

	// __setscheduler_uclamp(): a request of -1 resets the clamp to its
	// default; any other value is set and marked user-defined, as the kernel
	// does.  The active bit belongs to the run queue and is left alone.
	for (int id = 0; id < 2; id++) {
		u64 flag = id == PLAT_UCLAMP_MIN ? PLAT_SCHED_FLAG_UTIL_CLAMP_MIN : PLAT_SCHED_FLAG_UTIL_CLAMP_MAX;
		if (!(attr->sched_flags & flag))
			continue;
		u32 req = id == PLAT_UCLAMP_MIN ? attr->sched_util_min : attr->sched_util_max;
		bool reset = req == 0xffffffffu;
		unsigned int value = reset ? (id == PLAT_UCLAMP_MIN ? 0u : PLAT_SCHED_CAPACITY_SCALE) : req;
		uint32_t bits = uclamp_make(value, uclamp_bucket_id(value), false, !reset);
		uint32_t old = t->uclamp[id].load();
		while (!t->uclamp[id].compare_exchange_weak(old, bits | (old & kUclampActive))) {
		}
	}
	return 0;
}

} // namespace

extern "C" int plat_sched_setattr_nocheck(struct task_struct *t, const struct plat_sched_attr *attr)
{
	might_sleep("sched_setattr_nocheck");
	SchedGlobals &g = sched_globals();
	std::lock_guard<std::mutex> l(g.setattr_lock);
	int ret;
	if (g.fail_times > 0) {
		g.fail_times--;
		ret = g.fail_err;
	} else {
		ret = setattr_apply(t, attr);
	}
	g.calls.push_back(host::SetattrCall{t->pid, *attr, ret});
	return ret;
}
