// SPDX-License-Identifier: GPL-2.0
// The host's world: processes and threads, their lists and lifetimes, pid
// namespaces, cgroups and the scheduler events that run the hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "death.h"

namespace {

// Builds tasks with host:: calls and checks what module code then sees through the plat_
// functions. Two helpers walk the circular process and thread lists under the lock each walk needs
// and return the pids, which the tests compare after births and exits. The lifetime tests count
// live tasks around references and grace periods. The event tests register hooks that store their
// context in global records, then trigger wake-ups, yields, spawns and exits. Misuse makes the
// host abort, so those cases run as death tests.
std::vector<pid_t> process_list()
{
	std::vector<pid_t> out;
	plat_rcu_read_lock();
	for (task_struct *p = plat_next_task(plat_init_task()); p != plat_init_task(); p = plat_next_task(p))
		out.push_back(plat_task_pid(p));
	plat_rcu_read_unlock();
	return out;
}

// The starting task must still be linked. An unlinked one keeps its next pointer, but the ring no
// longer leads back to it and the loop would not end.
std::vector<pid_t> thread_list(task_struct *leader)
{
	std::vector<pid_t> out;
	plat_tasklist_read_lock();
	task_struct *t = leader;
	// Tests at the end of the loop because the list is circular: the start is also the stop mark,
	// and a process with one thread still yields one entry.
	do {
		out.push_back(plat_task_pid(t));
		t = plat_next_thread(t);
	} while (t != leader);
	plat_tasklist_read_unlock();
	return out;
}

TEST(HostTasks, ListsKeepCreationOrderAndIdentity)
{
	task_struct *init = host::init_task();
	EXPECT_EQ(plat_task_pid(init), 0);
	EXPECT_STREQ(plat_task_comm(init), "swapper/0");
	// The walk starts after the init task and stops on reaching it, so pid 0 itself is not listed.
	EXPECT_TRUE(process_list().empty()) << "an empty world";

	task_struct *a = host::create_process(100, "game");
	task_struct *b = host::create_process(0, "other");
	// An id of 0 asks the host to choose a free one.
	task_struct *a2 = host::create_thread(a, 0, "RenderThread");
	task_struct *a1 = host::create_thread(a, 50, "a-very-long-thread-name");
	EXPECT_EQ(process_list(), (std::vector<pid_t>{100, plat_task_pid(b)}));
	// The order is that of creation and not of ids, so 50 comes last although it is the lowest
	// number.
	EXPECT_EQ(thread_list(a), (std::vector<pid_t>{100, plat_task_pid(a2), 50}));
	plat_rcu_read_lock();
	task_struct *after_last = plat_next_thread(a1);
	plat_rcu_read_unlock();
	EXPECT_EQ(after_last, a) << "the leader follows the last thread";
	EXPECT_EQ(plat_task_tgid(a1), 100);
	EXPECT_EQ(plat_task_group_leader(a1), a);
	EXPECT_EQ(plat_task_signal(a1), plat_task_signal(a));
	// Threads of one process share a signal structure, while separate processes have their own, so
	// its address identifies the process.
	EXPECT_NE(plat_task_signal(b), plat_task_signal(a));
	EXPECT_STREQ(plat_task_comm(a1), "a-very-long-thr") << "comm holds 15 characters";
	host::set_comm(a1, "renamed");
	EXPECT_STREQ(plat_task_comm(a1), "renamed");
	EXPECT_EQ(host::task_by_pid(50), a1);
	EXPECT_EQ(host::task_by_pid(4242), nullptr);
	// Asking for the next free id does not use it up: the creation that follows receives the same
	// number.
	pid_t next = host::next_free_pid();
	EXPECT_EQ(plat_task_pid(host::create_process(0, "n")), next);
}

TEST(HostTasks, IdsCanBeReusedAfterExit)
{
	task_struct *p = host::create_process(1000, "first");
	task_struct *t = host::create_thread(p, 1001, "t");
	host::exit_task(t);
	task_struct *t2 = host::spawn_thread(p, 1001, "again");
	// The lookup must find the new thread and not the exited one that had the same id.
	EXPECT_EQ(host::task_by_pid(1001), t2);
	host::exit_task(t2);
	// The other thread has already exited, so the whole process goes and 1000 is free again.
	host::exit_task(p);
	task_struct *p2 = host::create_process(1000, "second");
	EXPECT_EQ(host::task_by_pid(1000), p2);
	EXPECT_STREQ(plat_task_comm(p2), "second");
	// Automatic ids skip live ones.
	task_struct *auto1 = host::create_process(0, "auto");
	EXPECT_NE(plat_task_pid(auto1), 1000);
}

using HostTasksDeathTest = HostDeathTest;
TEST_F(HostTasksDeathTest, CreatingALiveIdOrExitingTwiceAborts)
{
	// Each statement runs in its own child process, so id 7 is free again at the start of the next
	// one.
	EXPECT_DEATH(
		{
			host::create_process(7, "a");
			host::create_process(7, "b");
		},
		"host: BUG: task id 7 is still in use");
	EXPECT_DEATH(
		{
			task_struct *p = host::create_process(7, "a");
			host::create_thread(p, 7, "b");
		},
		"host: BUG: task id 7 is still in use");
	// The extra reference keeps the task's memory alive after exit_task, so that exit_finish can
	// still read it and report the second exit.
	EXPECT_DEATH(
		{
			task_struct *p = host::create_process(7, "a");
			plat_get_task_struct(p);
			host::exit_task(p);
			host::exit_finish(p);
		},
		"host: BUG: exit_finish: task 7 has already exited");
}

TEST(HostTasks, LeaderStaysAZombieUntilItsLastThreadExits)
{
	task_struct *leader = host::create_process(10, "main");
	task_struct *t1 = host::create_thread(leader, 11, "t1");
	task_struct *t2 = host::create_thread(leader, 12, "t2");
	// A later process shows that the zombie leader keeps its place in the list and is not moved to
	// the end.
	host::create_process(20, "after");
	host::exit_task(leader);
	EXPECT_TRUE(plat_task_flags(leader) & PLAT_PF_EXITING);
	EXPECT_EQ(process_list(), (std::vector<pid_t>{10, 20})) << "the zombie leader stays listed";
	EXPECT_EQ(thread_list(leader), (std::vector<pid_t>{10, 11, 12}));
	// Holds t1 across its exit, because its next pointer is read after it has been unlinked.
	plat_get_task_struct(t1);
	host::exit_task(t1);
	EXPECT_EQ(thread_list(leader), (std::vector<pid_t>{10, 12}));
	plat_rcu_read_lock();
	task_struct *after_t1 = plat_next_thread(t1);
	plat_rcu_read_unlock();
	EXPECT_EQ(after_t1, t2) << "an unlinked node keeps its next pointer";
	plat_put_task_struct(t1);
	// Finishes the pending free of t1 first, so that the count taken next holds only the leader,
	// t2 and process 20.
	host::rcu_barrier();
	size_t live = host::live_task_count();
	host::exit_task(t2);
	EXPECT_EQ(process_list(), (std::vector<pid_t>{20}));
	EXPECT_EQ(host::live_task_count(), live - 2) << "leader and last thread are freed together";
}

TEST(HostTasks, FreedOnlyAfterLastReferenceAndAGracePeriod)
{
	size_t base = host::live_task_count();
	task_struct *p = host::create_process(0, "p");
	EXPECT_EQ(host::live_task_count(), base + 1);
	// A second owner besides the lists. The exit drops only the lists' reference, so the task
	// stays readable until the put below.
	plat_get_task_struct(p);
	host::exit_task(p);
	EXPECT_EQ(host::live_task_count(), base + 1) << "a reference keeps the task";
	EXPECT_STREQ(plat_task_comm(p), "p");
	plat_put_task_struct(p);
	EXPECT_EQ(host::live_task_count(), base + 1) << "freed only after a grace period";
	// Waits for the frees that are already queued. Without it the count could still include the
	// task.
	host::rcu_barrier();
	EXPECT_EQ(host::live_task_count(), base);

	// A reader inside a read-side section holds the grace period back.
	// It may also still take a reference on what it found: the exit drops
	// the lists' reference only after the grace period.
	task_struct *q = host::create_process(555, "q");
	// Orders the two threads: 1 means the reader has found the task inside its section, and 2 lets
	// it leave.
	std::atomic<int> stage{0};
	// Needs no atomic type: the reader writes it before it ends, and this thread reads it only
	// after the join.
	task_struct *kept = nullptr;
	std::thread reader([&] {
		plat_rcu_read_lock();
		task_struct *found = plat_find_task_by_vpid(555);
		stage = 1;
		while (stage.load() != 2)
			std::this_thread::yield();
		// The exiting thread is waiting for this section: the task is intact.
		EXPECT_STREQ(plat_task_comm(found), "q");
		// The reference must be taken before the section ends, since after the unlock the waiting
		// exit may drop the lists' reference at once.
		plat_get_task_struct(found);
		kept = found;
		plat_rcu_read_unlock();
	});
	// The exit may start only when the reader is inside its section. If it ran earlier, the lookup
	// could find nothing.
	while (stage.load() != 1)
		std::this_thread::yield();
	std::atomic<bool> exited{false};
	std::thread exiter([&] {
		host::exit_task(q);
		exited = true;
	});
	// Gives the exiting thread time to reach its wait for the grace period.
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	EXPECT_FALSE(exited.load()) << "exit_task reclaims after a grace period, which the reader holds";
	EXPECT_EQ(host::live_task_count(), base + 1);
	// Lets the reader leave its section, which in turn lets exit_task return. Joining the exiting
	// thread before this would hang.
	stage = 2;
	reader.join();
	exiter.join();
	host::rcu_barrier();
	EXPECT_EQ(host::live_task_count(), base + 1) << "the reader's reference keeps it";
	EXPECT_STREQ(plat_task_comm(kept), "q");
	// The last reference: after this and one more grace period the count is back at base.
	plat_put_task_struct(kept);
	host::rcu_barrier();
	EXPECT_EQ(host::live_task_count(), base);
}

#if defined(__SANITIZE_ADDRESS__)
#define HOST_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang announces the sanitizer through __has_feature, while GCC defines a macro. The test for the
// feature is nested because a preprocessor without __has_feature could not parse it on the same
// line as the defined check.
#define HOST_TEST_ASAN 1
#endif
#endif

#ifdef HOST_TEST_ASAN
// The memory of a freed task is really released: a module that keeps a task
// pointer past its last reference is caught.
TEST_F(HostTasksDeathTest, UseAfterTheLastReferenceIsCaught)
{
	// No extra reference is held, so exit_task frees the task before it returns. The volatile
	// variable keeps the compiler from dropping the read.
	EXPECT_DEATH(
		{
			task_struct *p = host::create_process(0, "gone");
			host::exit_task(p);
			volatile char c = plat_task_comm(p)[0];
			(void)c;
		},
		"heap-use-after-free");
}
#endif

// Readers walk both lists and look tasks up while others are born and exit.
TEST(HostTasks, RcuReadersRunConcurrentlyWithExits)
{
	std::atomic<bool> stop{false};
	std::atomic<long> seen{0};
	std::atomic<int> passes{0};
	std::vector<std::thread> readers;
	for (int r = 0; r < 3; r++) {
		// Each pass walks the whole world in one read-side section and then does a lookup whose
		// result outlives its section.
		readers.emplace_back([&] {
			while (!stop.load()) {
				plat_rcu_read_lock();
				for (task_struct *p = plat_next_task(plat_init_task()); p != plat_init_task();
				     p = plat_next_task(p)) {
					task_struct *t = p;
					do {
						// The sums have no expected value. They make the readers load fields from
						// each task they meet, so that a task freed too early would be touched.
						seen += plat_task_comm(t)[0] == 'w';
						seen += (plat_task_flags(t) & PLAT_PF_EXITING) ? 1 : 0;
						t = plat_next_thread(t);
					} while (t != p);
				}
				if (task_struct *t = plat_find_task_by_vpid(3000)) {
					// Taken while the section still protects t. After the unlock this reference
					// alone keeps it alive.
					plat_get_task_struct(t);
					plat_rcu_read_unlock();
					seen += plat_task_pid(t) == 3000;
					plat_put_task_struct(t);
				} else {
					plat_rcu_read_unlock();
				}
				passes++;
			}
		});
	}
	// The readers run while the world changes.
	while (passes.load() < 3)
		std::this_thread::yield();
	size_t base = host::live_task_count();
	for (int round = 0; round < 200; round++) {
		// The same id is used in each round, which works only because the last exit of the round
		// before removed the zombie leader as well.
		task_struct *p = host::create_process(3000, "w-leader");
		task_struct *t[3];
		for (auto &x : t)
			x = host::spawn_thread(p, 0, "w-thread");
		// Takes a thread out of the middle of the list, where a reader may be standing on it.
		host::exit_task(t[1]);
		host::exit_task(p); // zombie until the rest go
		host::exit_task(t[0]);
		// The last thread to go also takes the zombie leader with it.
		host::exit_task(t[2]);
	}
	stop = true;
	for (auto &r : readers)
		r.join();
	// The readers' last puts may have left frees pending, so these must finish before the count is
	// compared.
	host::rcu_barrier();
	EXPECT_EQ(host::live_task_count(), base);
	(void)seen.load(); // the walks touched every task they met
}

TEST(HostTasks, PidNamespacesTranslateLookupsButReportKernelIds)
{
	host::pid_namespace *ns = host::create_pid_ns();
	task_struct *outer = host::create_process(1, "init");
	task_struct *c = host::create_process(500, "container-init");
	task_struct *ct = host::create_thread(c, 501, "worker");
	// The container's first two ids are given by hand, so the next task born there gets 3.
	host::set_task_pid_ns(c, ns, 1);
	host::set_task_pid_ns(ct, ns, 2);
	struct Case {
		const char *name;
		task_struct *caller;
		pid_t nr;
		task_struct *want;
	};
	// The same number means different tasks for different callers: 1 is outer for the initial task
	// but c for ct.
	const std::vector<Case> cases = {
		{"initial namespace by kernel id", host::init_task(), 500, c},
		{"initial namespace id 1", host::init_task(), 1, outer},
		{"inside: vpid 1", ct, 1, c},
		{"inside: vpid 2", c, 2, ct},
		{"inside: kernel ids are not visible", c, 500, nullptr},
		{"inside: tasks outside are not visible", c, 3, nullptr},
		{"id 0 is never found", host::init_task(), 0, nullptr},
	};
	for (const Case &k : cases) {
		SCOPED_TRACE(k.name);
		// The lookup translates through the namespace of the current task, so the caller must be
		// made current first.
		host::Current as(k.caller);
		plat_rcu_read_lock();
		task_struct *found = plat_find_task_by_vpid(k.nr);
		plat_rcu_read_unlock();
		EXPECT_EQ(found, k.want);
	}
	EXPECT_EQ(plat_task_pid(ct), 501) << "reported ids are kernel-wide";

	// Tasks born inside the namespace get its next id.
	task_struct *born = host::spawn_thread(c, 0, "born");
	// The creator is ct, so the new process enters the namespace of ct, although it is a process
	// and not a thread.
	task_struct *child = host::spawn_process(ct, 0, "child");
	task_struct *outside = host::spawn_process(outer, 0, "outside");
	for (auto [t, vpid] : {std::pair{born, 3}, std::pair{child, 4}}) {
		host::Current as(c);
		plat_rcu_read_lock();
		task_struct *found = plat_find_task_by_vpid(vpid);
		plat_rcu_read_unlock();
		EXPECT_EQ(found, t);
	}
	{
		host::Current as(c);
		plat_rcu_read_lock();
		// If the outside process had taken an id in this namespace it would be 5, the one after
		// born and child.
		task_struct *found = plat_find_task_by_vpid(5);
		plat_rcu_read_unlock();
		EXPECT_EQ(found, nullptr) << "a process spawned outside is not in the namespace";
	}
	plat_rcu_read_lock();
	// The scopes above have ended and the initial task is current again, so kernel ids work.
	EXPECT_EQ(plat_find_task_by_vpid(plat_task_pid(outside)), outside);
	plat_rcu_read_unlock();
	EXPECT_EQ(plat_task_tgid(ct), 500);
	EXPECT_EQ(host::initial_pid_ns() != ns, true);
}

// The fault on purpose, hidden from the static analysis that would refuse it.
task_struct *lookup_without_rcu(pid_t nr) TA_NO_ANALYSIS { return plat_find_task_by_vpid(nr); }

TEST_F(HostTasksDeathTest, LookupOutsideRcuAborts)
{
	EXPECT_DEATH(lookup_without_rcu(1), "host: BUG: find_task_by_vpid outside an RCU");
}

TEST(HostCgroups, NamesAndNeverReusedIds)
{
	host::cgroup *root = host::cgroup_root();
	EXPECT_EQ(host::cgroup_css_id(root), 1);
	task_struct *t = host::create_process(0, "t");
	// The group pointer is read inside an RCU section, and its id and name are used before the
	// section ends.
	plat_rcu_read_lock();
	EXPECT_EQ(plat_css_id(plat_task_cpu_css(t)), 1) << "tasks start in the root group";
	plat_rcu_read_unlock();
	host::cgroup *game = host::cgroup_create("game");
	host::cgroup_attach(t, game);
	int id = host::cgroup_css_id(game);
	EXPECT_GT(id, 1);
	plat_rcu_read_lock();
	EXPECT_EQ(plat_css_id(plat_task_cpu_css(t)), id);
	EXPECT_STREQ(plat_css_cgroup_name(plat_task_cpu_css(t)), "game");
	plat_rcu_read_unlock();
	// Removed while t is still attached, so the host has to move t elsewhere.
	host::cgroup_remove(game);
	host::cgroup *again = host::cgroup_create("game");
	// The name is the same both times, so code that remembers a group must compare ids and not
	// names.
	EXPECT_NE(host::cgroup_css_id(again), id) << "a re-created group gets a new id";
	plat_rcu_read_lock();
	EXPECT_EQ(plat_css_id(plat_task_cpu_css(t)), 1) << "tasks of a removed group move to the root";
	EXPECT_STREQ(plat_css_cgroup_name(plat_task_cpu_css(t)), "/");
	plat_rcu_read_unlock();
	host::cgroup_detach(t);
	plat_rcu_read_lock();
	// A detached task has no group at all, so the result must be checked before its id or name is
	// read.
	EXPECT_EQ(plat_task_cpu_css(t), nullptr);
	plat_rcu_read_unlock();
}

// --- events ---------------------------------------------------------------------

struct Seen {
	task_struct *current = nullptr;
	task_struct *arg = nullptr;
	// No real CPU has this number, so it shows that the hook has not run.
	int cpu = -1;
	bool irqs_off = false;
	bool atomic = false;
	bool exiting = false;
	int calls = 0;
};
Seen g_wake, g_new, g_yield, g_exit;

// Runs inside the hook and captures the context of that moment. Each call overwrites the last one,
// and only the counter adds up.
void record(Seen &s, task_struct *arg)
{
	s.current = plat_current();
	s.arg = arg;
	s.cpu = host::current_cpu();
	s.irqs_off = host::irqs_disabled();
	s.atomic = host::in_atomic();
	// The masked flag becomes a bool, so any non-zero result is stored as true.
	s.exiting = plat_task_flags(plat_current()) & PLAT_PF_EXITING;
	s.calls++;
}
void on_wake(void *, task_struct *p) { record(g_wake, p); }
void on_new(void *, task_struct *p) { record(g_new, p); }
// The yield hook is not given a task, so arg stays null and the tests look at the current task
// instead.
void on_yield(void *, struct rq *) { record(g_yield, nullptr); }
void on_exit(plat_kprobe *, pt_regs *, unsigned long) { record(g_exit, nullptr); }
// Not const: registration fills in the address of the probed function, which a test compares with
// the host's.
plat_kprobe g_kp = {"do_exit", 0, nullptr, on_exit, nullptr, nullptr};

class HostEvents : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The hooks must be in place before a test triggers an event, or the records would keep
		// their initial values.
		ASSERT_EQ(plat_register_rvh_try_to_wake_up(on_wake, nullptr), 0);
		ASSERT_EQ(plat_register_rvh_wake_up_new_task(on_new, nullptr), 0);
		ASSERT_EQ(plat_register_rvh_do_sched_yield(on_yield, nullptr), 0);
		ASSERT_EQ(plat_register_kprobe(&g_kp), 0);
	}
};

TEST_F(HostEvents, HooksRunInTheirKernelContexts)
{
	task_struct *p = host::create_process(0, "game");
	task_struct *t = host::create_thread(p, 0, "t");

	// The first task does the waking and becomes current, and the second is the one passed to the
	// hook.
	host::wake_up(p, t, 3);
	EXPECT_EQ(g_wake.current, p);
	EXPECT_EQ(g_wake.arg, t);
	EXPECT_EQ(g_wake.cpu, 3);
	EXPECT_TRUE(g_wake.irqs_off);
	host::wake_up(host::init_task(), t); // an idle CPU waking a task
	EXPECT_EQ(g_wake.current, host::init_task());
	EXPECT_EQ(g_wake.calls, 2);
	host::wake_up(t, t); // a task woken by itself: no pi_lock, so no irqs off
	EXPECT_EQ(g_wake.current, t);
	EXPECT_FALSE(g_wake.irqs_off);
	EXPECT_TRUE(g_wake.atomic);
	EXPECT_EQ(g_wake.calls, 3);

	host::yield(t, 2);
	EXPECT_EQ(g_yield.current, t);
	EXPECT_EQ(g_yield.cpu, 2);
	EXPECT_TRUE(g_yield.irqs_off);

	host::exit_task(t);
	EXPECT_EQ(g_exit.current, t);
	EXPECT_TRUE(g_exit.atomic) << "the probe runs with preemption off";
	EXPECT_FALSE(g_exit.exiting) << "PF_EXITING is set after the probe";
	EXPECT_FALSE(host::in_atomic());
	// An event makes its task current only for its own duration and then puts the initial task
	// back.
	EXPECT_EQ(plat_current(), host::init_task());
	EXPECT_NE(host::kprobe_address(), nullptr);
	EXPECT_EQ(g_kp.addr, host::kprobe_address());
}

TEST_F(HostEvents, SpawnCopiesTheCreatorAndRunsTheNewTaskHook)
{
	task_struct *p = host::create_process(0, "game");
	walt_task_struct *w = host::walt(p);
	// Non-default values, so that a field copied to the child can be told from one that was reset:
	// 12345 must become 0 and 4 must become -1.
	w->ravg_sum = 12345;
	w->pipeline_cpu = 4;
	w->placement_flags = PIPELINE_PLACED;
	w->is_fas_key_task = 1;
	plat_task_oem_data(p)[0] = 111;
	plat_task_oem_data(p)[1] = 222;
	host::set_creds(p, 1000, 1000);

	for (bool thread : {true, false}) {
		SCOPED_TRACE(thread ? "thread" : "process");
		task_struct *c = thread ? host::spawn_thread(p, 0, "child") : host::spawn_process(p, 0, "child");
		EXPECT_EQ(g_new.current, p);
		EXPECT_EQ(g_new.arg, c);
		EXPECT_TRUE(g_new.irqs_off);
		// A new thread shares the creator's signal structure and a new process gets its own.
		EXPECT_EQ(plat_task_signal(c) == plat_task_signal(p), thread);
		walt_task_struct *cw = host::walt(c);
		EXPECT_EQ(cw->ravg_sum, 0u) << "sched-walt resets its sum";
		EXPECT_EQ(cw->pipeline_cpu, -1) << "and the pipeline CPU";
		EXPECT_EQ(cw->placement_flags, PIPELINE_PLACED) << "the rest is copied, as fork copies the task";
		EXPECT_EQ(cw->is_fas_key_task, 1u);
		EXPECT_EQ(plat_task_oem_data(c)[0], 111u);
		EXPECT_EQ(plat_task_oem_data(c)[1], 222u);
	}
	// wake_up_new_task alone, for a created task.
	task_struct *made = host::create_thread(p, 0, "made");
	host::wake_up_new_task(p, made);
	EXPECT_EQ(g_new.arg, made);
	// Two spawns and one direct wake-up make three. create_process and create_thread do not run
	// the hook.
	EXPECT_EQ(g_new.calls, 3);
}

void sleeping_wake_hook(void *, task_struct *)
{
	char b[4];
	// This copy may sleep, which is not allowed while a wake-up hook runs, so the host aborts
	// here.
	plat_copy_from_user(b, 0x10000000, sizeof(b));
}

using HostEventsDeathTest = HostDeathTest;
TEST_F(HostEventsDeathTest, SleepingInAHookAborts)
{
	// The waker and the woken task differ, so interrupts are off in the hook and the report ends
	// in irqs_disabled=1. A task waking itself would leave them on.
	EXPECT_DEATH(
		{
			plat_register_rvh_try_to_wake_up(sleeping_wake_hook, nullptr);
			task_struct *p = host::create_process(0, "p");
			host::wake_up(p, host::create_thread(p, 0, "q"));
		},
		"host: BUG: sleeping function called from invalid context: copy_from_user.*irqs_disabled=1");
}

void printing_new_hook(void *, task_struct *p)
{
	// The deferred form comes first and must pass, so the abort can be put down to the plain form
	// below.
	plat_printk_deferred(PLAT_LOGLEVEL_WARNING, "deferred %d\n", plat_task_pid(p));
	plat_printk(PLAT_LOGLEVEL_WARNING, "plain %d\n", plat_task_pid(p));
}

TEST_F(HostEventsDeathTest, APlainPrintkUnderTheSchedulersLocksAborts)
{
	// The deferred line is logged; the plain one, which could reach a
	// console that needs the task's pi_lock again, aborts.
	EXPECT_DEATH(
		{
			plat_register_rvh_wake_up_new_task(printing_new_hook, nullptr);
			task_struct *p = host::create_process(0, "p");
			(void)host::spawn_thread(p, 0, "child");
		},
		"host: BUG: printk with the scheduler's locks held");
	host::log_clear();
	// Outside a hook no scheduler lock is held, so the plain form is allowed here too.
	task_struct *p = host::create_process(0, "p");
	plat_printk_deferred(PLAT_LOGLEVEL_INFO, "outside %d\n", plat_task_pid(p));
	plat_printk(PLAT_LOGLEVEL_INFO, "outside %d\n", plat_task_pid(p));
	EXPECT_EQ(host::log_count("outside " + std::to_string(plat_task_pid(p)) + "\n", PLAT_LOGLEVEL_INFO), 2u)
		<< "both forms write the same line to the same log";
}

const plat_lock_class kHookLock = {"hook lock", 30};
plat_raw_spinlock g_hook_lock = PLAT_RAW_SPINLOCK_INIT(&kHookLock);
void leaky_yield_hook(void *, struct rq *) TA_NO_ANALYSIS
{
	unsigned long flags;
	// Taken and not released, so the host finds one more lock held after the hook than before it.
	plat_raw_spin_lock_irqsave(&g_hook_lock, &flags);
}
// Enters a read-side section and does not leave it, which the host sees as an RCU depth of 1
// instead of 0.
void rcu_leaky_wake_hook(void *, task_struct *) TA_NO_ANALYSIS { plat_rcu_read_lock(); }
task_struct *walk_without_rcu(task_struct *t) TA_NO_ANALYSIS { return plat_next_thread(t); }

TEST_F(HostEventsDeathTest, UnbalancedHooksAndUnprotectedWalksAbort)
{
	// The host compares the context before and after the hook, so the leak is reported when the
	// hook returns and not at some later lock.
	EXPECT_DEATH(
		{
			plat_register_rvh_do_sched_yield(leaky_yield_hook, nullptr);
			host::yield(host::create_process(0, "p"));
		},
		"host: BUG: the yield hook returned with an unbalanced context: locks held 1 \\(was 0\\)");
	EXPECT_DEATH(
		{
			plat_register_rvh_try_to_wake_up(rcu_leaky_wake_hook, nullptr);
			task_struct *p = host::create_process(0, "p");
			host::wake_up(p, p);
		},
		"host: BUG: the wake-up hook returned with an unbalanced context: .*rcu depth 1 \\(was 0\\)");
	EXPECT_DEATH(walk_without_rcu(host::create_process(0, "p")),
		     "host: BUG: next_thread outside an RCU read-side section and without the task-list lock");
}

TEST(HostRegistration, InjectedFailuresAndSingleOwners)
{
	host::fail_registration(host::Reg::TryToWakeUp, -ENOMEM);
	EXPECT_EQ(plat_register_rvh_try_to_wake_up(on_wake, nullptr), -ENOMEM);
	EXPECT_FALSE(host::hook_registered(host::Reg::TryToWakeUp));
	// The failed attempt left the place free, so the same hook can be registered on the second
	// try.
	EXPECT_EQ(plat_register_rvh_try_to_wake_up(on_wake, nullptr), 0) << "a failure is injected once";
	EXPECT_TRUE(host::hook_registered(host::Reg::TryToWakeUp));

	plat_kprobe other = {"do_fork", 0, nullptr, on_exit, nullptr, nullptr};
	// The host has no do_fork to probe. The refusal does not use up the probe's place, as g_kp is
	// accepted below.
	EXPECT_EQ(plat_register_kprobe(&other), -ENOENT);
	host::fail_registration(host::Reg::Kprobe, -EINVAL);
	EXPECT_EQ(plat_register_kprobe(&g_kp), -EINVAL);
	// Neither failure may leave an address behind, since code could take that for a probe in
	// place.
	EXPECT_EQ(host::kprobe_address(), nullptr);
	EXPECT_EQ(plat_register_kprobe(&g_kp), 0);
}

} // namespace
