// SPDX-License-Identifier: GPL-2.0
//
// The reference daemon's whole loop on the host model: it finds the game,
// tracks its render thread, boosts and places the render thread and its
// wakers frame by frame, follows wakers that drop out, and undoes every
// boost and placement when the game exits or when it is asked to stop.
//
// The daemon's System is the test: each wait is one frame of the game
// (wake-ups, run time, the clock), and the test looks at the kernel's side
// of things (clamps, key-task marks, pipeline CPUs) between frames.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "daemon.h"
#include "host/host.h"
#include "host/testing.h"
#include "tavrik/host_transport.h"

namespace {

struct Game {
	task_struct *leader = host::create_process(0, "tvk-game");
	task_struct *render = host::create_thread(leader, 0, "tvk-render");
	task_struct *a = host::create_thread(leader, 0, "tvk-wakerA");
	task_struct *b = host::create_thread(leader, 0, "tvk-wakerB");
	task_struct *c = host::create_thread(leader, 0, "tvk-wakerC");
	const pid_t render_pid = plat_task_pid(render);
	bool b_wakes_render = true;

	// One frame: A and (while it does) B wake the render thread, C wakes
	// A (depth 2, never boosted); everyone runs a little.
	void play_frame()
	{
		host::wake_up(a, render);
		if (b_wakes_render)
			host::wake_up(b, render);
		host::wake_up(c, a);
		for (task_struct *t : { render, a, b, c })
			host::walt_add_task_sum(t, 2000000);
		host::clock_advance(16000000);
	}
	void busy(task_struct *t) { host::set_util_avg(t, 300, host::clock_now()); }
};

long util_min_of(task_struct *t)
{
	return host::uclamp_req(t, PLAT_UCLAMP_MIN).value;
}

// The daemon's system: every wait is a frame, after `on_frame` (given the
// number of the wait, from 1) has had its say; false from it is SIGTERM.
class HostSystem final : public tavrikd::System {
public:
	std::function<bool(int)> on_frame = [](int) { return true; };

	bool wait(unsigned) override { return on_frame(++waits); }
	long util_min(pid_t tid) override
	{
		task_struct *t = host::task_by_pid(tid);
		if (!t || (plat_task_flags(t) & PLAT_PF_EXITING))
			return -ESRCH;
		return util_min_of(t);
	}
	int waits = 0;
};

class DaemonTest : public testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(host::testing::ensure_module_loaded(), 0);
		host::set_cpus_for_pipeline(0xff);
		auto t = tavrik::HostTransport::open(host::create_process(0, "tavrikd"));
		ASSERT_TRUE(t.ok());
		transport_ = t.take();
		client_ = std::make_unique<tavrik::Client>(*transport_);
		options_.game = "tvk-game";
		options_.render = "tvk-render";
		options_.check_clamps = true;
	}

	tavrikd::Status run()
	{
		tavrikd::Daemon d(*client_, system_, options_, out_);
		return d.run();
	}

	// Nothing of the daemon's is left: no clamp, no key-task mark, no
	// pipeline CPU on any thread still alive, and nothing tracked.
	void expect_everything_undone(std::initializer_list<task_struct *> threads)
	{
		for (task_struct *t : threads) {
			SCOPED_TRACE(plat_task_pid(t));
			EXPECT_EQ(util_min_of(t), 0);
			EXPECT_EQ(host::walt(t)->is_fas_key_task, 0u);
			EXPECT_EQ(host::walt(t)->pipeline_cpu, -1);
		}
		EXPECT_EQ(client_->get_render_rt(game_.render_pid).error(), -ENOENT);
	}

	bool said(const std::string &line) const { return out_.str().find(line) != std::string::npos; }

	Game game_;
	HostSystem system_;
	tavrikd::Options options_;
	std::ostringstream out_;
	std::unique_ptr<tavrik::HostTransport> transport_;
	std::unique_ptr<tavrik::Client> client_;
};

std::string pids(std::initializer_list<task_struct *> ts)
{
	std::string s;
	for (task_struct *t : ts)
		s += " " + std::to_string(plat_task_pid(t));
	return s;
}

TEST_F(DaemonTest, FollowsTheWakersAndUndoesEverythingWhenTheGameExits)
{
	const long boost = tavrikd::clamp_of_percent(options_.boost_percent);
	system_.on_frame = [&](int wait) {
		switch (wait) {
		case 1: // before the render thread has done any work: not found yet
			EXPECT_FALSE(said("tracking render thread"));
			game_.busy(game_.render);
			return true;
		case 4: // after two frames with both wakers
			EXPECT_EQ(util_min_of(game_.render), boost);
			EXPECT_EQ(util_min_of(game_.a), boost);
			EXPECT_EQ(util_min_of(game_.b), boost);
			EXPECT_EQ(util_min_of(game_.c), 0) << "depth 2 is not boosted";
			EXPECT_NE(host::walt(game_.render)->pipeline_cpu, -1);
			game_.b_wakes_render = false;
			break;
		case 5: // B dropped out of the last frame
			EXPECT_EQ(util_min_of(game_.b), 0);
			EXPECT_EQ(host::walt(game_.b)->pipeline_cpu, -1);
			EXPECT_EQ(util_min_of(game_.a), boost);
			break;
		case 6:
			host::exit_task(game_.render);
			return true;
		}
		game_.play_frame();
		return true;
	};
	EXPECT_EQ(run(), tavrikd::kStopped) << out_.str();

	const std::string r = std::to_string(game_.render_pid);
	EXPECT_TRUE(said("tavrikd: tracking render thread " + r + "\n")) << out_.str();
	const std::string a = std::to_string(plat_task_pid(game_.a)), b = std::to_string(plat_task_pid(game_.b));
	EXPECT_TRUE(said("boost " + std::to_string(boost) + ": " + r + " " + a + " " + b + "\n")) << out_.str();
	EXPECT_TRUE(said("unboost " + b + "\n")) << out_.str();
	EXPECT_TRUE(said("tavrikd: stopping: the game has exited\n")) << out_.str();
	EXPECT_TRUE(said("tavrikd: stopped after 4 frames\n")) << out_.str();
	EXPECT_TRUE(said("clamps read back, all as set")) << out_.str();
	expect_everything_undone({ game_.a, game_.b, game_.c });
}

TEST_F(DaemonTest, FindsTheGameByCgroupAndUndoesEverythingOnAStopRequest)
{
	char dir[] = "/tmp/tavrikd-test-XXXXXX";
	ASSERT_NE(mkdtemp(dir), nullptr);
	const std::string procs = std::string(dir) + "/cgroup.procs";
	std::ofstream(procs) << plat_task_pid(game_.leader) << "\n" << plat_task_pid(game_.a) << "\n";
	options_.game.clear();
	options_.cgroup = dir;
	game_.busy(game_.render);
	system_.on_frame = [&](int wait) {
		if (wait == 4)
			return false; // SIGTERM
		game_.play_frame();
		return true;
	};
	EXPECT_EQ(run(), tavrikd::kStopped) << out_.str();
	std::remove(procs.c_str());
	rmdir(dir);

	EXPECT_TRUE(said("tavrikd: stopping: asked to stop\n")) << out_.str();
	EXPECT_TRUE(said("unboost" + pids({ game_.render, game_.a, game_.b }) + "\n")) << out_.str();
	expect_everything_undone({ game_.render, game_.a, game_.b, game_.c });
}

TEST_F(DaemonTest, ReportsAClampTheKernelDidNotApply)
{
	game_.busy(game_.render);
	host::fail_next_setattr(-EINVAL, 1000);
	system_.on_frame = [&](int wait) {
		game_.play_frame();
		return wait < 3;
	};
	EXPECT_EQ(run(), tavrikd::kClampMismatch) << out_.str();
	EXPECT_TRUE(said("clamp " + std::to_string(plat_task_pid(game_.render)) + " util_min 0, expected 512"))
		<< out_.str();
	EXPECT_TRUE(said("some differed")) << out_.str();
}

TEST_F(DaemonTest, GivesUpWhenNoGameAppearsInTime)
{
	options_.game = "no-such-game";
	options_.wait_ms = 48;
	EXPECT_EQ(run(), tavrikd::kFailed) << out_.str();
	EXPECT_EQ(system_.waits, 3);
	EXPECT_TRUE(said("tavrikd: no game found within 48 ms\n")) << out_.str();
}

} // namespace
