// SPDX-License-Identifier: GPL-2.0
//
// INIT_RENDER_PID, STOP_RENDER_RT and DESTROY_RENDER_RT: the state table,
// the failures and their lines, the walk of the process, the namespace rule
// and the table's task references.
#include "tracking_test.h"

namespace tracking_test {
namespace {

enum class State { Inactive, Tracking, Paused };

State state_now()
{
	const table_check::TableView v = table_check::snapshot();
	if (!v.active)
		return State::Inactive;
	return v.stop ? State::Paused : State::Tracking;
}

const char *name(State s)
{
	switch (s) {
	case State::Inactive: return "Inactive";
	case State::Tracking: return "Tracking";
	case State::Paused: return "Paused";
	}
	return "?";
}

std::string init_failed(int err)
{
	return fmt("render_rt: [%s %d] init failed ret=%d\n", "init_render_rthread", 1351, err);
}
std::string stop_ret(int err) { return fmt("render_rt: [%s %d] ret=%d\n", "stop_render_rthread", 1425, err); }
std::string destroy_ret(int err)
{
	return fmt("render_rt: [%s %d] ret=%d\n", "destroy_render_rthread", 1389, err);
}
const std::string kInitSuccess = "render_rt: init success\n";

class LifecycleTest : public TrackingTest {};

TEST_F(LifecycleTest, StateTableRowByRow)
{
	Game a = make_game(100, { 101, 102, 103 });
	Game b = make_game(200, { 201 });
	host::set_flags(a[103], PLAT_PF_EXITING);

	enum Cmd { INIT, INIT_FORCE, STOP, DESTROY };
	struct Step {
		const char *name;
		Cmd cmd;
		pid_t pid;
		int32_t stop_arg;
		long ret;
		State after;
		pid_t tracked; // table pid afterwards (when not Inactive)
		std::vector<Line> lines;
	};
	const Step steps[] = {
		{ "STOP while inactive", STOP, 101, 1, -ENODEV, State::Inactive, 0, { { ERR, stop_ret(-19) } } },
		{ "DESTROY while inactive", DESTROY, 101, 0, 0, State::Inactive, 0, { { ERR, destroy_ret(0) } } },
		{ "INIT from inactive", INIT, 101, 0, 0, State::Tracking, 101, { { INFO, kInitSuccess } } },
		{ "STOP 0 while tracking", STOP, 101, 0, 0, State::Tracking, 101, {} },
		{ "STOP with another pid", STOP, 102, 1, -ENODEV, State::Tracking, 101, { { ERR, stop_ret(-19) } } },
		{ "STOP pauses", STOP, 101, 1, 0, State::Paused, 101, {} },
		{ "STOP non-zero while paused", STOP, 101, 7, 0, State::Paused, 101, {} },
		{ "STOP 0 resumes", STOP, 101, 0, 0, State::Tracking, 101, {} },
		{ "STOP pauses again", STOP, 101, -1, 0, State::Paused, 101, {} },
		{ "INIT force while paused rebuilds", INIT_FORCE, 102, 0, 0, State::Tracking, 102,
		  { { INFO, kInitSuccess } } },
		{ "DESTROY with another pid", DESTROY, 101, 0, -ENODEV, State::Tracking, 102,
		  { { ERR, destroy_ret(-19) } } },
		{ "DESTROY", DESTROY, 102, 0, 0, State::Inactive, 0, {} },
		{ "INIT force from inactive", INIT_FORCE, 100, 0, 0, State::Tracking, 100, { { INFO, kInitSuccess } } },
		{ "INIT without force while tracking", INIT, 201, 0, -EBUSY, State::Inactive, 0,
		  { { ERR, init_failed(-16) } } },
		{ "INIT after -EBUSY succeeds", INIT, 201, 0, 0, State::Tracking, 201, { { INFO, kInitSuccess } } },
		{ "INIT of no task while tracking", INIT_FORCE, 99999, 0, -ENODEV, State::Inactive, 0,
		  { { ERR, init_failed(-19) } } },
		{ "INIT again", INIT, 101, 0, 0, State::Tracking, 101, { { INFO, kInitSuccess } } },
		{ "INIT of an exiting render thread", INIT_FORCE, 103, 0, -EINVAL, State::Inactive, 0,
		  { { ERR, init_failed(-22) } } },
		{ "STOP after the failed INIT", STOP, 101, 1, -ENODEV, State::Inactive, 0, { { ERR, stop_ret(-19) } } },
	};
	(void)b;
	daemon();
	for (const Step &s : steps) {
		SCOPED_TRACE(s.name);
		host::log_clear();
		long ret = 0;
		switch (s.cmd) {
		case INIT: ret = init(s.pid); break;
		case INIT_FORCE: ret = init(s.pid, true); break;
		case STOP: ret = stop(s.pid, s.stop_arg); break;
		case DESTROY: ret = destroy(s.pid); break;
		}
		EXPECT_EQ(ret, s.ret);
		EXPECT_STREQ(name(state_now()), name(s.after));
		if (s.after != State::Inactive) {
			EXPECT_EQ(table_check::snapshot().pid, s.tracked);
		}
		EXPECT_EQ(log(), s.lines);
		expect_invariants(s.name);
	}
}

TEST_F(LifecycleTest, InitLoadsTheWholeProcessSortedFromAnyThread)
{
	// Created (and so walked) out of id order.
	Game g = make_game(100, { 105, 103, 101, 104 });
	host::set_flags(g[104], PLAT_PF_EXITING);
	host::walt_set_task_sum(g[103], 5000);
	const uint64_t t0 = host::clock_now();

	ASSERT_EQ(init(103), 0);
	const table_check::TableView v = table_check::snapshot();
	EXPECT_TRUE(v.active);
	EXPECT_EQ(v.ta_grp_task, g.leader);
	EXPECT_EQ(v.pids(), (std::vector<pid_t>{ 100, 101, 103, 105 })); // 104 is exiting
	EXPECT_EQ(v.render_index, 2);
	EXPECT_EQ(v.window_start, t0);
	EXPECT_FALSE(v.stop);
	for (const table_check::EntryView &e : v.entries) {
		SCOPED_TRACE(e.pid);
		EXPECT_EQ(e.task, g[e.pid]);
		EXPECT_EQ(e.frame_demand, 0u);
		EXPECT_EQ(e.last_walt_ravg_sum, 0u); // no sample at INIT
		EXPECT_TRUE(e.wakers.empty());
		EXPECT_EQ(e.woken_count, 0u);
		EXPECT_FALSE(e.exited);
	}
}

TEST_F(LifecycleTest, ForceInitSwitchesProcessesInOneStep)
{
	Game a = make_game(100, { 101 });
	Game b = make_game(200, { 201, 202 });
	ASSERT_EQ(init(101), 0);
	host::wake_up(a[100], a[101]);
	ASSERT_EQ(stop(101, 1), 0);

	ASSERT_EQ(init(202, true), 0);
	const table_check::TableView v = table_check::snapshot();
	EXPECT_EQ(v.ta_grp_task, b.leader);
	EXPECT_EQ(v.pids(), (std::vector<pid_t>{ 200, 201, 202 }));
	EXPECT_EQ(v.render_index, 2);
	EXPECT_FALSE(v.stop);
	// Wake-ups of the old process are no longer recorded, the new one's are.
	host::wake_up(a[100], a[101]);
	host::wake_up(b[201], b[202]);
	const table_check::TableView w = table_check::snapshot();
	EXPECT_EQ(w.entry(202)->wakers, (std::vector<int32_t>{ 1 }));
	EXPECT_EQ(w.entry(201)->woken_count, 0u);
}

TEST_F(LifecycleTest, CopyAndAllocationFailuresChangeNothing)
{
	Game g = make_game(100, { 101 });
	ASSERT_EQ(init(101), 0);
	host::log_clear();

	struct Case {
		const char *name;
		unsigned int nr;
		size_t size;
		size_t mapped;
		bool fail_alloc;
		long ret;
		std::vector<Line> lines;
	};
	const Case cases[] = {
		{ "INIT unmapped", INIT_RENDER_PID, 8, 0, false, -EFAULT, {} },
		{ "INIT half mapped", INIT_RENDER_PID, 8, 4, false, -EFAULT, {} },
		{ "INIT without memory", INIT_RENDER_PID, 8, 8, true, -ENOMEM, {} },
		{ "STOP unmapped", STOP_RENDER_RT, 8, 4, false, -EFAULT,
		  { { ERR, "render_rt: related_stop copy_from_user fail.\n" }, { ERR, stop_ret(-14) } } },
		{ "DESTROY unmapped", DESTROY_RENDER_RT, 4, 2, false, -EFAULT,
		  { { ERR, "render_rt: related_tid copy_from_user fail.\n" }, { ERR, destroy_ret(-14) } } },
	};
	// Every record names the tracked thread; STOP would pause, INIT (no
	// force) would fail with -EBUSY and DESTROY would end tracking.
	const unsigned char rec[8] = { 101, 0, 0, 0, 1, 0, 0, 0 };
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		host::log_clear();
		if (c.fail_alloc)
			host::fail_atomic_allocs(1);
		const unsigned long addr = daemon().place_partial(rec, c.size, c.mapped);
		EXPECT_EQ(daemon().ioctl(PERF_CTRL_IOC(3, c.nr, c.size), addr), c.ret);
		EXPECT_EQ(log(), c.lines);
		EXPECT_STREQ(name(state_now()), "Tracking");
		EXPECT_EQ(table_check::snapshot().pid, 101);
	}
	EXPECT_EQ(host::live_allocations(), 0u);
	(void)g;
}

TEST_F(LifecycleTest, ProcessOfMoreThan512ThreadsLoadsTheFirst512NonExitingOnes)
{
	// Walk order: the leader (id 5000), then ids 4999, 4998, ... downwards.
	std::vector<pid_t> tids;
	for (pid_t i = 1; i <= 600; i++)
		tids.push_back(5000 - i);
	Game g = make_game(5000, tids);
	// Two of the first 512 are exiting, so the walk reaches two more.
	host::set_flags(g[4990], PLAT_PF_EXITING);
	host::set_flags(g[4900], PLAT_PF_EXITING);

	ASSERT_EQ(init(4600), 0);
	const table_check::TableView v = table_check::snapshot();
	ASSERT_EQ(v.nr_threads, RENDER_RT_MAX_NR);
	// Met: 5000, then 4999 .. 4487 minus the two exiting ones.
	std::vector<pid_t> want;
	for (pid_t p = 4487; p <= 5000; p++)
		if (p != 4990 && p != 4900)
			want.push_back(p);
	EXPECT_EQ(v.pids(), want);
	EXPECT_EQ(v.render_index, v.index_of(4600));
	expect_invariants("512 loaded");

	host::log_clear();
	EXPECT_EQ(init(4486, true), -EINVAL); // 4486 is the 515th thread met
	EXPECT_EQ(log(), (std::vector<Line>{ { ERR, init_failed(-22) } }));
	EXPECT_FALSE(table_check::snapshot().active);
}

TEST_F(LifecycleTest, RenderIdIsLookedUpInTheCallersNamespaceAndComparedKernelWide)
{
	struct Case {
		const char *name;
		pid_t vpid; // the render thread's id in the daemon's namespace
		long ret;
	};
	const Case cases[] = {
		{ "ids differ", 7, -EINVAL },
		{ "ids happen to agree", 302, 0 },
	};
	Game g = make_game(300, { 301, 302 });
	host::pid_namespace *ns = host::create_pid_ns();
	host::set_task_pid_ns(daemon().task(), ns, 1);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		host::set_task_pid_ns(g[302], ns, c.vpid);
		EXPECT_EQ(init(c.vpid, true), c.ret);
		EXPECT_EQ(table_check::snapshot().active, c.ret == 0);
		expect_invariants(c.name);
	}
	// The kernel-wide id means nothing in the daemon's namespace.
	EXPECT_EQ(init(301, true), -ENODEV);
}

// Every way tracking ends gives back every task reference the table took:
// once the process is gone and a grace period has passed, no task is left.
TEST_F(LifecycleTest, NoTaskReferenceOutlivesTracking)
{
	enum End { BY_DESTROY, BY_BUSY_INIT, RENDER_EXIT, LEADER_EXIT, FORCE_SWITCH, FAILED_FORCE_INIT };
	struct Case {
		const char *name;
		End end;
	};
	const Case cases[] = {
		{ "DESTROY_RENDER_RT", BY_DESTROY },
		{ "INIT without force (-EBUSY)", BY_BUSY_INIT },
		{ "exit of the render thread", RENDER_EXIT },
		{ "exit of the group leader", LEADER_EXIT },
		{ "INIT force of another process", FORCE_SWITCH },
		{ "INIT force of no task", FAILED_FORCE_INIT },
	};
	daemon();
	Game other = make_game(900, { 901 });
	host::rcu_barrier();
	const size_t baseline = host::live_task_count();
	pid_t next = 1000;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		const pid_t leader = next;
		next += 10;
		Game g = make_game(leader, { leader + 1, leader + 2, leader + 3 });
		ASSERT_EQ(init(leader + 2), 0);
		host::spawn_thread(g[leader + 1], leader + 5, "born"); // a birth takes one more
		host::exit_task(g[leader + 3]); // an exited entry keeps its reference
		switch (c.end) {
		case BY_DESTROY: ASSERT_EQ(destroy(leader + 2), 0); break;
		case BY_BUSY_INIT: ASSERT_EQ(init(901), -EBUSY); break;
		case RENDER_EXIT: host::exit_task(g[leader + 2]); break;
		case LEADER_EXIT: host::exit_task(g.leader); break;
		case FORCE_SWITCH:
			ASSERT_EQ(init(901, true), 0);
			ASSERT_EQ(destroy(901), 0);
			break;
		case FAILED_FORCE_INIT: ASSERT_EQ(init(99999, true), -ENODEV); break;
		}
		EXPECT_FALSE(table_check::snapshot().active);
		expect_invariants(c.name);
		for (pid_t t : { leader + 1, leader + 2, leader + 5, leader })
			if (task_struct *p = host::task_by_pid(t))
				host::exit_task(p);
		host::rcu_barrier();
		EXPECT_EQ(host::live_task_count(), baseline);
	}
	(void)other;
}

// A force INIT of the process already tracked hands the table's reference
// on each task still there over to the new table, gives back those of the
// tasks that left and takes one on each new task: once tracking has ended
// and every task has exited, none is left alive, and none went early (a
// reference dropped twice aborts, a task freed under the table is a use
// after free).
TEST_F(LifecycleTest, ForceInitOfTheTrackedProcessHandsItsReferencesOver)
{
	daemon();
	host::rcu_barrier();
	const size_t baseline = host::live_task_count();
	Game g = make_game(100, { 101, 102, 103, 104 });
	ASSERT_EQ(init(102), 0);
	host::spawn_thread(g[101], 105, "born"); // in the table by its birth
	host::exit_task(g[103]);                 // an exited entry keeps its reference
	host::create_thread(g.leader, 106, "unseen"); // in the process, not in the table

	ASSERT_EQ(init(101, true), 0);
	EXPECT_EQ(table_check::snapshot().pids(), (std::vector<pid_t>{ 100, 101, 102, 104, 105, 106 }));
	expect_invariants("re-INIT of a changed process");
	ASSERT_EQ(init(104, true), 0);
	EXPECT_EQ(table_check::snapshot().render_index, 3);
	expect_invariants("re-INIT of the same threads");
	ASSERT_EQ(destroy(104), 0);

	for (pid_t t : { 101, 102, 104, 105, 106, 100 })
		host::exit_task(host::task_by_pid(t));
	host::rcu_barrier();
	EXPECT_EQ(host::live_task_count(), baseline);
}

// A thread (or the leader) that has passed the exit probe but is not yet
// flagged exiting when INIT walks the process is loaded unmarked, and its
// exit is never reported.  The table's reference keeps each such task valid
// until tracking ends; later commands and events touch the entries safely
// (AddressSanitizer would report the freed task otherwise).
TEST_F(LifecycleTest, TasksPastTheExitProbeAtInitStayValidUntilTrackingEnds)
{
	daemon();
	Game bystander = make_game(900, { 901 });
	host::rcu_barrier();
	const size_t baseline = host::live_task_count();

	Game g = make_game(100, { 101, 102 });
	host::walt_set_task_sum(g[101], 4000000);
	for (pid_t t : { 100, 101, 102 })
		host::exit_probe(g[t]); // nothing tracked yet: the probe records nothing
	ASSERT_EQ(init(102), 0);
	EXPECT_EQ(table_check::snapshot().pids(), (std::vector<pid_t>{ 100, 101, 102 }));
	for (pid_t t : { 101, 102, 100 })
		host::exit_finish(g[t]);
	host::rcu_barrier();
	// Only the table's references keep them: the world let go of them.
	EXPECT_EQ(host::live_task_count(), baseline + 3);

	// The next frame samples every entry through its task pointer.
	host::clock_advance(16000000);
	render_rt rec = filled<render_rt>(102);
	EXPECT_EQ(get_rt(rec), 0);
	EXPECT_EQ(rec.utils[0].pid, 102);
	EXPECT_EQ(table_check::snapshot().entry(101)->frame_demand, 256u);
	// An exit elsewhere compares against the group leader's process.
	host::exit_task(bystander[901]);
	// A birth and a wake-up by another process pass by the table.
	host::spawn_thread(bystander.leader, 0, "late");
	host::wake_up(bystander.leader, daemon().task());
	EXPECT_TRUE(table_check::snapshot().active);
	expect_invariants("after the dead process's frame");

	ASSERT_EQ(destroy(102), 0);
	host::rcu_barrier();
	EXPECT_EQ(host::live_task_count(), baseline); // 901 gone, "late" born
}

// The same for one thread of a live process: its entry is moved by a birth
// in front of it, woken and sampled after its task would have been freed.
TEST_F(LifecycleTest, ThreadPastTheExitProbeAtInitSurvivesBirthsWakeUpsAndFrames)
{
	daemon();
	host::rcu_barrier();
	const size_t baseline = host::live_task_count();

	Game g = make_game(100, { 101, 102 });
	host::exit_probe(g[101]);
	ASSERT_EQ(init(102), 0);
	host::exit_finish(g[101]);
	host::rcu_barrier();
	EXPECT_EQ(host::live_task_count(), baseline + 3);

	task_struct *front = host::spawn_thread(g[102], 50, "front"); // moves every entry up
	host::wake_up(g[102], g[101]);
	host::clock_advance(16000000);
	render_rt rec = filled<render_rt>(102);
	EXPECT_EQ(get_rt(rec), 0);
	EXPECT_EQ(table_check::snapshot().pids(), (std::vector<pid_t>{ 50, 100, 101, 102 }));
	expect_invariants("after the birth and the frame");

	host::exit_task(front);
	host::exit_task(g[102]); // the render thread: tracking ends
	EXPECT_FALSE(table_check::snapshot().active);
	host::exit_task(g[100]);
	host::rcu_barrier();
	EXPECT_EQ(host::live_task_count(), baseline);
}

} // namespace
} // namespace tracking_test
