// SPDX-License-Identifier: GPL-2.0
//
// The host kernel's log as plain (level, text) lines that tests compare
// whole, and a printf-style helper to build the expected texts.
#ifndef TAVRIK_TESTS_SUPPORT_KERNEL_LOG_H
#define TAVRIK_TESTS_SUPPORT_KERNEL_LOG_H

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "host/host.h"

namespace kernel_log {

constexpr int ERR = PLAT_LOGLEVEL_ERR;
constexpr int WARN = PLAT_LOGLEVEL_WARNING;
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

// Every line logged since the last host::log_clear().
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

} // namespace kernel_log

#endif // TAVRIK_TESTS_SUPPORT_KERNEL_LOG_H
