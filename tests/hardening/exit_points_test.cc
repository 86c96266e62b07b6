// SPDX-License-Identifier: GPL-2.0
//
// Exits at every point of a frame.  A frame is: a thread is born, tracked
// threads wake each other, load accrues, GET_RENDER_RT, GET_RENDER_HT.  One
// thread (a waker of the render thread, a waker of that waker, the newborn,
// the render thread, the group leader) exits between every pair of steps,
// either whole or split (the exit probe at one point, the rest of do_exit at
// the next).  After every step the table's invariants hold and the context
// is clean; the queries answer as the exit allows; and once the world is
// gone no task is left alive (ASan, in the sanitizer build, catches any use
// of a freed task on the way).
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "hardening_world.h"

namespace hardening {
namespace {

enum class Victim { Waker, SecondWaker, Newborn, Render, Leader };
enum class Mode { Whole, Split };

const char *name(Victim v)
{
	switch (v) {
	case Victim::Waker: return "waker of the render thread";
	case Victim::SecondWaker: return "waker of that waker";
	case Victim::Newborn: return "newborn";
	case Victim::Render: return "render thread";
	default: return "group leader";
	}
}

constexpr int kSteps = 5; // birth, wake-ups, load, GET_RENDER_RT, GET_RENDER_HT
constexpr int kBirth = 0, kRankingStep = 3, kHeavyStep = 4;

class ExitPoints : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(host::testing::ensure_module_loaded(), 0);
		daemon_ = new host::testing::Daemon(0, "perfd");
	}
	void TearDown() override { delete daemon_; }

	// One frame with `victim` exiting at `point` (before step `point`;
	// kSteps means after the last step).
	void run_frame(Victim victim, int point, Mode mode, pid_t base);

	host::testing::Daemon *daemon_ = nullptr;
};

void ExitPoints::run_frame(Victim victim, int point, Mode mode, pid_t base)
{
	host::rcu_barrier();
	const size_t tasks_before = host::live_task_count();
	Game g = make_game(base);
	const pid_t render_pid = g.render_pid(); // the render thread may be freed mid-frame
	task_struct *newborn = nullptr;
	std::set<task_struct *> gone;
	task_struct *probed = nullptr;
	int probe_point = -1;
	pid_t victim_pid = 0; // taken before the exit: the task may be freed after it
	auto alive = [&](task_struct *t) { return t && !gone.count(t); };
	auto victim_task = [&]() -> task_struct * {
		switch (victim) {
		case Victim::Waker: return g.workers[0];
		case Victim::SecondWaker: return g.workers[2];
		case Victim::Newborn: return newborn;
		case Victim::Render: return g.render;
		default: return g.leader;
		}
	};
	// The render thread's own exit, or the leader's, ends tracking.
	const bool ends_tracking = victim == Victim::Render || victim == Victim::Leader;
	auto exited_before = [&](int step) { return probe_point >= 0 && probe_point <= step; };

	render_init_paras init{};
	init.render_pid = render_pid;
	init.force_init = true;
	ASSERT_EQ(daemon_->call(INIT_RENDER_PID, init), 0);

	auto exit_at = [&](int p) {
		task_struct *v = victim_task();
		if (mode == Mode::Split && probed && p == probe_point + 1) {
			host::exit_finish(probed);
			gone.insert(probed);
			expect_sound("the rest of the exit");
		}
		if (p != point || !alive(v))
			return;
		probe_point = p;
		victim_pid = plat_task_pid(v);
		if (mode == Mode::Whole) {
			host::exit_task(v);
			gone.insert(v);
		} else {
			host::exit_probe(v);
			probed = v;
		}
		expect_sound("the exit");
	};

	const std::function<void()> steps[kSteps] = {
		[&] {
			if (alive(g.workers[0])) {
				newborn = host::spawn_thread(g.workers[0], base + 15, "Worker");
				gone.erase(newborn); // it may reuse the memory of a task already gone
			}
		},
		[&] {
			auto wake = [&](task_struct *a, task_struct *b) {
				if (alive(a) && alive(b))
					host::wake_up(a, b);
			};
			wake(g.workers[0], g.render);
			wake(g.workers[1], g.render);
			wake(g.workers[2], g.workers[0]);
			wake(newborn, g.render);
		},
		[&] {
			host::clock_advance(16000000);
			for (task_struct *t : {g.render, g.workers[0], g.workers[1], g.workers[2], newborn})
				if (alive(t))
					host::walt_add_task_sum(t, 4000000);
		},
		[&] {
			render_rt r{};
			r.render_pid = render_pid;
			EXPECT_EQ(daemon_->call(GET_RENDER_RT, r), ends_tracking && exited_before(kRankingStep) ? -ENOENT : 0);
			if (!ends_tracking && exited_before(kRankingStep)) {
				EXPECT_EQ(table_check::snapshot().entry(victim_pid), nullptr)
					<< "an exited thread outlived the frame";
			}
		},
		[&] {
			render_ht h{};
			h.render_pid = render_pid;
			EXPECT_EQ(daemon_->call(GET_RENDER_HT, h), ends_tracking && exited_before(kHeavyStep) ? -ENODEV : 0);
		},
	};
	for (int s = 0; s < kSteps; s++) {
		exit_at(s);
		steps[s]();
		expect_sound(("step " + std::to_string(s)).c_str());
	}
	exit_at(kSteps);
	exit_at(kSteps + 1);
	EXPECT_EQ(table_check::snapshot().active, !ends_tracking || probe_point < 0);

	// The world goes; the table lets go of every task.
	if (probed && alive(probed)) {
		host::exit_finish(probed);
		gone.insert(probed);
	}
	int32_t pid = render_pid;
	daemon_->call(DESTROY_RENDER_RT, pid);
	for (task_struct *t : {newborn, g.workers[0], g.workers[1], g.workers[2], g.render, g.leader})
		if (alive(t)) {
			host::exit_task(t);
			gone.insert(t);
		}
	host::rcu_barrier();
	expect_sound("the end of the world");
	EXPECT_EQ(host::live_task_count(), tasks_before);
}

TEST_F(ExitPoints, EveryThreadAtEveryPoint)
{
	pid_t base = 40000;
	for (Victim v : {Victim::Waker, Victim::SecondWaker, Victim::Newborn, Victim::Render, Victim::Leader})
		for (Mode m : {Mode::Whole, Mode::Split})
			for (int point = 0; point <= kSteps; point++) {
				if (v == Victim::Newborn && point <= kBirth)
					continue; // not born yet
				SCOPED_TRACE(std::string(name(v)) + (m == Mode::Whole ? " exits" : " passes the exit probe") +
					     " before step " + std::to_string(point));
				run_frame(v, point, m, base);
				base += 100;
				if (HasFailure())
					return;
			}
}

} // namespace
} // namespace hardening
