// SPDX-License-Identifier: GPL-2.0
//
// Shared pieces of the tracking tests: the loaded module, a daemon, a game
// process built from a list of thread ids, the render commands as calls,
// and the kernel log as plain lines.
#ifndef TAVRIK_TESTS_TRACKING_TRACKING_TEST_H
#define TAVRIK_TESTS_TRACKING_TRACKING_TEST_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/testing.h"
#include "tests/support/kernel_log.h"
#include "table_check.h"
#include "tavrik/perf_ctrl.h"

namespace tracking_test {

using kernel_log::ERR;
using kernel_log::fmt;
using kernel_log::INFO;
using kernel_log::Line;
using kernel_log::log;
using kernel_log::WARN;

// A process built by the test: its leader and its threads by id.
struct Game {
	task_struct *leader = nullptr;
	std::map<pid_t, task_struct *> threads; // leader included

	task_struct *operator[](pid_t tid) const { return threads.at(tid); }
};

// A process whose leader has id `leader` and whose other threads have the
// given ids (0: the next free one), created in that order (the walk's
// order), without hooks.
inline Game make_game(pid_t leader, const std::vector<pid_t> &tids, const char *comm = "game")
{
	Game g;
	g.leader = host::create_process(leader, comm);
	g.threads[plat_task_pid(g.leader)] = g.leader;
	for (pid_t tid : tids) {
		task_struct *t = host::create_thread(g.leader, tid, comm);
		g.threads[plat_task_pid(t)] = t;
	}
	return g;
}

// A render_rt or render_ht whose bytes are all `fill`, for telling written
// bytes from the caller's.
template <class T> T filled(pid_t render_pid, unsigned char fill = 0xA5)
{
	T rec;
	std::memset(&rec, fill, sizeof(rec));
	rec.render_pid = render_pid;
	return rec;
}

// Loads the module once per test process, gives every test a daemon
// (created on first use, so that a test can lay out its world first) and a
// clean log, and checks the table's invariants at the end of every test.
class TrackingTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(host::testing::ensure_module_loaded(), 0);
		host::log_clear();
	}

	void TearDown() override { EXPECT_EQ(table_check::check_table(), ""); }

	host::testing::Daemon &daemon()
	{
		if (!daemon_)
			daemon_ = std::make_unique<host::testing::Daemon>();
		return *daemon_;
	}

	long init(pid_t render_pid, bool force = false)
	{
		render_init_paras p{};
		p.render_pid = render_pid;
		p.force_init = force;
		return daemon().call(INIT_RENDER_PID, p);
	}
	long stop(pid_t render_pid, int32_t on)
	{
		render_stop s{ render_pid, on };
		return daemon().call(STOP_RENDER_RT, s);
	}
	long destroy(pid_t render_pid)
	{
		int32_t pid = render_pid;
		return daemon().call(DESTROY_RENDER_RT, pid);
	}
	long get_rt(render_rt &rec) { return daemon().call(GET_RENDER_RT, rec); }
	long get_ht(render_ht &rec) { return daemon().call(GET_RENDER_HT, rec); }
	long frame_info(upload_frame_msg &m) { return daemon().call(GET_FRAME_INFO, m); }

	// Invariants after a step; the message names the step.
	void expect_invariants(const char *step) { EXPECT_EQ(table_check::check_table(), "") << step; }

private:
	std::unique_ptr<host::testing::Daemon> daemon_;
};

} // namespace tracking_test

#endif // TAVRIK_TESTS_TRACKING_TRACKING_TEST_H
