/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Tasks: identity, lists, lookups, references and the scheduler fields the
 * module reads.
 *
 * Lifetime rules (as in the kernel):
 *  - a task found by a lookup or a list walk is valid only inside the RCU
 *    read-side section it was found in, unless a reference is taken;
 *  - plat_get_task_struct() never sleeps or allocates, so it may be used on
 *    scheduler paths; the last plat_put_task_struct() frees the task after a
 *    grace period;
 *  - field reads are single loads without the task's locks: a concurrent
 *    update is seen either before or after.
 */
#ifndef TAVRIK_PLATFORM_TASK_H
#define TAVRIK_PLATFORM_TASK_H

#include "platform/rcu.h"
#include "platform/types.h"

#define PLAT_TASK_COMM_LEN 16
/* task flags */
#define PLAT_PF_EXITING 0x00000004u
/* uclamp request ids */
#define PLAT_UCLAMP_MIN 0
#define PLAT_UCLAMP_MAX 1
/* scheduling policies */
#define PLAT_SCHED_NORMAL 0
#define PLAT_SCHED_FIFO 1
#define PLAT_SCHED_RR 2
/* The vendor data area: 64 words; then the OEM words. */
#define PLAT_VENDOR_DATA_WORDS 64
#define PLAT_OEM_DATA_WORDS 2

PLAT_BEGIN_DECLS

/* --- identity ---------------------------------------------------------- */
/* Kernel-wide thread id (the id in the initial pid namespace). */
pid_t plat_task_pid(const struct task_struct *t);
/* Kernel-wide id of the task's process (its leader's pid). */
pid_t plat_task_tgid(const struct task_struct *t);
/* The task's command name: PLAT_TASK_COMM_LEN bytes, NUL-terminated. */
const char *plat_task_comm(const struct task_struct *t);
struct task_struct *plat_task_group_leader(const struct task_struct *t);
/* The per-process signal structure: equal for exactly the threads of one process. */
const void *plat_task_signal(const struct task_struct *t);
unsigned int plat_task_flags(const struct task_struct *t);

/* --- current task and lookups ------------------------------------------ */
struct task_struct *plat_current(void);
/* find_task_by_vpid(): the id as seen in the current task's pid namespace. */
struct task_struct *plat_find_task_by_vpid(pid_t nr) TA_REQ_SHARED(plat_rcu);

/* --- lists (under RCU, or under the task-list lock) --------------------- */
/* The next thread of t's thread group; the leader follows the last thread. */
struct task_struct *plat_next_thread(const struct task_struct *t);
/* The initial task, head of the process list. */
struct task_struct *plat_init_task(void);
/* The next process (group leader) after p; the initial task follows the last. */
struct task_struct *plat_next_task(const struct task_struct *p);

/* --- references --------------------------------------------------------- */
void plat_get_task_struct(struct task_struct *t);
void plat_put_task_struct(struct task_struct *t);

/* --- scheduling attributes ---------------------------------------------- */
int plat_task_policy(const struct task_struct *t);
unsigned int plat_task_rt_priority(const struct task_struct *t);
/* The 11-bit value of the task's uclamp request clamp_id. */
unsigned int plat_task_uclamp_req_value(const struct task_struct *t, int clamp_id);
bool plat_task_uclamp_req_user_defined(const struct task_struct *t, int clamp_id);
/*
 * Set or clear only the user_defined bit of the uclamp request clamp_id.
 * The scheduler updates the other bits of the same word under the task's
 * run-queue lock; this is an atomic read-modify-write of the word, so a
 * concurrent update of the other bits is never lost.
 */
void plat_task_uclamp_req_assign_user_defined(struct task_struct *t, int clamp_id, bool user_defined);

/* --- scheduler counters ------------------------------------------------- */
u64 plat_task_sum_exec_runtime(const struct task_struct *t);   /* se.sum_exec_runtime */
u64 plat_task_run_delay(const struct task_struct *t);          /* sched_info.run_delay */
unsigned long plat_task_pcount(const struct task_struct *t);   /* sched_info.pcount */
u64 plat_task_iowait_sum(const struct task_struct *t);         /* stats.iowait_sum */
unsigned long plat_task_util_avg(const struct task_struct *t); /* se.avg.util_avg */
u64 plat_task_util_last_update_time(const struct task_struct *t); /* se.avg.last_update_time */

/* --- cpu cgroup --------------------------------------------------------- */
/* The task's css of the cpu controller, or null. */
struct cgroup_subsys_state *plat_task_cpu_css(struct task_struct *t) TA_REQ_SHARED(plat_rcu);
int plat_css_id(const struct cgroup_subsys_state *css);
/* The name (directory name) of the css's cgroup, or null. */
const char *plat_css_cgroup_name(const struct cgroup_subsys_state *css) TA_REQ_SHARED(plat_rcu);

/* --- per-task vendor storage -------------------------------------------- */
/* PLAT_VENDOR_DATA_WORDS words holding sched-walt's record (walt.h). */
u64 *plat_task_vendor_data(struct task_struct *t);
/* PLAT_OEM_DATA_WORDS words right after the vendor data. */
u64 *plat_task_oem_data(struct task_struct *t);

PLAT_END_DECLS

#ifdef __cplusplus
namespace plat {

/*
 * A counted task reference that drops itself.  Move-only: exactly one owner
 * puts the reference.
 */
class TaskRef {
public:
	constexpr TaskRef() = default;
	/* Adopt a reference the caller already holds. */
	static TaskRef adopt(struct task_struct *t) { TaskRef r; r.t_ = t; return r; }
	/* Take a new reference on t (t may be null). */
	static TaskRef acquire(struct task_struct *t)
	{
		if (t)
			plat_get_task_struct(t);
		return adopt(t);
	}
	TaskRef(TaskRef &&o) : t_(o.t_) { o.t_ = nullptr; }
	TaskRef &operator=(TaskRef &&o)
	{
		if (this != &o) {
			reset();
			t_ = o.t_;
			o.t_ = nullptr;
		}
		return *this;
	}
	TaskRef(const TaskRef &) = delete;
	TaskRef &operator=(const TaskRef &) = delete;
	~TaskRef() { reset(); }

	void reset()
	{
		if (t_)
			plat_put_task_struct(t_);
		t_ = nullptr;
	}
	/* Give up ownership without dropping the reference. */
	struct task_struct *release()
	{
		struct task_struct *t = t_;
		t_ = nullptr;
		return t;
	}
	struct task_struct *get() const { return t_; }
	explicit operator bool() const { return t_ != nullptr; }

private:
	struct task_struct *t_ = nullptr;
};

} // namespace plat
#endif

#endif /* TAVRIK_PLATFORM_TASK_H */
