// SPDX-License-Identifier: GPL-2.0
//
// The world of the hardening tests: the loaded module, one game process
// (leader, render thread, three workers), a daemon, and views of the state
// that the commands may change, as comparable strings.
#ifndef TAVRIK_TESTS_HARDENING_WORLD_H
#define TAVRIK_TESTS_HARDENING_WORLD_H

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/testing.h"
#include "table_check.h"
#include "tavrik/perf_ctrl.h"

namespace hardening {

struct Game {
	task_struct *leader = nullptr;
	task_struct *render = nullptr;
	task_struct *workers[3] = {};

	pid_t render_pid() const { return plat_task_pid(render); }
	pid_t worker_pid(int i) const { return plat_task_pid(workers[i]); }
};

// A game process with ids spaced apart, so that new threads can be placed
// below, between and above them.
inline Game make_game(pid_t base)
{
	Game g;
	g.leader = host::create_process(base, "game");
	g.render = host::create_thread(g.leader, base + 10, "RenderThread");
	for (int i = 0; i < 3; i++) {
		g.workers[i] = host::create_thread(g.leader, base + 20 + 10 * i, "Worker");
		host::set_util_avg(g.workers[i], 100 * (i + 1), 1000 + i);
	}
	for (task_struct *t : {g.leader, g.render, g.workers[0], g.workers[1], g.workers[2]})
		host::cgroup_attach(t, host::cgroup_root());
	host::set_util_avg(g.render, 700, 999);
	return g;
}

// The tracking state as a string: equal strings, equal state.  The window
// start is shown relative to the clock so that two set-ups made the same
// way at different times compare equal.
inline std::string tracking_state()
{
	table_check::TableView v = table_check::snapshot();
	std::string s;
	char buf[256];
	std::snprintf(buf, sizeof(buf), "active=%d pid=%d stop=%d n=%d render_index=%d age=%llu exited=%d\n",
		      v.active, v.pid, v.stop, v.nr_threads, v.render_index,
		      (unsigned long long)(host::clock_now() - v.window_start), v.exited_thread_nr);
	s += buf;
	if (!v.active)
		return s;
	for (const table_check::EntryView &e : v.entries) {
		std::snprintf(buf, sizeof(buf), " pid=%d exited=%d demand=%u sum=%llu woken=%u wakers=", e.pid, e.exited,
			      e.frame_demand, (unsigned long long)e.last_walt_ravg_sum, e.woken_count);
		s += buf;
		for (int32_t w : e.wakers)
			s += std::to_string(w) + ",";
		s += "\n";
	}
	return s;
}

inline std::vector<std::string> log_texts()
{
	std::vector<std::string> out;
	for (const host::LogLine &l : host::log_lines())
		out.push_back(l.text);
	return out;
}

// The table's invariants and plain process context, after any step.
inline void expect_sound(const char *after)
{
	SCOPED_TRACE(after);
	EXPECT_EQ(table_check::check_table(), "");
	EXPECT_FALSE(host::irqs_disabled());
	EXPECT_FALSE(host::in_atomic());
	EXPECT_EQ(host::rcu_read_depth(), 0);
}

} // namespace hardening

#endif // TAVRIK_TESTS_HARDENING_WORLD_H
