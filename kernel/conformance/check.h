// SPDX-License-Identifier: GPL-2.0
//
// The conformance run's reporting: one line per check ("ok - ..." or
// "not ok - ..."), grouped under "# group" lines, and a closing line
// "N passed, M failed" that the boot lanes read.
#ifndef TAVRIK_CONFORMANCE_CHECK_H
#define TAVRIK_CONFORMANCE_CHECK_H

#include <cstdarg>
#include <cstdio>

namespace conformance {

struct Tally {
	int passed = 0;
	int failed = 0;
};
inline Tally g_tally;

__attribute__((format(printf, 2, 3))) inline bool check(bool ok, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	std::printf("%s - ", ok ? "ok" : "not ok");
	std::vprintf(fmt, ap);
	std::printf("\n");
	va_end(ap);
	(ok ? g_tally.passed : g_tally.failed)++;
	std::fflush(stdout);
	return ok;
}

inline void group(const char *name)
{
	std::printf("# %s\n", name);
	std::fflush(stdout);
}

} // namespace conformance

#endif
