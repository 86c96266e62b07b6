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
#include "tavrik/perf_ctrl.h"

namespace control_test {

constexpr int ERR = PLAT_LOGLEVEL_ERR;
constexpr int INFO = PLAT_LOGLEVEL_INFO;

struct Line {
	int level;
	std::string text;
	bool operator==(const Line &o) const { return level == o.level && text == o.text; }
};

inline std::ostream &operator<<(std::ostream &os, const Line &l)
{
	return os << "<" << l.level << "> " << l.text;
}

inline std::vector<Line> log()
{
	std::vector<Line> out;
	for (const host::LogLine &l : host::log_lines())
		out.push_back({ l.level, l.text });
	return out;
}

template <class... Args> std::string fmt(const char *f, Args... args)
{
	char buf[512];
	std::snprintf(buf, sizeof(buf), f, args...);
	return buf;
}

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
