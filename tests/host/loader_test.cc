// SPDX-License-Identifier: GPL-2.0
// The loader and the test daemon, against the fake module.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fake_module.h"
#include "host/testing.h"
#include "death.h"

namespace {

// Drives the loader with a fake module whose counters in g_fake show when and how its init ran,
// then sends ioctls through a test daemon. The first test leaves the module loaded, because
// unloading is refused, while the next one needs ensure_module_loaded to reach init. The tests
// therefore count on the loader's state being fresh for each of them. The daemon test needs the
// module loaded before a Daemon is made.
TEST(HostLoader, LoadsOnceAsTheInitialTaskInProcessContext)
{
	EXPECT_FALSE(host::module_loaded());
	EXPECT_FALSE(host::hook_registered(host::Reg::Misc));
	EXPECT_EQ(host::load_module(), 0);
	EXPECT_TRUE(host::module_loaded());
	EXPECT_EQ(g_fake.inits, 1);
	EXPECT_EQ(g_fake.init_current, host::init_task());
	EXPECT_FALSE(g_fake.init_atomic);
	for (host::Reg r : {host::Reg::TryToWakeUp, host::Reg::WakeUpNewTask, host::Reg::DoSchedYield,
			    host::Reg::Kprobe, host::Reg::Misc})
		EXPECT_TRUE(host::hook_registered(r));
	// ensure_module_loaded accepts a module that is already there and does not run init again, so
	// the count stays at 1. A second load_module aborts instead, as the death test below checks.
	EXPECT_EQ(host::testing::ensure_module_loaded(), 0);
	EXPECT_EQ(g_fake.inits, 1);
	EXPECT_EQ(host::unload_module(), -EBUSY) << "a module without an exit function stays";
	EXPECT_TRUE(host::module_loaded());
}

TEST(HostLoader, InjectedRegistrationFailureReachesInit)
{
	// The failure has to be set before the load, since init registers its hooks while it runs. The
	// error comes back unchanged as the result of the load.
	host::fail_registration(host::Reg::Misc, -ENOMEM);
	EXPECT_EQ(host::testing::ensure_module_loaded(), -ENOMEM);
	EXPECT_FALSE(host::hook_registered(host::Reg::Misc));
}

using HostLoaderDeathTest = HostDeathTest;
TEST_F(HostLoaderDeathTest, SecondLoadAborts)
{
	EXPECT_DEATH(
		{
			host::load_module();
			host::load_module();
		},
		"host: BUG: load_module: the module is already loaded");
}

TEST(HostLoader, ExportsAndInfoStrings)
{
	auto *gpl = reinterpret_cast<int (*)(int)>(host::lookup_symbol("fake_export"));
	ASSERT_NE(gpl, nullptr);
	EXPECT_EQ(gpl(1), 2);
	EXPECT_EQ(host::lookup_symbol("fake_export", false), nullptr) << "GPL-only for a non-GPL module";
	auto *plain = reinterpret_cast<int (*)(int)>(host::lookup_symbol("fake_plain_export", false));
	ASSERT_NE(plain, nullptr);
	EXPECT_EQ(plain(1), 3);
	EXPECT_EQ(host::lookup_symbol("init_module"), nullptr) << "only exported symbols";
	EXPECT_EQ(host::lookup_symbol("missing"), nullptr);

	std::vector<std::string> info = host::module_info();
	std::sort(info.begin(), info.end());
	EXPECT_EQ(info, (std::vector<std::string>{"depends=sched-walt", "intree=Y", "license=GPL v2"}));
}

TEST(HostDaemon, IssuesCommandsWithRecordsInItsOwnMemory)
{
	ASSERT_EQ(host::testing::ensure_module_loaded(), 0);
	host::testing::Daemon d(0, "perfd");
	ASSERT_NE(d.file(), nullptr);
	EXPECT_STREQ(plat_task_comm(d.task()), "perfd");

	FakeRecord r = {41, 0};
	EXPECT_EQ(d.call(7, r), 7);
	EXPECT_EQ(r.out, 42u);
	// A handler copying more than the record faults: the record ends at the
	// guard page.
	uint32_t half = 5;
	// The handler works on a whole FakeRecord, so a lone uint32_t is too short for it. The
	// caller's value must survive the failed call.
	EXPECT_EQ(d.call(7, half), -EFAULT);
	EXPECT_EQ(half, 5u);

	// Partial placement: the record's tail lies on the guard page.
	FakeRecord p = {1, 0xabcdef};
	unsigned long addr = d.place_partial(&p, sizeof(p), 4);
	EXPECT_EQ(d.ioctl(PERF_CTRL_IOC(3, 9, sizeof(p)), addr), -EFAULT);
	unsigned char back[8];
	d.read_back(addr, back, sizeof(back));
	uint32_t in;
	std::memcpy(&in, back, 4);
	EXPECT_EQ(in, 1u);
	EXPECT_EQ(back[4], 0xEE) << "unmapped bytes read back as 0xEE";
	EXPECT_EQ(back[7], 0xEE);

	// With all its bytes mapped the same command succeeds, and out becomes in + 1 = 2 in place of
	// 0xabcdef.
	unsigned long whole = d.place_partial(&p, sizeof(p), sizeof(p));
	EXPECT_EQ(d.ioctl(PERF_CTRL_IOC(3, 9, sizeof(p)), whole), 9);
	d.read_back(whole, &p, sizeof(p));
	EXPECT_EQ(p.out, 2u);
}

} // namespace
