// SPDX-License-Identifier: GPL-2.0
//
// Start-up and exit: the registrations and their failures, the unload and
// what it puts back, the metadata and the exported symbols.  Every test
// loads the module itself (each test runs in a process of its own).
#include "control/startup.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "control/gpu.h"
#include "control_test.h"

namespace control_test {
namespace {

bool has_info(const std::string &entry)
{
	const std::vector<std::string> info = host::module_info();
	return std::find(info.begin(), info.end(), entry) != info.end();
}

// The yield hook at work: two yields of a fresh thread 100 ns apart.
uint32_t yield_twice_and_query(host::testing::Daemon &d)
{
	task_struct *p = host::create_process(0, "yielder");
	host::yield(p);
	host::clock_advance(100);
	host::yield(p);
	sched_task_config rec = { plat_task_pid(p), 0 };
	EXPECT_EQ(d.call(GET_TASK_YIELD_TIME, rec), 0);
	return rec.value;
}

TEST(StartupTest, RegistersEverythingAndLogsThePlantedProbe)
{
	ASSERT_EQ(host::load_module(), 0);
	for (host::Reg r : { host::Reg::TryToWakeUp, host::Reg::WakeUpNewTask, host::Reg::DoSchedYield,
			     host::Reg::Kprobe, host::Reg::Misc })
		EXPECT_TRUE(host::hook_registered(r)) << static_cast<int>(r);
	ASSERT_NE(host::kprobe_address(), nullptr);

	// The address at which the probe was placed.
	EXPECT_EQ(log(), (std::vector<Line>{ { INFO, fmt("perf_ctrl: Planted kprobe at %p\n", host::kprobe_address()) } }));

	host::testing::Daemon d;
	EXPECT_EQ(yield_twice_and_query(d), 100u);
}

struct FailedRegistration {
	const char *name;
	host::Reg reg;
	int err;
	// Error line start-up logs, if any.
	const char *line;
};

void PrintTo(const FailedRegistration &c, std::ostream *os) { *os << c.name; }

class StartupFailureTest : public ::testing::TestWithParam<FailedRegistration> {};

// Whatever fails, the module loads (returns 0), nothing else is missing,
// and the hooks that did register stay live.
TEST_P(StartupFailureTest, LoadsWithOnlyThatPieceMissing)
{
	const FailedRegistration &c = GetParam();
	host::fail_registration(c.reg, c.err);
	ASSERT_EQ(host::load_module(), 0);
	EXPECT_TRUE(host::module_loaded());

	for (host::Reg r : { host::Reg::TryToWakeUp, host::Reg::WakeUpNewTask, host::Reg::DoSchedYield,
			     host::Reg::Kprobe, host::Reg::Misc })
		EXPECT_EQ(host::hook_registered(r), r != c.reg) << static_cast<int>(r);

	const std::vector<Line> lines = log();
	if (c.reg == host::Reg::Kprobe) {
		EXPECT_EQ(host::kprobe_address(), nullptr);
		EXPECT_EQ(lines, (std::vector<Line>{ { ERR, fmt(c.line, c.err) } }));
	} else if (c.line) {
		ASSERT_EQ(lines.size(), 2u);
		EXPECT_EQ(lines[0].text.rfind("perf_ctrl: Planted kprobe at ", 0), 0u) << lines[0];
		EXPECT_EQ(lines[1], (Line{ ERR, fmt(c.line, c.err) }));
	} else {
		// A hook that fails is not even noticed.
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0].text.rfind("perf_ctrl: Planted kprobe at ", 0), 0u) << lines[0];
	}

	if (c.reg == host::Reg::Misc) {
		host::OpenFile *f = nullptr;
		host::Current as(host::create_process(0, "perfd"));
		EXPECT_EQ(host::open_device(PERF_CTRL_DEVICE_NAME, &f), -ENOENT);
		// The hooks still run, into code that is still there.
		task_struct *p = host::create_process(0, "yielder");
		host::yield(p);
		host::clock_advance(100);
		host::yield(p);
		EXPECT_EQ(plat_task_oem_data(p)[1], 100u);
		return;
	}

	host::testing::Daemon d;
	EXPECT_EQ(yield_twice_and_query(d), c.reg == host::Reg::DoSchedYield ? 0u : 100u);
}

const FailedRegistration failures[] = {
	{ "TryToWakeUp", host::Reg::TryToWakeUp, -ENOMEM, nullptr },
	{ "WakeUpNewTask", host::Reg::WakeUpNewTask, -EBUSY, nullptr },
	{ "DoSchedYield", host::Reg::DoSchedYield, -ENOMEM, nullptr },
	{ "Kprobe", host::Reg::Kprobe, -ENOENT, "perf_ctrl: register_kprobe failed, returned %d\n" },
	{ "Misc", host::Reg::Misc, -EBUSY, "perf_ctrl: misc_register failed, returned %d\n" },
};
INSTANTIATE_TEST_SUITE_P(EachRegistration, StartupFailureTest, ::testing::ValuesIn(failures),
			 [](const auto &info) { return std::string(info.param.name); });

// Until the daemon starts tracking, scheduler events leave every task as it
// was, except for the yield words of the task that yields.
TEST(StartupTest, EventsBeforeAnyCommandTouchOnlyTheYieldersWords)
{
	ASSERT_EQ(host::load_module(), 0);
	task_struct *leader = host::create_process(0, "com.game");
	task_struct *render = host::create_thread(leader, 0, "RenderThread");
	task_struct *yielder = host::create_thread(leader, 0, "yielder");
	auto snapshot = [](task_struct *t) {
		std::vector<uint64_t> words(plat_task_vendor_data(t), plat_task_vendor_data(t) + PLAT_VENDOR_DATA_WORDS);
		words.insert(words.end(), plat_task_oem_data(t), plat_task_oem_data(t) + PLAT_OEM_DATA_WORDS);
		return words;
	};
	const auto leader_before = snapshot(leader);
	const auto render_before = snapshot(render);
	const auto yielder_before = snapshot(yielder);

	task_struct *child = host::spawn_thread(render, 0, "child");
	host::wake_up(render, leader, 1);
	host::wake_up(child, render, 2);
	host::wake_up(leader, child, 3);
	host::yield(yielder);
	host::clock_advance(500);
	host::yield(yielder);
	host::exit_task(child);

	EXPECT_EQ(snapshot(leader), leader_before);
	EXPECT_EQ(snapshot(render), render_before);
	std::vector<uint64_t> yielder_after = yielder_before;
	yielder_after[PLAT_VENDOR_DATA_WORDS] = host::clock_now();
	yielder_after[PLAT_VENDOR_DATA_WORDS + 1] = yielder_before[PLAT_VENDOR_DATA_WORDS + 1] + 500;
	EXPECT_EQ(snapshot(yielder), yielder_after);
	EXPECT_EQ(log().size(), 1u) << "only the planted-probe line";
}

// An open file of the device holds the module: the unload is refused and
// the module goes on serving, until the file is closed.
TEST(StartupTest, UnloadIsRefusedWhileTheDeviceIsOpen)
{
	ASSERT_EQ(host::load_module(), 0);
	{
		host::testing::Daemon d;
		EXPECT_EQ(host::unload_module(), -EAGAIN);
		EXPECT_TRUE(host::module_loaded());
		EXPECT_EQ(yield_twice_and_query(d), 100u);
	}
	EXPECT_EQ(host::unload_module(), 0);
	EXPECT_FALSE(host::module_loaded());
	EXPECT_EQ(host::unload_module(), -ENOENT);
}

// A game the daemon tracked, boosted and placed, and whose thread was born
// during tracking.  Threads A and B are boosted, A and C placed.
struct TrackedGame {
	task_struct *leader = host::create_process(0, "com.game");
	task_struct *render = host::create_thread(leader, 0, "RenderThread");
	task_struct *a = host::create_thread(leader, 0, "A");
	task_struct *b = host::create_thread(leader, 0, "B");
	task_struct *c = host::create_thread(leader, 0, "C");
	task_struct *born = nullptr;

	explicit TrackedGame(host::testing::Daemon &d)
	{
		host::set_cpus_for_pipeline(0xff);
		host::set_num_sched_clusters(1);
		render_init_paras init = {};
		init.render_pid = plat_task_pid(render);
		EXPECT_EQ(d.call(INIT_RENDER_PID, init), 0);
		born = host::spawn_thread(render, 0, "born");
		host::wake_up(a, render, 1);
		pipeline_info boost = {};
		boost.uclamp_value = 50;
		boost.pipeline_tasks_info[0].pid = plat_task_pid(a);
		boost.pipeline_tasks_info[1].pid = plat_task_pid(b);
		EXPECT_EQ(d.call(PIPELINE_TASK_BOOST, boost), 0);
		pipeline_info place = {};
		place.heavy_nr = 2;
		place.pipeline_tasks_info[0].pid = plat_task_pid(a);
		place.pipeline_tasks_info[1].pid = plat_task_pid(c);
		EXPECT_EQ(d.call(SELECT_PIPELINE_CPU, place), 0);
	}
	std::vector<task_struct *> threads() const { return { leader, render, a, b, c, born }; }
};

// The unload takes every hook and the device away and puts back what the
// commands did to threads that outlive the module; the table's task
// references go with it, so the game's tasks are freed once they exit.
TEST(StartupTest, UnloadUndoesBoostsAndPlacementsAndDropsEveryReference)
{
	ASSERT_EQ(host::load_module(), 0);
	const size_t tasks_before = host::live_task_count();
	std::unique_ptr<TrackedGame> game;
	{
		host::testing::Daemon d;
		game = std::make_unique<TrackedGame>(d);
	}
	const TrackedGame &g = *game;
	ASSERT_EQ(host::uclamp_req(g.a, PLAT_UCLAMP_MIN).value, 512u);
	ASSERT_EQ(host::walt(g.b)->is_fas_key_task, 1u);
	ASSERT_NE(host::walt(g.c)->pipeline_cpu, -1);
	ASSERT_TRUE(host::walt(g.a)->placement_flags & PIPELINE_PLACED);
	host::clear_setattr_calls();

	ASSERT_EQ(host::unload_module(), 0);

	for (host::Reg r : { host::Reg::TryToWakeUp, host::Reg::WakeUpNewTask, host::Reg::DoSchedYield,
			     host::Reg::Kprobe, host::Reg::Misc })
		EXPECT_FALSE(host::hook_registered(r)) << static_cast<int>(r);
	{
		host::Current as(g.leader);
		host::OpenFile *f = nullptr;
		EXPECT_EQ(host::open_device(PERF_CTRL_DEVICE_NAME, &f), -ENOENT);
	}
	// One unboost each, through the kernel, and the module's marks gone.
	const std::vector<host::SetattrCall> calls = host::setattr_calls();
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].pid, plat_task_pid(g.a));
	EXPECT_EQ(calls[1].pid, plat_task_pid(g.b));
	for (task_struct *t : { g.a, g.b }) {
		EXPECT_EQ(host::uclamp_req(t, PLAT_UCLAMP_MIN).value, 0u) << plat_task_comm(t);
		EXPECT_EQ(host::walt(t)->is_fas_key_task, 0u) << plat_task_comm(t);
	}
	for (task_struct *t : { g.a, g.c }) {
		EXPECT_EQ(host::walt(t)->pipeline_cpu, -1) << plat_task_comm(t);
		EXPECT_FALSE(host::walt(t)->placement_flags & PIPELINE_PLACED) << plat_task_comm(t);
	}
	// The scheduler's events reach nothing any more.
	const uint64_t yield_time = plat_task_oem_data(g.render)[1];
	host::yield(g.render);
	host::clock_advance(100);
	host::yield(g.render);
	EXPECT_EQ(plat_task_oem_data(g.render)[1], yield_time);

	for (task_struct *t : g.threads())
		host::exit_task(t);
	host::rcu_barrier();
	EXPECT_EQ(host::live_task_count(), tasks_before) << "a task reference outlived the module";
}

// The scheduler runs the hooks on other threads while the module is
// unloaded: the unload waits for those in flight (the host aborts if one
// runs into the exit), and the births that raced it leave no reference.
TEST(StartupTest, UnloadWhileTheSchedulerRunsTheHooks)
{
	ASSERT_EQ(host::load_module(), 0);
	task_struct *leader = host::create_process(0, "com.game");
	task_struct *render = host::create_thread(leader, 0, "RenderThread");
	const size_t tasks_before = host::live_task_count();
	{
		host::testing::Daemon d;
		render_init_paras init = {};
		init.render_pid = plat_task_pid(render);
		ASSERT_EQ(d.call(INIT_RENDER_PID, init), 0);
	}
	constexpr int kThreads = 3;
	std::atomic<bool> stop{ false };
	std::atomic<long> rounds{ 0 };
	std::vector<std::thread> cpus;
	for (int cpu = 1; cpu <= kThreads; cpu++)
		cpus.emplace_back([&, cpu] {
			while (!stop.load()) {
				task_struct *t = host::spawn_thread(render, 0, "worker");
				host::wake_up(t, render, cpu);
				host::wake_up(render, t, cpu);
				host::yield(t, cpu);
				host::exit_task(t);
				rounds.fetch_add(1);
			}
		});
	auto wait_for_rounds = [&](long n) {
		const long until = rounds.load() + n;
		while (rounds.load() < until)
			std::this_thread::yield();
	};
	wait_for_rounds(200);
	EXPECT_EQ(host::unload_module(), 0);
	wait_for_rounds(200);
	stop.store(true);
	for (std::thread &t : cpus)
		t.join();
	host::exit_task(render);
	host::exit_task(leader);
	host::rcu_barrier();
	EXPECT_EQ(host::live_task_count(), tasks_before - 2) << "a task reference outlived the module";
}

TEST(StartupTest, MetadataAndGplOnlyExports)
{
	ASSERT_EQ(host::load_module(), 0);
	for (const char *entry : { "license=GPL v2", "depends=sched-walt", "intree=Y", "name=tavrik" })
		EXPECT_TRUE(has_info(entry)) << entry;
	const std::vector<std::string> info = host::module_info();
	EXPECT_EQ(std::count_if(info.begin(), info.end(),
				[](const std::string &e) { return e.rfind("description=", 0) == 0 && e.size() > 12; }),
		  1);

	EXPECT_EQ(host::lookup_symbol("get_gpu_load", true), reinterpret_cast<void *>(&get_gpu_load));
	EXPECT_NE(host::lookup_symbol("update_game_dequeue_time", true), nullptr);
	for (const char *name : { "get_gpu_load", "update_game_dequeue_time" })
		EXPECT_EQ(host::lookup_symbol(name, false), nullptr) << name << " is GPL-only";
	// Nothing else is exported.
	for (const char *name : { "get_gpu_data", "perf_ctrl_ioctl", "init_module", "kp" })
		EXPECT_EQ(host::lookup_symbol(name, true), nullptr) << name;
}

} // namespace
} // namespace control_test
