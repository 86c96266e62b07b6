// SPDX-License-Identifier: GPL-2.0
//
// main() of every test binary.
//
// Each case runs in a process of its own: ctest starts the binary once per
// case with --gtest_filter.  A case may load the module into the host
// kernel, which, like a kernel, loads it once only, and every case leaves
// its world behind.  Run directly over several cases, a binary would stop
// at a host BUG (the module loaded twice) in its second case; it stops
// before that case instead, says why and exits with status 2 (not every
// case that was asked for ran, so the run proves nothing about the rest).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace {

class OneCasePerProcess : public testing::EmptyTestEventListener {
public:
	void OnTestStart(const testing::TestInfo &) override
	{
		if (started_++ == 0)
			return;
		std::fflush(stdout);
		std::fprintf(stderr, "run one case per process: use ctest or --gtest_filter\n");
		// No exit handlers: the host kernel's threads and the first
		// case's world are still about.
		std::_Exit(2);
	}

private:
	int started_ = 0;
};

} // namespace

int main(int argc, char **argv)
{
	testing::InitGoogleTest(&argc, argv);
	// Ahead of the result printer, so that the second case is stopped
	// before it is announced.
	testing::TestEventListeners &listeners = testing::UnitTest::GetInstance()->listeners();
	testing::TestEventListener *printer = listeners.Release(listeners.default_result_printer());
	listeners.Append(new OneCasePerProcess);
	if (printer)
		listeners.Append(printer);
	return RUN_ALL_TESTS();
}
