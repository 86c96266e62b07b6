// SPDX-License-Identifier: GPL-2.0
//
// Births, exits and wake-ups of the tracked process as the scheduler
// delivers them: where new threads go, how stored waker indexes follow,
// what an exit records or ends, which wake-ups are recorded, and the
// rate-limited warnings.
#include "tracking_test.h"

namespace tracking_test {
namespace {

using table_check::snapshot;
using table_check::TableView;

std::string birth_refused(int reason, int index)
{
	return fmt("Error [%s %d] reason=%d index=%d\n", "add_render_rthread", 346, reason, index);
}
std::string exit_not_found(const char *comm, pid_t pid)
{
	return fmt("[%s %d] fail to find the task comm=%s pid=%d\n", "remove_render_rthread", 418, comm, pid);
}
const std::string kUntrackedWaker = fmt("[%s %d] reason=%d\n", "add_waker_to_render_rthread", 486, 2);

// The wakers of pid's entry as pids (each stored index looked up).
std::vector<pid_t> waker_pids(const TableView &v, pid_t pid)
{
	std::vector<pid_t> out;
	for (int32_t i : v.entry(pid)->wakers)
		out.push_back(v.entries.at(i).pid);
	return out;
}

class HooksTest : public TrackingTest {
protected:
	// Leader 100, threads 200 and 300 (the render thread); 200 woke 300
	// and 100 woke 200 before the event under test.
	void SetUp() override
	{
		TrackingTest::SetUp();
		g_ = make_game(100, { 200, 300 });
		ASSERT_EQ(init(300), 0);
		host::wake_up(g_[200], g_[300]);
		host::wake_up(g_[100], g_[200]);
		host::log_clear();
	}
	Game g_;
};

TEST_F(HooksTest, BirthsGoInPidOrderAndStoredWakersKeepNamingTheirThreads)
{
	struct Case {
		const char *name;
		pid_t creator;
		pid_t tid;
		bool exit_first; // the tid belonged to an exited entry
		std::vector<pid_t> pids;
	};
	const Case cases[] = {
		{ "in front", 300, 50, false, { 50, 100, 200, 300 } },
		{ "in the middle", 100, 250, false, { 100, 200, 250, 300 } },
		{ "at the back", 200, 400, false, { 100, 200, 300, 400 } },
		{ "into an exited entry", 100, 200, true, { 100, 200, 300 } },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		ASSERT_EQ(init(300, true), 0);
		host::wake_up(g_[200], g_[300]);
		host::wake_up(g_[100], g_[200]);
		if (c.exit_first) {
			host::exit_task(g_[200]);
			ASSERT_TRUE(snapshot().entry(200)->exited);
		}
		host::log_clear();
		task_struct *born = host::spawn_thread(g_[c.creator], c.tid, "born");
		const TableView v = snapshot();
		EXPECT_EQ(v.pids(), c.pids);
		EXPECT_EQ(v.nr_threads, static_cast<int>(c.pids.size()));
		EXPECT_EQ(v.entries.at(v.render_index).pid, 300);
		const table_check::EntryView &e = *v.entry(c.tid);
		EXPECT_EQ(e.task, born);
		EXPECT_FALSE(e.exited);
		EXPECT_EQ(e.frame_demand, 0u);
		// The creator is the new thread's first waker.
		EXPECT_EQ(waker_pids(v, c.tid), (std::vector<pid_t>{ c.creator }));
		EXPECT_EQ(e.woken_count, 1u);
		// Earlier records still name the same threads (for the reused
		// entry, the new thread).
		EXPECT_EQ(waker_pids(v, 300), (std::vector<pid_t>{ 200 }));
		if (!c.exit_first) {
			EXPECT_EQ(waker_pids(v, 200), (std::vector<pid_t>{ 100 }));
		}
		EXPECT_TRUE(log().empty());
		expect_invariants(c.name);
		host::exit_task(born);
	}
}

// An interrupt that wakes threads in the middle of a CPU-local read section
// (the per-CPU rwlock allows one with interrupts on, though the module's
// recordings keep theirs to interrupts off): its recordings cannot use the
// CPU's record, which the interrupted reader may be writing, and are
// recorded in the table itself, in full.
TEST_F(HooksTest, WakeUpsInAnInterruptOfARecordingAreRecordedInFull)
{
	{
		host::PreemptOff hook_context;
		plat_percpu_reader *mine = &g_rt_cpus[plat_this_cpu()].reader;
		if (!plat_percpu_read_trylock(&g_rt_rwlock, mine)) {
			ADD_FAILURE() << "no CPU-local read section";
			return;
		}
		{
			host::Interrupt irq;
			host::wake_up(g_[100], g_[300]); // a new waker
			host::wake_up(g_[200], g_[300]); // a stored one
		}
		plat_percpu_read_unlock_local(&g_rt_rwlock, mine);
	}
	const TableView v = snapshot();
	EXPECT_EQ(waker_pids(v, 300), (std::vector<pid_t>{ 200, 100 }));
	EXPECT_EQ(v.entry(300)->woken_count, 3u);
	EXPECT_TRUE(log().empty());
}

TEST_F(HooksTest, ForkedProcessIsNotAdded)
{
	task_struct *child = host::spawn_process(g_[200], 0, "forked");
	EXPECT_EQ(snapshot().pids(), (std::vector<pid_t>{ 100, 200, 300 }));
	host::wake_up(g_[200], child);
	host::wake_up(child, g_[300]);
	EXPECT_EQ(snapshot().entry(300)->woken_count, 1u);
	EXPECT_TRUE(log().empty());
}

TEST_F(HooksTest, BirthOfALiveTrackedPidIsRefusedWithItsIndex)
{
	host::wake_up_new_task(g_[100], g_[200]);
	EXPECT_EQ(log(), (std::vector<Line>{ { WARN, birth_refused(2, 1) } }));
	EXPECT_EQ(snapshot().pids(), (std::vector<pid_t>{ 100, 200, 300 }));
}

TEST_F(HooksTest, ThreadRefusedByAFullTableIsNeverTracked)
{
	std::vector<pid_t> tids;
	for (pid_t t = 1001; t < 1001 + RENDER_RT_MAX_NR - 1; t++)
		tids.push_back(t);
	Game big = make_game(1000, tids);
	ASSERT_EQ(init(1001, true), 0);
	ASSERT_EQ(snapshot().nr_threads, RENDER_RT_MAX_NR);
	host::log_clear();

	task_struct *extra = host::spawn_thread(big[1001], 5000, "extra");
	EXPECT_EQ(log(), (std::vector<Line>{ { WARN, birth_refused(1, -1) } }));
	EXPECT_EQ(snapshot().entry(1001)->woken_count, 0u);

	host::log_clear();
	host::wake_up(big[1001], extra); // its own wake-ups: silently ignored
	EXPECT_TRUE(log().empty());
	host::wake_up(extra, big[1001]); // it wakes a tracked thread
	EXPECT_EQ(log(), (std::vector<Line>{ { WARN, kUntrackedWaker } }));
	EXPECT_EQ(snapshot().entry(1001)->woken_count, 0u);
	host::log_clear();
	host::exit_task(extra);
	EXPECT_EQ(log(), (std::vector<Line>{ { WARN, exit_not_found("extra", 5000) } }));
	EXPECT_TRUE(snapshot().active);
}

TEST_F(HooksTest, ExitOfAThreadSamplesAndMarksItAndItStaysFindable)
{
	host::clock_advance(16000000);
	host::walt_set_task_sum(g_[200], 8000000);
	const uint64_t window_start = snapshot().window_start;

	host::exit_probe(g_[200]);
	TableView v = snapshot();
	EXPECT_TRUE(v.entry(200)->exited);
	EXPECT_EQ(v.entry(200)->frame_demand, 512u);
	EXPECT_EQ(v.entry(200)->last_walt_ravg_sum, 8000000u);
	EXPECT_EQ(v.window_start, window_start);
	EXPECT_EQ(waker_pids(v, 200), (std::vector<pid_t>{ 100 })); // its records stay
	// Still found while its entry remains: wake-ups by it and of it count.
	host::wake_up(g_[200], g_[100]);
	host::wake_up(g_[300], g_[200]);
	v = snapshot();
	EXPECT_EQ(waker_pids(v, 100), (std::vector<pid_t>{ 200 }));
	EXPECT_EQ(waker_pids(v, 200), (std::vector<pid_t>{ 100, 300 }));
	EXPECT_TRUE(log().empty());
	host::exit_finish(g_[200]);
}

TEST_F(HooksTest, ExitOfTheRenderThreadOrTheLeaderEndsTracking)
{
	struct Case {
		const char *name;
		pid_t exiting;
		const char *comm;
	};
	const Case cases[] = {
		{ "render thread", 300, "render" },
		{ "group leader", 100, "leader" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		Game g = make_game(c.exiting == 100 ? 2000 : 3000, { 0, 0 });
		std::vector<task_struct *> t;
		for (auto &[pid, task] : g.threads)
			t.push_back(task);
		task_struct *render = t[2];
		task_struct *exiting = c.exiting == 100 ? g.leader : render;
		host::set_comm(exiting, c.comm);
		ASSERT_EQ(init(plat_task_pid(render), true), 0);
		host::log_clear();

		host::exit_task(exiting);
		EXPECT_EQ(log(), (std::vector<Line>{ { WARN, exit_not_found(c.comm, plat_task_pid(exiting)) } }));
		EXPECT_FALSE(snapshot().active);
		const std::vector<pid_t> pids = snapshot().pids();
		// Later events change nothing.
		host::log_clear();
		task_struct *late = host::spawn_thread(t[1], 0, "late");
		host::wake_up(t[1], c.exiting == 100 ? render : g.leader);
		host::exit_task(late);
		EXPECT_TRUE(log().empty());
		EXPECT_EQ(snapshot().pids(), pids);
		EXPECT_EQ(snapshot().nr_threads, static_cast<int>(pids.size()));
		expect_invariants(c.name);
	}
}

TEST_F(HooksTest, ExitOfAnUntrackedThreadOfTheProcessWarns)
{
	task_struct *quiet = host::create_thread(g_.leader, 700, "quiet"); // no hook ran
	host::exit_task(quiet);
	EXPECT_EQ(log(), (std::vector<Line>{ { WARN, exit_not_found("quiet", 700) } }));
	EXPECT_TRUE(snapshot().active);
	EXPECT_EQ(snapshot().pids(), (std::vector<pid_t>{ 100, 200, 300 }));
}

TEST_F(HooksTest, OnlyWakeUpsBetweenTwoTrackedThreadsAreRecorded)
{
	Game other = make_game(800, { 801 });
	task_struct *quiet = host::create_thread(g_.leader, 700, "quiet");
	struct Case {
		const char *name;
		task_struct *waker;
		task_struct *woken;
		std::vector<pid_t> wakers_of_100; // afterwards
		uint32_t woken_count_of_100;
		std::vector<Line> lines;
	};
	const Case cases[] = {
		{ "within the process", g_[300], g_[100], { 300 }, 1, {} },
		{ "the same waker again", g_[300], g_[100], { 300 }, 2, {} },
		{ "a second waker", g_[200], g_[100], { 300, 200 }, 3, {} },
		{ "into the process from another", other[801], g_[100], { 300, 200 }, 3, {} },
		{ "out of the process", g_[100], other[801], { 300, 200 }, 3, {} },
		{ "by an untracked thread of the process", quiet, g_[100], { 300, 200 }, 3,
		  { { WARN, kUntrackedWaker } } },
		{ "of an untracked thread of the process", g_[100], quiet, { 300, 200 }, 3, {} },
		{ "a thread waking itself", g_[100], g_[100], { 300, 200, 100 }, 4, {} },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		host::log_clear();
		host::wake_up(c.waker, c.woken, 3);
		const TableView v = snapshot();
		EXPECT_EQ(waker_pids(v, 100), c.wakers_of_100);
		EXPECT_EQ(v.entry(100)->woken_count, c.woken_count_of_100);
		EXPECT_EQ(log(), c.lines);
		expect_invariants(c.name);
	}
}

TEST_F(HooksTest, NinthDistinctWakerIsCountedButNotStored)
{
	std::vector<task_struct *> wakers;
	for (int i = 0; i < 9; i++)
		wakers.push_back(host::spawn_thread(g_[300], 400 + i, "waker"));
	for (task_struct *w : wakers)
		host::wake_up(w, g_[200]);
	host::wake_up(wakers[8], g_[200]);
	const TableView v = snapshot();
	EXPECT_EQ(waker_pids(v, 200), (std::vector<pid_t>{ 100, 400, 401, 402, 403, 404, 405, 406 }));
	EXPECT_EQ(v.entry(200)->woken_count, 1u + 9u + 1u);
	expect_invariants("nine wakers");
}

TEST_F(HooksTest, NothingHappensWhileAnOopsIsPrinted)
{
	const TableView before = snapshot();
	host::set_oops_in_progress(1);
	task_struct *born = host::spawn_thread(g_[100], 500, "born");
	host::wake_up(g_[100], g_[300]);
	host::exit_task(g_[300]);
	host::set_oops_in_progress(0);
	const TableView after = snapshot();
	EXPECT_TRUE(after.active);
	EXPECT_EQ(after.pids(), before.pids());
	EXPECT_EQ(after.entry(300)->woken_count, before.entry(300)->woken_count);
	EXPECT_TRUE(log().empty());
	(void)born;
	ASSERT_EQ(destroy(300), 0);
}

// Without the exit probe, exits are simply not reported: the module still
// loads and answers, and a tracked thread that exits keeps its entry
// unmarked, even the render thread.
TEST(KprobeMissingTest, ExitsLeaveTheTableUntouched)
{
	host::fail_registration(host::Reg::Kprobe, -ENOENT);
	ASSERT_EQ(host::testing::ensure_module_loaded(), 0);
	EXPECT_EQ(host::log_count(fmt("perf_ctrl: register_kprobe failed, returned %d\n", -ENOENT), ERR), 1u);

	Game g = make_game(100, { 200, 300 });
	host::testing::Daemon d;
	render_init_paras p{};
	p.render_pid = 300;
	ASSERT_EQ(d.call(INIT_RENDER_PID, p), 0);
	host::walt_set_task_sum(g[200], 4000000);
	host::clock_advance(16000000);
	const TableView before = snapshot();
	host::log_clear();

	host::exit_task(g[200]);
	host::exit_task(g[300]);

	const TableView after = snapshot();
	EXPECT_TRUE(after.active);
	EXPECT_EQ(after.pids(), before.pids());
	for (pid_t pid : { 100, 200, 300 }) {
		SCOPED_TRACE(pid);
		EXPECT_FALSE(after.entry(pid)->exited);
		EXPECT_EQ(after.entry(pid)->frame_demand, before.entry(pid)->frame_demand);
	}
	EXPECT_TRUE(log().empty());
	EXPECT_EQ(table_check::check_table(), "");
}

} // namespace
} // namespace tracking_test
