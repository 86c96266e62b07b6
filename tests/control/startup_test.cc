// SPDX-License-Identifier: GPL-2.0
//
// Start-up: the registrations and their failures, the refused unload, the
// metadata and the exported symbols.  Every test loads the module itself
// (each test runs in a process of its own).
#include "control/startup.h"

#include <algorithm>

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

TEST(StartupTest, UnloadIsRefused)
{
	ASSERT_EQ(host::load_module(), 0);
	EXPECT_EQ(host::unload_module(), -EBUSY);
	EXPECT_TRUE(host::module_loaded());
	host::testing::Daemon d;
	EXPECT_EQ(yield_twice_and_query(d), 100u);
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
