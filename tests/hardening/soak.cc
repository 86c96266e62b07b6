// SPDX-License-Identifier: GPL-2.0
//
// Soak, in two phases of half the time each.
//
// Events: 15 host threads play scheduler events (wake-ups, births, forks,
// exits, yields, load growth) into one game process while daemon threads run
// every command against it.  After every command the table's invariants are
// checked, the result must be one the command can give, and the daemon
// thread must be back in plain process context.
//
// Wake-up storm: 15 threads of the tracked process, each on a CPU of its
// own, wake each other as fast as they can (mostly a partner, now and then
// any thread), while a daemon runs INIT_RENDER_PID, GET_RENDER_RT and
// DESTROY_RENDER_RT over and over, with the same checks.  Every cycle also
// has a counting window: with the wakers paused a GET_RENDER_RT clears the
// counts, the wakers run again while the daemon runs GET_RENDER_HT and
// reads the table (both writers, which fold the CPUs' counts), and once
// they are paused again the table's wake-up counts must add up to exactly
// the wake-ups made.
//
// Built for the TSan build (scripts/soak); not part of the default test run.
//
// Usage: tavrik_soak SECONDS
//
// Tasks live in slots.  Each event thread owns a few slots: only it creates
// a task into them or exits the task in them, under the slot's exclusive
// lock.  Every thread may use any slot's task for a wake-up or a yield under
// the slot's shared lock, which keeps the task from exiting underneath it.
// Two slots are always locked in index order.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/commands.h"
#include "host/host.h"
#include "host/testing.h"
#include "table_check.h"
#include "tavrik/perf_ctrl.h"

namespace {

using tavrik_fuzz::Command;
using tavrik_fuzz::commands;

constexpr int kEventThreads = 15;
constexpr int kDaemonThreads = 3;
constexpr int kSlotsPerThread = 6;
constexpr int kSlots = kEventThreads * kSlotsPerThread;

[[noreturn]] void fail(const std::string &what)
{
	std::fprintf(stderr, "soak: CHECK FAILED: %s\n", what.c_str());
	std::abort();
}

struct Rng {
	uint64_t s;
	uint64_t next()
	{
		uint64_t z = (s += 0x9e3779b97f4a7c15ull);
		z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
		z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
		return z ^ (z >> 31);
	}
	unsigned below(unsigned n) { return (unsigned)(next() % n); }
};

struct Slot {
	std::shared_mutex m;
	task_struct *t = nullptr; // guarded by m; written only by the owner
};

struct World {
	task_struct *leader = nullptr;
	Slot slots[kSlots];
	std::atomic<pid_t> render_pid{0};
	std::atomic<bool> stop{false};
	std::atomic<uint64_t> events{0}, commands_run{0}, commands_ok{0}, checks{0};
	std::atomic<uint64_t> ok_by_nr[PERF_CTRL_MAX_NR] = {};
	std::atomic<uint64_t> run_by_nr[PERF_CTRL_MAX_NR] = {};
	void (*dequeue)(int32_t, uint64_t, int32_t) = nullptr;
	void (*gpu_load)(int64_t, int64_t, int32_t) = nullptr;
};

World g;

void check_context(const char *where)
{
	if (host::irqs_disabled() || host::in_atomic() || host::rcu_read_depth() != 0)
		fail(std::string("atomic context left behind by ") + where);
}

// Once everything has exited (`when`): the table's invariants hold and no
// task is left of those the run made.
void check_settled(const char *when, size_t base_tasks)
{
	host::rcu_barrier();
	std::string why = table_check::check_table();
	if (!why.empty())
		fail(std::string("table invariant broken ") + when + ": " + why);
	if (host::live_task_count() != base_tasks)
		fail(std::string("tasks left alive ") + when + ": " + std::to_string(host::live_task_count()) + " (" +
		     std::to_string(base_tasks) + " before)");
}

pid_t slot_pid(int i)
{
	std::shared_lock<std::shared_mutex> l(g.slots[i].m);
	return g.slots[i].t ? plat_task_pid(g.slots[i].t) : 0;
}

// Runs fn(a, b) with the tasks of slots i and j held (either may be null:
// the game leader stands in for an empty slot).
template <class Fn> void with_two(int i, int j, Fn fn)
{
	if (i == j) {
		std::shared_lock<std::shared_mutex> l(g.slots[i].m);
		task_struct *t = g.slots[i].t ? g.slots[i].t : g.leader;
		fn(t, t);
		return;
	}
	int lo = i < j ? i : j, hi = i < j ? j : i;
	std::shared_lock<std::shared_mutex> l1(g.slots[lo].m);
	std::shared_lock<std::shared_mutex> l2(g.slots[hi].m);
	fn(g.slots[i].t ? g.slots[i].t : g.leader, g.slots[j].t ? g.slots[j].t : g.leader);
}

void event_thread(int id)
{
	Rng rng{0x1234u + (uint64_t)id * 7919u};
	int first = id * kSlotsPerThread;
	while (!g.stop.load(std::memory_order_relaxed)) {
		unsigned op = rng.below(100);
		if (op < 55) { // a wake-up between any two tasks
			with_two(rng.below(kSlots), rng.below(kSlots),
				 [&](task_struct *a, task_struct *b) { host::wake_up(a, b, (int)rng.below(8)); });
		} else if (op < 65) {
			int i = (int)rng.below(kSlots);
			std::shared_lock<std::shared_mutex> l(g.slots[i].m);
			task_struct *t = g.slots[i].t ? g.slots[i].t : g.leader;
			host::yield(t, (int)rng.below(8));
			host::walt_add_task_sum(t, rng.below(4000000));
		} else if (op < 85) { // birth into an own empty slot, or exit of its task
			int i = first + (int)rng.below(kSlotsPerThread);
			int creator = (int)rng.below(kSlots);
			if (slot_pid(i) == 0) {
				task_struct *t;
				if (creator == i) {
					t = host::spawn_process(g.leader, 0, "forked");
				} else {
					std::shared_lock<std::shared_mutex> l(g.slots[creator].m);
					task_struct *c = g.slots[creator].t ? g.slots[creator].t : g.leader;
					t = host::spawn_thread(c, 0, rng.below(2) ? "Worker" : "RenderThread");
				}
				std::unique_lock<std::shared_mutex> l(g.slots[i].m);
				g.slots[i].t = t;
			} else {
				std::unique_lock<std::shared_mutex> l(g.slots[i].m);
				if (rng.below(2)) {
					host::exit_task(g.slots[i].t);
				} else {
					// A split exit with other events in between.
					host::exit_probe(g.slots[i].t);
					l.unlock();
					std::this_thread::yield();
					l.lock();
					host::exit_finish(g.slots[i].t);
				}
				g.slots[i].t = nullptr;
			}
		} else if (op < 90) {
			host::walt_add_cpu_sum((int)rng.below(8), rng.below(8000000));
		} else if (op < 95) {
			if (g.dequeue)
				g.dequeue(g.render_pid.load(), rng.next() % 100000,
					  rng.below(2) ? (int32_t)(DQB_START + rng.below(2)) : (int32_t)QB_START);
		} else {
			if (g.gpu_load)
				g.gpu_load((int64_t)rng.below(1000), (int64_t)rng.below(1000), (int32_t)rng.next());
		}
		check_context("an event");
		g.events.fetch_add(1, std::memory_order_relaxed);
	}
}

// Fills the record of command c with live ids; the rest is noise.
void build(const Command &c, Rng &rng, std::vector<uint8_t> &rec)
{
	for (uint8_t &b : rec)
		b = (uint8_t)rng.next();
	auto put32 = [&](size_t off, int32_t v) { std::memcpy(&rec[off], &v, 4); };
	pid_t any = slot_pid((int)rng.below(kSlots));
	pid_t render = g.render_pid.load();
	switch (c.nr) {
	case INIT_RENDER_PID:
		put32(0, rng.below(8) ? render : any);
		rec[4] = (uint8_t)rng.below(2);
		break;
	case GET_RENDER_RT:
	case GET_RENDER_HT:
	case DESTROY_RENDER_RT:
		put32(0, rng.below(16) ? render : any);
		break;
	case STOP_RENDER_RT:
		put32(0, render);
		put32(4, (int32_t)rng.below(2));
		break;
	case GET_TID_BY_NAME:
		put32(0, rng.below(4) ? any : -1);
		std::memset(&rec[4], 0, TASK_INFO_NAME_LEN);
		std::memcpy(&rec[4], rng.below(2) ? "Work" : "Render", 4);
		break;
	case SELECT_PIPELINE_CPU:
	case PIPELINE_TASK_BOOST:
		put32(0, (int32_t)rng.below(9));
		put32(4, (int32_t)rng.below(101));
		for (int r = 0; r < PIPELINE_MAX_TASKS; r++) {
			put32(8 + 8 * r, rng.below(3) ? slot_pid((int)rng.below(kSlots)) : 0);
			put32(12 + 8 * r, (int32_t)rng.below(3));
		}
		break;
	default:
		put32(0, any);
		break;
	}
}

void daemon_thread(int id, host::testing::Daemon *d)
{
	Rng rng{0xdae0u + (uint64_t)id};
	std::vector<uint8_t> rec;
	while (!g.stop.load(std::memory_order_relaxed)) {
		const Command &c = commands()[rng.below((unsigned)commands().size())];
		// Tracking ends whenever the render thread or a racing command
		// ends it; a destroy is rare so that frames get recorded.
		if (c.nr == DESTROY_RENDER_RT && rng.below(20))
			continue;
		if (c.nr == GET_RENDER_RT && id == 0)
			host::clock_advance(1000000 + rng.below(16000000));
		rec.assign(c.size, 0);
		build(c, rng, rec);
		long ret = d->call_bytes(c.nr, rec.data(), rec.size());
		if (!c.can_return(ret) || ret == -EFAULT || ret == -EIO)
			fail("command " + std::to_string(c.nr) + " gave " + std::to_string(ret));
		g.run_by_nr[c.nr].fetch_add(1, std::memory_order_relaxed);
		if (ret == 0) {
			g.commands_ok.fetch_add(1, std::memory_order_relaxed);
			g.ok_by_nr[c.nr].fetch_add(1, std::memory_order_relaxed);
		}
		if ((c.nr == GET_RENDER_RT && ret == -ENOENT) || rng.below(200) == 0) {
			render_init_paras init{};
			init.render_pid = g.render_pid.load();
			init.force_init = true;
			d->call(INIT_RENDER_PID, init);
		}
		check_context("a command");
		std::string why = table_check::check_table();
		if (!why.empty())
			fail("table invariant broken after command " + std::to_string(c.nr) + ": " + why);
		g.checks.fetch_add(1, std::memory_order_relaxed);
		g.commands_run.fetch_add(1, std::memory_order_relaxed);
	}
}

// --- the wake-up storm -------------------------------------------------------------

constexpr int kStormThreads = 15;

struct Storm {
	task_struct *leader = nullptr;
	task_struct *threads[kStormThreads] = {};
	pid_t render_pid = 0;
	std::atomic<bool> stop{false};
	std::atomic<bool> pause{false};
	std::atomic<int> paused{0};
	std::atomic<uint64_t> wakes[kStormThreads] = {};
	std::atomic<uint64_t> total_wakes{0}, cycles{0}, windows{0}, counted{0};
};

Storm st;

// Waker i: its own task and CPU; wakes its partner (i + 1) half the time
// (the pairs a CPU's record keeps) and any thread of the process otherwise.
void storm_waker(int i)
{
	Rng rng{0x57011u + (uint64_t)i};
	while (!st.stop.load(std::memory_order_relaxed)) {
		if (st.pause.load()) {
			st.paused++;
			while (st.pause.load() && !st.stop.load())
				std::this_thread::yield();
			st.paused--;
			continue;
		}
		const unsigned j = rng.below(2) ? (unsigned)(i + 1) % kStormThreads : rng.below(kStormThreads + 1);
		task_struct *woken = j < kStormThreads ? st.threads[j] : st.leader;
		host::wake_up(st.threads[i], woken, i);
		st.wakes[i].fetch_add(1, std::memory_order_relaxed);
		check_context("a storm wake-up");
	}
}

void pause_storm()
{
	st.pause = true;
	while (st.paused.load() != kStormThreads)
		std::this_thread::yield();
}

void resume_storm()
{
	st.pause = false;
	while (st.paused.load() != 0)
		std::this_thread::yield();
}

uint64_t storm_wakes_since_reset()
{
	uint64_t sum = 0;
	for (auto &w : st.wakes)
		sum += w.exchange(0);
	return sum;
}

void storm_command(host::testing::Daemon &d, unsigned nr, void *rec, size_t n, const char *name)
{
	const long ret = d.call_bytes(nr, rec, n);
	if (ret != 0)
		fail(std::string(name) + " in the storm gave " + std::to_string(ret));
	check_context(name);
	std::string why = table_check::check_table();
	if (!why.empty())
		fail(std::string("table invariant broken after ") + name + " in the storm: " + why);
	g.checks.fetch_add(1, std::memory_order_relaxed);
}

void storm_daemon(host::testing::Daemon *d, double secs)
{
	Rng rng{0x5d0u};
	const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(secs);
	while (std::chrono::steady_clock::now() < end) {
		render_init_paras init{};
		init.render_pid = st.render_pid;
		init.force_init = true;
		storm_command(*d, INIT_RENDER_PID, &init, sizeof(init), "INIT_RENDER_PID");

		// Frames against the storm.
		for (unsigned f = 0, frames = 1 + rng.below(8); f < frames; f++) {
			host::clock_advance(1000000 + rng.below(16000000));
			render_rt rt{};
			rt.render_pid = st.render_pid;
			storm_command(*d, GET_RENDER_RT, &rt, sizeof(rt), "GET_RENDER_RT");
			if (rt.related_thread_nr < 1 || rt.utils[0].pid != st.render_pid)
				fail("GET_RENDER_RT in the storm did not lead with the render thread");
		}

		// The counting window.
		pause_storm();
		render_rt rt{};
		rt.render_pid = st.render_pid;
		storm_command(*d, GET_RENDER_RT, &rt, sizeof(rt), "GET_RENDER_RT");
		storm_wakes_since_reset();
		resume_storm();
		for (unsigned k = 0, reads = 1 + rng.below(6); k < reads; k++) {
			render_ht ht{};
			ht.render_pid = st.render_pid;
			storm_command(*d, GET_RENDER_HT, &ht, sizeof(ht), "GET_RENDER_HT");
			(void)table_check::snapshot();
		}
		pause_storm();
		const uint64_t made = storm_wakes_since_reset();
		uint64_t counted = 0;
		for (const table_check::EntryView &e : table_check::snapshot().entries)
			counted += e.woken_count;
		if (counted != made)
			fail("the storm made " + std::to_string(made) + " wake-ups, the table counted " +
			     std::to_string(counted));
		st.total_wakes += made;
		st.counted += counted;
		st.windows++;
		resume_storm();

		int32_t pid = st.render_pid;
		storm_command(*d, DESTROY_RENDER_RT, &pid, sizeof(pid), "DESTROY_RENDER_RT");
		st.cycles++;
	}
}

void run_storm(double secs)
{
	st.leader = host::create_process(0, "storm");
	for (task_struct *&t : st.threads)
		t = host::create_thread(st.leader, 0, "Storm");
	st.render_pid = plat_task_pid(st.threads[0]);
	auto *d = new host::testing::Daemon(0, "perfd");

	std::vector<std::thread> wakers;
	for (int i = 0; i < kStormThreads; i++)
		wakers.emplace_back(storm_waker, i);
	std::thread daemon(storm_daemon, d, secs);
	daemon.join();
	st.stop = true;
	for (std::thread &t : wakers)
		t.join();

	int32_t pid = st.render_pid;
	d->call(DESTROY_RENDER_RT, pid);
	for (task_struct *t : st.threads)
		host::exit_task(t);
	host::exit_task(st.leader);
	delete d;
	std::printf("soak: wake-up storm, %d threads: %llu cycles of INIT, frames and DESTROY, %llu counting windows "
		    "(%llu wake-ups made and counted)\n",
		    kStormThreads, (unsigned long long)st.cycles.load(), (unsigned long long)st.windows.load(),
		    (unsigned long long)st.counted.load());
}

} // namespace

int main(int argc, char **argv)
{
	if (argc != 2) {
		std::fprintf(stderr, "usage: %s SECONDS\n", argv[0]);
		return 2;
	}
	double secs = std::atof(argv[1]);
	if (host::testing::ensure_module_loaded() != 0)
		fail("the module did not load");
	g.dequeue = (void (*)(int32_t, uint64_t, int32_t))host::lookup_symbol("update_game_dequeue_time");
	g.gpu_load = (void (*)(int64_t, int64_t, int32_t))host::lookup_symbol("get_gpu_load");
	size_t base_tasks = host::live_task_count();

	// The game: a leader, a render thread that lives for the whole run, and
	// a thread in every other slot to start with.
	g.leader = host::create_process(0, "game");
	task_struct *render = host::create_thread(g.leader, 0, "RenderThread");
	g.render_pid = plat_task_pid(render);
	for (int i = 0; i < kSlots; i += 2)
		g.slots[i].t = host::create_thread(g.leader, 0, "Worker");
	std::vector<host::testing::Daemon *> daemons;
	for (int i = 0; i < kDaemonThreads; i++)
		daemons.push_back(new host::testing::Daemon(0, "perfd"));
	render_init_paras init{};
	init.render_pid = g.render_pid.load();
	init.force_init = true;
	if (daemons[0]->call(INIT_RENDER_PID, init) != 0)
		fail("INIT_RENDER_PID of the game failed");

	std::vector<std::thread> threads;
	for (int i = 0; i < kEventThreads; i++)
		threads.emplace_back(event_thread, i);
	for (int i = 0; i < kDaemonThreads; i++)
		threads.emplace_back(daemon_thread, i, daemons[i]);
	auto start = std::chrono::steady_clock::now();
	std::this_thread::sleep_for(std::chrono::duration<double>(secs / 2));
	g.stop = true;
	for (std::thread &t : threads)
		t.join();
	double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

	// Everything exits; the table must let go of every task.
	for (Slot &s : g.slots)
		if (s.t)
			host::exit_task(s.t);
	int32_t pid = g.render_pid.load();
	daemons[0]->call(DESTROY_RENDER_RT, pid);
	host::exit_task(render);
	host::exit_task(g.leader);
	for (host::testing::Daemon *d : daemons)
		delete d;
	check_settled("at the end", base_tasks);
	std::printf("soak: events, %.1f s, %d event threads, %d daemon threads: %llu events, %llu commands "
		    "(%llu returned 0), %llu invariant checks\n",
		    took, kEventThreads, kDaemonThreads, (unsigned long long)g.events.load(),
		    (unsigned long long)g.commands_run.load(), (unsigned long long)g.commands_ok.load(),
		    (unsigned long long)g.checks.load());
	std::printf("soak: per command (nr: run/returned 0):");
	for (const Command &c : commands())
		std::printf(" %u: %llu/%llu", c.nr, (unsigned long long)g.run_by_nr[c.nr].load(),
			    (unsigned long long)g.ok_by_nr[c.nr].load());
	std::printf("\n");

	run_storm(secs / 2);
	check_settled("after the storm", base_tasks);
	std::printf("soak: no finding\n");
	return 0;
}
