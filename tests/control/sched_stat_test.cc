// SPDX-License-Identifier: GPL-2.0
//
// GET_SCHED_STAT: the counters, the failures with their two log lines, and
// the learning of the "game" group's id.
#include <cstring>
#include <map>

#include "control_test.h"

namespace control_test {
namespace {

// Every byte starts as 0xa5, padding included, so a test can compare the answer with a copy of
// what was sent and see exactly which bytes the query wrote. Only pid carries meaning on the way
// in.
sched_stat request_for(pid_t pid)
{
	sched_stat st;
	std::memset(&st, 0xa5, sizeof(st));
	st.pid = pid;
	return st;
}

class SchedStatTest : public ControlTest {
protected:
	// A null group detaches the new thread, which is how the "" steps of the scenarios get a
	// thread without a cpu css.
	task_struct *thread_in(host::cgroup *cg)
	{
		task_struct *t = host::create_thread(leader_, 0, "worker");
		if (cg)
			host::cgroup_attach(t, cg);
		else
			host::cgroup_detach(t);
		return t;
	}

	// Created while the fixture is constructed, so the process exists before SetUp runs.
	task_struct *leader_ = host::create_process(0, "game");
};

TEST_F(SchedStatTest, ReportsTheThreadsOwnCountersAndKeepsThePadding)
{
	task_struct *thread = host::create_thread(leader_, 0, "RenderThread");
	// A thread without a css is refused until the game id is learnt, so this one needs a group
	// even though the test is about counters.
	host::cgroup_attach(thread, host::cgroup_root());
	// The leader gets different numbers, so an answer taken from the process leader instead of the
	// queried thread would show.
	host::set_sched_counters(leader_, { 1, 2, 3, 4 });
	host::set_sched_counters(thread, { 1000000007ull, 55555, 42, 0 });
	host::set_schedstats_enabled(true);
	host::add_iowait(thread, 999);

	sched_stat st = request_for(plat_task_pid(thread));
	const sched_stat sent = st;
	ASSERT_EQ(daemon().call(GET_SCHED_STAT, st), 0);
	EXPECT_EQ(st.pid, sent.pid);
	EXPECT_EQ(st.sum_exec_runtime, 1000000007ull);
	EXPECT_EQ(st.run_delay, 55555u);
	EXPECT_EQ(st.pcount, 42u);
	EXPECT_EQ(st.io_wait_time, 999u);
	EXPECT_EQ(std::memcmp(&st.__pad0, &sent.__pad0, sizeof(st.__pad0)), 0);
	EXPECT_EQ(std::memcmp(st.__pad1, sent.__pad1, sizeof(st.__pad1)), 0);
	EXPECT_TRUE(log().empty());
}

TEST_F(SchedStatTest, MissingThreadsFailWithTwoLinesAndAnUntouchedBuffer)
{
	// Zero and negative ids get the same answer as an id nobody has; none of them selects the
	// caller or a group of tasks.
	for (pid_t pid : { 999999, 0, -1, -12345 }) {
		SCOPED_TRACE(pid);
		host::log_clear();
		sched_stat st = request_for(pid);
		const sched_stat sent = st;
		EXPECT_EQ(daemon().call(GET_SCHED_STAT, st), -ENOENT);
		EXPECT_EQ(std::memcmp(&st, &sent, sizeof(st)), 0);
		// The second line carries the result as a number: -ENOENT is -2.
		EXPECT_EQ(log(), (std::vector<Line>{
					 { ERR, fmt("perf_ctrl: get_schedstat: get task from pid=%d fail\n", pid) },
					 { ERR, "perf_ctrl: perf_ctrl_get_sched_stat: fail, ret=-2\n" },
				 }));
	}
}

TEST_F(SchedStatTest, CopyInFaultIsLogged)
{
	sched_stat st = request_for(plat_task_pid(leader_));
	// All but the last byte of the record is mapped, so a copy of the full size fails although the
	// pid itself could be read.
	const unsigned long addr = daemon().place_partial(&st, sizeof(st), sizeof(st) - 1);
	EXPECT_EQ(daemon().ioctl(PERF_CTRL_GET_SCHED_STAT, addr), -EFAULT);
	EXPECT_EQ(log(), (std::vector<Line>{ { ERR, "perf_ctrl: perf_ctrl_get_sched_stat: copy_from_user fail\n" } }));
}

// A step queries a fresh thread of the named group ("" for a thread with no
// cpu css); "recreate game" removes the game group and makes a new one.
struct Step {
	const char *group;
	int expected; // in_game_group, or a negative result
};
struct Scenario {
	const char *name;
	std::vector<Step> steps;
};

// Gives googletest the scenario's name to print in place of a dump of the struct's bytes.
void PrintTo(const Scenario &s, std::ostream *os) { *os << s.name; }

class GameGroupTest : public SchedStatTest, public ::testing::WithParamInterface<Scenario> {};

// The steps of a scenario run in order against the same module, so an id learnt in one step still
// counts in the later ones.
TEST_P(GameGroupTest, LearnsTheIdOnceFromTheFirstGameThread)
{
	std::map<std::string, host::cgroup *> groups;
	// Creates a group on first use and hands back the same one afterwards, so two "game" steps
	// share one id.
	auto group = [&](const std::string &name) {
		if (!groups.count(name))
			groups[name] = host::cgroup_create(name.c_str());
		return groups[name];
	};

	int i = 0;
	for (const Step &s : GetParam().steps) {
		SCOPED_TRACE(fmt("step %d: %s", i++, s.group));
		if (std::string(s.group) == "recreate game") {
			// The host keeps removed groups alive but drops its last
			// pointer to them at exit; keep one so that the leak checker
			// does not report the group.
			static auto *removed = new std::vector<host::cgroup *>;
			removed->push_back(group("game"));
			host::cgroup_remove(group("game"));
			// Replacing the map entry makes later "game" steps attach to the new group. The
			// expected value of a "recreate game" step is not read.
			groups["game"] = host::cgroup_create("game");
			continue;
		}
		task_struct *t = thread_in(*s.group ? group(s.group) : nullptr);
		host::log_clear();
		sched_stat st = request_for(plat_task_pid(t));
		const long ret = daemon().call(GET_SCHED_STAT, st);
		if (s.expected < 0) {
			EXPECT_EQ(ret, s.expected);
			EXPECT_EQ(log(), (std::vector<Line>{
						 { ERR, fmt("perf_ctrl: get_schedstat: get cgroup_subsys from pid=%d fail\n",
							    plat_task_pid(t)) },
						 { ERR, fmt("perf_ctrl: perf_ctrl_get_sched_stat: fail, ret=%d\n", s.expected) },
					 }));
			continue;
		}
		EXPECT_EQ(ret, 0);
		// The success values 0 and 1 are turned into a bool before the comparison.
		EXPECT_EQ(st.in_game_group, s.expected != 0);
		EXPECT_TRUE(log().empty());
	}
}

// The same css-less thread is answered in two ways: -ENOENT while no id is known, as in the first
// step of NoCssBeforeLearningFails, and 0 with in_game_group false once a game thread has been
// seen.
const Scenario scenarios[] = {
	{ "GameFirst", { { "game", 1 }, { "background", 0 }, { "game", 1 }, { "", 0 } } },
	{ "OtherGroupFirstIsNotInTheGame", { { "background", 0 }, { "game", 1 }, { "background", 0 } } },
	{ "NearNamesNeverMatch", { { "games", 0 }, { "game1", 0 }, { "Game", 0 }, { "gam", 0 }, { "game", 1 },
				   { "games", 0 } } },
	{ "NoCssBeforeLearningFails", { { "", -ENOENT }, { "game", 1 }, { "", 0 } } },
	{ "LearntOnceRecreatedGroupIsNotTheGame", { { "game", 1 }, { "recreate game", 0 }, { "game", 0 } } },
};
// The scenario names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Scenarios, GameGroupTest, ::testing::ValuesIn(scenarios),
			 [](const auto &info) { return std::string(info.param.name); });

} // namespace
} // namespace control_test
