// SPDX-License-Identifier: GPL-2.0
//
// The opener-credential rule: the commands that change another task's
// scheduling or the tracking state need a file opened with CAP_SYS_NICE;
// the queries do not.  The rights are the opener's, checked on the file.
#include "control/dispatch.h"

#include <cstring>

#include "control_test.h"

namespace control_test {
namespace {

constexpr int SYS_NICE = PLAT_CAP_SYS_NICE;

bool privileged(unsigned int nr)
{
	switch (nr) {
	case INIT_RENDER_PID:
	case STOP_RENDER_RT:
	case DESTROY_RENDER_RT:
	case SET_VIP_PRIO:
	case SELECT_PIPELINE_CPU:
	case PIPELINE_TASK_BOOST:
		return true;
	default:
		return false;
	}
}

// What the privileged commands change, as a root daemon left it: a game
// tracked, one thread boosted and placed.
class PermissionTest : public ControlTest {
protected:
	void SetUp() override
	{
		ControlTest::SetUp();
		game_ = host::create_process(0, "game");
		render_ = host::create_thread(game_, 0, "RenderThread");
		worker_ = host::create_thread(game_, 0, "worker");

		render_init_paras init = { plat_task_pid(render_), false, {} };
		ASSERT_EQ(daemon().call(INIT_RENDER_PID, init), 0);
		pipeline_info boost = {};
		boost.uclamp_value = 50;
		boost.pipeline_tasks_info[0] = { plat_task_pid(worker_), 0 };
		ASSERT_EQ(daemon().call(PIPELINE_TASK_BOOST, boost), 0);
		pipeline_info select = {};
		select.heavy_nr = 1;
		select.pipeline_tasks_info[0] = { plat_task_pid(worker_), 0 };
		ASSERT_EQ(daemon().call(SELECT_PIPELINE_CPU, select), 0);
		ASSERT_EQ(host::walt(worker_)->is_fas_key_task, 1u);
		ASSERT_GE(host::walt(worker_)->pipeline_cpu, 0);
		host::clear_setattr_calls();
		host::log_clear();
	}

	// Each privileged command with a record that would change that state.
	long issue(host::testing::Daemon &d, unsigned int nr)
	{
		const pid_t render = plat_task_pid(render_);
		switch (nr) {
		case INIT_RENDER_PID: {
			render_init_paras r = { plat_task_pid(worker_), true, {} };
			return d.call(nr, r);
		}
		case STOP_RENDER_RT: {
			render_stop r = { render, 1 };
			return d.call(nr, r);
		}
		case DESTROY_RENDER_RT: {
			int32_t r = render;
			return d.call(nr, r);
		}
		case SET_VIP_PRIO: {
			sched_task_config r = { plat_task_pid(worker_), 3 };
			return d.call(nr, r);
		}
		default: {
			// An empty list: releases or unboosts the worker.
			pipeline_info r = {};
			r.heavy_nr = 1;
			return d.call(nr, r);
		}
		}
	}

	// The state of SetUp is untouched: the render thread still tracked
	// (and ranked: STOP not applied), the worker boosted and placed.
	void expect_state_unchanged()
	{
		EXPECT_EQ(host::walt(worker_)->is_fas_key_task, 1u);
		EXPECT_GE(host::walt(worker_)->pipeline_cpu, 0);
		EXPECT_TRUE(host::setattr_calls().empty());
		render_rt rt = {};
		rt.render_pid = plat_task_pid(render_);
		EXPECT_EQ(daemon().call(GET_RENDER_RT, rt), 0) << "tracking goes on";
		EXPECT_EQ(rt.utils[0].pid, plat_task_pid(render_)) << "ranking is not stopped";
	}

	task_struct *game_ = nullptr;
	task_struct *render_ = nullptr;
	task_struct *worker_ = nullptr;
};

TEST_F(PermissionTest, AnOpenerWithoutSysNiceChangesNothing)
{
	// A permissive device rule: anyone may open the node.
	host::set_device_node(0, 0, 0666);
	host::testing::Daemon app(0, "app");
	host::set_creds(app.task(), 1000, 1000);
	app.reopen();

	for (unsigned int nr = 0; nr < PERF_CTRL_MAX_NR; nr++) {
		if (!privileged(nr))
			continue;
		SCOPED_TRACE(fmt("command %u", nr));
		EXPECT_EQ(issue(app, nr), -EPERM);
		EXPECT_TRUE(log().empty()) << "a refusal for want of the capability logs nothing";
		expect_state_unchanged();
	}
	// A malformed request keeps its answer and its line.
	EXPECT_EQ(app.ioctl(PERF_CTRL_DESTROY_RENDER_RT, 0), -EINVAL);
	EXPECT_EQ(log(), (std::vector<Line>{ { ERR, "perf_ctrl: perf_ctrl_ioctl: invalid user uarg\n" } }));
	host::set_device_node(0, 0, 0600);
}

TEST_F(PermissionTest, QueriesStayOpenToAnyOpener)
{
	host::testing::Daemon app(0, "app");
	host::set_capability(app.task(), SYS_NICE, false);
	app.reopen();
	// Zeroed records of the largest size: each query answers on its own
	// terms, never with -EPERM.
	for (unsigned int nr = 0; nr < PERF_CTRL_MAX_NR; nr++) {
		if (privileged(nr) || !g_func_array[nr])
			continue;
		SCOPED_TRACE(fmt("command %u", nr));
		std::vector<unsigned char> rec(sizeof(task_info), 0);
		const long ret = app.call_bytes(nr, rec.data(), rec.size());
		EXPECT_NE(ret, -EPERM);
	}
}

TEST_F(PermissionTest, TheRightsAreTheOpenersNotTheCallers)
{
	// Opened with CAP_SYS_NICE, then the process drops it (or hands the
	// file on): the file keeps the right.
	host::testing::Daemon keeps(0, "keeps");
	host::set_creds(keeps.task(), 1000, 1000);
	ASSERT_FALSE(host::has_capability(keeps.task(), SYS_NICE));
	sched_task_config vip = { plat_task_pid(worker_), 1 };
	EXPECT_EQ(keeps.call(SET_VIP_PRIO, vip), 0);

	// Opened without it, then the process gains it: the file never does.
	host::testing::Daemon lacks(0, "lacks");
	host::set_capability(lacks.task(), SYS_NICE, false);
	lacks.reopen();
	host::set_capability(lacks.task(), SYS_NICE, true);
	EXPECT_EQ(lacks.call(SET_VIP_PRIO, vip), -EPERM);
	EXPECT_EQ(issue(lacks, DESTROY_RENDER_RT), -EPERM);
	expect_state_unchanged();
	// The other capabilities do not stand in for it.
	EXPECT_TRUE(host::has_capability(lacks.task(), 21 /* CAP_SYS_ADMIN */));
}

} // namespace
} // namespace control_test
