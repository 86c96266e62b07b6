// SPDX-License-Identifier: GPL-2.0
// The loader on the real module: its sections as another module would see
// them, and its start-up as the loader runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "host/testing.h"

namespace {

// Checks the real module through the loader: which symbols it exports and to whom, its info
// strings, and a start followed by one daemon request. The symbol test loads nothing itself, while
// the daemon test loads the module before it opens a Daemon.
TEST(HostRealModule, ExportsAreGplOnlyAndInfoNamesLicenceAndDependency)
{
	for (const char *sym : {"get_gpu_load", "update_game_dequeue_time"}) {
		SCOPED_TRACE(sym);
		EXPECT_NE(host::lookup_symbol(sym, true), nullptr);
		EXPECT_EQ(host::lookup_symbol(sym, false), nullptr);
	}
	EXPECT_EQ(host::lookup_symbol("perf_ctrl_ioctl"), nullptr) << "only exported symbols are found";
	std::vector<std::string> info = host::module_info();
	for (const char *want : {"license=GPL v2", "depends=sched-walt", "intree=Y"}) {
		SCOPED_TRACE(want);
		EXPECT_NE(std::find(info.begin(), info.end(), want), info.end());
	}
}

TEST(HostRealModule, LoadsOnceAndServesTheDaemon)
{
	ASSERT_EQ(host::testing::ensure_module_loaded(), 0);
	EXPECT_EQ(host::testing::ensure_module_loaded(), 0);
	EXPECT_TRUE(host::hook_registered(host::Reg::Misc));
	host::testing::Daemon d;
	// The answer depends on the daemon still being alive here, as its open file is what makes the
	// unload fail with -EAGAIN.
	EXPECT_EQ(host::unload_module(), -EAGAIN) << "the daemon's open file holds the module";
	// The daemon asks about its own pid and expects a yield time of 0.
	sched_task_config rec = {plat_task_pid(d.task()), 0};
	EXPECT_EQ(d.call(GET_TASK_YIELD_TIME, rec), 0);
	EXPECT_EQ(rec.value, 0u);
	host::OpenFile *f = d.file();
	EXPECT_EQ(host::compat_ioctl(f, PERF_CTRL_GET_TASK_YIELD_TIME, 0x1000), -ENOTTY);
}

} // namespace
