// SPDX-License-Identifier: GPL-2.0
//
// Shared pieces of the control tests: the loaded module, a daemon to issue
// commands, and the kernel log as plain lines.
#ifndef TAVRIK_TESTS_CONTROL_CONTROL_TEST_H
#define TAVRIK_TESTS_CONTROL_CONTROL_TEST_H

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "host/host.h"
#include "host/testing.h"
#include "tests/support/kernel_log.h"
#include "tavrik/perf_ctrl.h"

namespace control_test {

using kernel_log::ERR;
using kernel_log::fmt;
using kernel_log::INFO;
using kernel_log::Line;
using kernel_log::log;

// Loads the module once per test process and gives every test a daemon
// (created on first use, so that a test can lay out its world first) and a
// clean log.
class ControlTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_EQ(host::testing::ensure_module_loaded(), 0);
		host::log_clear();
	}

	host::testing::Daemon &daemon()
	{
		if (!daemon_)
			daemon_ = std::make_unique<host::testing::Daemon>();
		return *daemon_;
	}

private:
	std::unique_ptr<host::testing::Daemon> daemon_;
};

} // namespace control_test

#endif // TAVRIK_TESTS_CONTROL_CONTROL_TEST_H
