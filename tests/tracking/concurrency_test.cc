// SPDX-License-Identifier: GPL-2.0
//
// The table under concurrent use: host threads issue wake-ups, births and
// exits against one tracked process while daemons issue the lifecycle
// commands and the two queries.  The invariants must hold after every
// command, and the ThreadSanitizer build must stay quiet.
#include <atomic>
#include <barrier>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "tracking_test.h"

namespace tracking_test {
namespace {

constexpr pid_t LEADER = 100;
constexpr pid_t RENDER = 101;
constexpr int STABLE_THREADS = 24; // 101 .. 124 never exit during the run

class ConcurrencyTest : public TrackingTest {};

// Wake-ups between random pairs of the stable threads (and of a bystander
// process), on the worker's own CPU.
void waker_loop(const Game &g, const Game &other, int cpu, int rounds, unsigned seed)
{
	std::mt19937 rng(seed);
	std::uniform_int_distribution<pid_t> pick(LEADER, LEADER + STABLE_THREADS);
	for (int i = 0; i < rounds; i++) {
		task_struct *waker = g[pick(rng)];
		task_struct *woken = g[pick(rng)];
		if (i % 16 == 0)
			waker = other.leader;
		host::wake_up(waker, woken, cpu);
	}
}

// Births and exits of short-lived threads (and of a forked process), each
// waking a stable thread while it lives.
void churn_loop(const Game &g, int cpu, int rounds, unsigned seed)
{
	std::mt19937 rng(seed);
	std::uniform_int_distribution<pid_t> pick(LEADER, LEADER + STABLE_THREADS);
	std::vector<task_struct *> alive;
	for (int i = 0; i < rounds; i++) {
		if (alive.size() < 12 && rng() % 3 != 0) {
			task_struct *creator = g[pick(rng)];
			alive.push_back(i % 10 == 0 ? host::spawn_process(creator, 0, "forked")
						    : host::spawn_thread(creator, 0, "churn"));
		} else if (alive.empty()) {
			continue;
		} else {
			const size_t k = rng() % alive.size();
			task_struct *t = alive[k];
			alive.erase(alive.begin() + static_cast<long>(k));
			if (rng() % 2) {
				host::exit_task(t);
			} else {
				host::exit_probe(t);
				host::wake_up(t, g[pick(rng)], cpu);
				host::exit_finish(t);
			}
			continue;
		}
		host::wake_up(alive.back(), g[pick(rng)], cpu);
		host::wake_up(g[pick(rng)], alive.back(), cpu);
	}
	for (task_struct *t : alive)
		host::exit_task(t);
}

TEST_F(ConcurrencyTest, HooksAgainstCommandsKeepTheInvariants)
{
	std::vector<pid_t> tids;
	for (pid_t p = RENDER; p <= LEADER + STABLE_THREADS; p++)
		tids.push_back(p);
	host::testing::Daemon lifecycle_daemon;
	host::testing::Daemon ht_daemon;
	const Game g = make_game(LEADER, tids);
	const Game other = make_game(900, { 901 });
	host::rcu_barrier();
	const size_t baseline = host::live_task_count();

	{
		render_init_paras p{ RENDER, true, {} };
		ASSERT_EQ(lifecycle_daemon.call(INIT_RENDER_PID, p), 0);
	}

	std::atomic<bool> done{ false };
	std::atomic<int> violations{ 0 };
	std::string first_violation;
	std::mutex violation_lock;
	auto check = [&](const char *after) {
		std::string err = table_check::check_table();
		if (!err.empty() && violations++ == 0) {
			std::lock_guard<std::mutex> l(violation_lock);
			first_violation = std::string(after) + ": " + err;
		}
	};

	std::atomic<int> hooks_running{ 6 };
	std::vector<std::thread> hooks;
	for (int i = 0; i < 4; i++)
		hooks.emplace_back([&, i] {
			waker_loop(g, other, i, 20000, 11u + i);
			hooks_running--;
		});
	for (int i = 0; i < 2; i++)
		hooks.emplace_back([&, i] {
			churn_loop(g, 4 + i, 3000, 23u + i);
			hooks_running--;
		});

	// The heavy-thread query in a loop of its own, on a daemon of its own.
	std::thread ht([&] {
		while (!done.load()) {
			render_ht rec{};
			rec.render_pid = RENDER;
			const long ret = ht_daemon.call(GET_RENDER_HT, rec);
			if (ret != 0 && ret != -ENODEV)
				violations++;
			check("GET_RENDER_HT");
		}
	});

	// Lifecycle commands and the ranking query, checked after each one,
	// for as long as the hooks run.
	std::mt19937 rng(7);
	for (int i = 0; i < 300 || hooks_running.load() > 0; i++) {
		host::clock_advance(1000000);
		const unsigned op = rng() % 10;
		long ret = 0;
		const char *name = "";
		if (op < 5) {
			render_rt rec{};
			rec.render_pid = RENDER;
			ret = lifecycle_daemon.call(GET_RENDER_RT, rec);
			name = "GET_RENDER_RT";
			if (ret != 0 && ret != -ENOENT)
				violations++;
		} else if (op < 7) {
			render_stop s{ RENDER, static_cast<int32_t>(rng() % 2) };
			ret = lifecycle_daemon.call(STOP_RENDER_RT, s);
			name = "STOP_RENDER_RT";
			if (ret != 0 && ret != -ENODEV)
				violations++;
		} else if (op < 9) {
			render_init_paras p{ RENDER, static_cast<bool>(rng() % 2), {} };
			ret = lifecycle_daemon.call(INIT_RENDER_PID, p);
			name = "INIT_RENDER_PID";
			if (ret != 0 && ret != -EBUSY)
				violations++;
		} else {
			int32_t pid = RENDER;
			ret = lifecycle_daemon.call(DESTROY_RENDER_RT, pid);
			name = "DESTROY_RENDER_RT";
			if (ret != 0)
				violations++;
		}
		check(name);
	}
	for (std::thread &t : hooks)
		t.join();
	done = true;
	ht.join();

	EXPECT_EQ(violations.load(), 0) << first_violation;
	int32_t pid = RENDER;
	lifecycle_daemon.call(DESTROY_RENDER_RT, pid);
	expect_invariants("the end");
	host::rcu_barrier();
	EXPECT_EQ(host::live_task_count(), baseline);
}

// Recordings into one entry from several CPUs at once: wakers already
// stored are counted without the entry's lock while others are being
// stored under it.  Every wake-up must be counted, every distinct waker
// stored once while there is room, and no more than 8.  Each frame the
// CPUs start together and wake with the same wakers in the same order, so
// that first wake-ups by one waker race on every CPU.
TEST_F(ConcurrencyTest, RecordingsIntoOneEntryCountEveryWakeUpAndStoreEachWakerOnce)
{
	constexpr int CPUS = 4;
	constexpr int FRAMES = 300;
	constexpr int ROUNDS = 40; // per CPU and frame
	struct Case {
		const char *name;
		int wakers;
	};
	const Case cases[] = {
		{ "five wakers: all stored", 5 },
		{ "eleven wakers: eight stored", 11 },
	};
	std::vector<pid_t> tids;
	for (pid_t p = RENDER; p <= RENDER + 11; p++)
		tids.push_back(p);
	const Game g = make_game(LEADER, tids);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::barrier frame_start(CPUS + 1);
		std::barrier frame_end(CPUS + 1);
		std::vector<std::thread> cpus;
		for (int cpu = 0; cpu < CPUS; cpu++)
			cpus.emplace_back([&, cpu] {
				for (int f = 0; f < FRAMES; f++) {
					frame_start.arrive_and_wait();
					for (int i = 0; i < ROUNDS; i++)
						host::wake_up(g[RENDER + 1 + i % c.wakers], g[RENDER], cpu);
					frame_end.arrive_and_wait();
				}
			});
		int bad_frames = 0;
		for (int f = 0; f < FRAMES; f++) {
			EXPECT_EQ(init(RENDER, true), 0); // a fresh table each frame
			frame_start.arrive_and_wait();
			frame_end.arrive_and_wait();
			const table_check::TableView v = table_check::snapshot();
			const table_check::EntryView &e = *v.entry(RENDER);
			std::set<pid_t> stored;
			bool in_range = true;
			for (int32_t i : e.wakers) {
				const pid_t w = v.entries.at(i).pid;
				in_range = in_range && w > RENDER && w <= RENDER + c.wakers;
				stored.insert(w);
			}
			const bool ok = e.woken_count == static_cast<uint32_t>(CPUS * ROUNDS) && in_range &&
					e.wakers.size() == std::min<size_t>(c.wakers, RENDER_RT_MAX_WAKERS) &&
					stored.size() == e.wakers.size() && table_check::check_table().empty();
			if (!ok && bad_frames++ == 0)
				ADD_FAILURE() << "frame " << f << ": woken_count " << e.woken_count << ", " << e.wakers.size()
					      << " stored, " << stored.size() << " distinct; " << table_check::check_table();
		}
		for (std::thread &t : cpus)
			t.join();
		EXPECT_EQ(bad_frames, 0);
	}
	int32_t pid = RENDER;
	daemon().call(DESTROY_RENDER_RT, pid);
}

} // namespace
} // namespace tracking_test
