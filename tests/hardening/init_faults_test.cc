// SPDX-License-Identifier: GPL-2.0
//
// INIT_RENDER_PID under faults that do not come from the record's address:
// its one allocation failing, and a force_init byte that is neither 0 nor 1.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "hardening_world.h"

namespace hardening {
namespace {

class InitFaults : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(host::testing::ensure_module_loaded(), 0);
		game_ = make_game(30000);
		other_ = make_game(31000);
		daemon_ = new host::testing::Daemon(0, "perfd");
	}
	void TearDown() override { delete daemon_; }

	long init(pid_t pid, uint8_t force)
	{
		render_init_paras p{};
		p.render_pid = pid;
		Bytes raw(sizeof(p));
		std::memcpy(raw.data(), &p, sizeof(p));
		raw[4] = force; // the byte as the daemon sends it
		return daemon_->call_bytes(INIT_RENDER_PID, raw.data(), raw.size());
	}

	using Bytes = std::vector<uint8_t>;
	Game game_, other_;
	host::testing::Daemon *daemon_ = nullptr;
};

// The scratch array cannot be had: -ENOMEM, no message, and tracking as it
// was, whether nothing was tracked, or another process was, with or
// without force_init.
TEST_F(InitFaults, AtomicAllocationFailureChangesNothing)
{
	struct Case {
		const char *name;
		bool tracking_before;
		uint8_t force;
	} cases[] = {
		{"nothing tracked", false, 0},
		{"nothing tracked, forced", false, 1},
		{"another process tracked", true, 0},
		{"another process tracked, forced", true, 1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		if (c.tracking_before) {
			ASSERT_EQ(init(other_.render_pid(), 1), 0);
			host::wake_up(other_.workers[0], other_.render);
		} else {
			int32_t pid = other_.render_pid();
			daemon_->call(DESTROY_RENDER_RT, pid);
		}
		const std::string before = tracking_state();
		const size_t allocs = host::live_allocations();
		host::log_clear();
		host::fail_atomic_allocs(1);
		EXPECT_EQ(init(game_.render_pid(), c.force), -ENOMEM);
		EXPECT_EQ(log_texts(), std::vector<std::string>{});
		EXPECT_EQ(tracking_state(), before);
		EXPECT_EQ(host::live_allocations(), allocs);
		expect_sound("the refused INIT_RENDER_PID");
		// The next allocation works again.
		EXPECT_EQ(init(game_.render_pid(), 1), 0);
		EXPECT_EQ(host::live_allocations(), allocs);
	}
}

// force_init is a byte: any non-zero value forces, and reading it never
// takes a value a bool cannot hold (UBSan checks that in the sanitizer
// build).
TEST_F(InitFaults, ForceInitIsAnyNonZeroByte)
{
	for (uint8_t force : {2, 0x80, 0xff}) {
		SCOPED_TRACE(force);
		ASSERT_EQ(init(other_.render_pid(), 1), 0);
		EXPECT_EQ(init(game_.render_pid(), force), 0);
		EXPECT_EQ(table_check::snapshot().pid, game_.render_pid());
	}
	// And 0 does not force: the tracking in place refuses (and ends).
	EXPECT_EQ(init(other_.render_pid(), 0), -EBUSY);
	EXPECT_FALSE(table_check::snapshot().active);
}

} // namespace
} // namespace hardening
