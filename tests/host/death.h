// SPDX-License-Identifier: GPL-2.0
// Death tests re-run the binary for each case: the host kernel has threads
// and global state, which a plain fork would inherit half-way.
#ifndef TAVRIK_TESTS_HOST_DEATH_H
#define TAVRIK_TESTS_HOST_DEATH_H

#include <gtest/gtest.h>

class HostDeathTest : public ::testing::Test {
protected:
	void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

#endif
