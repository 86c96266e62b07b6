// SPDX-License-Identifier: GPL-2.0
//
// libFuzzer entry: every input is a program of operations on the host
// kernel and the module (ops.h), run and checked by the harness.
#include <cstdio>
#include <cstdlib>

#include "fuzz/harness.h"

namespace {

void report()
{
	const tavrik_fuzz::Stats &s = tavrik_fuzz::stats();
	std::fprintf(stderr, "tavrik-fuzz: %llu inputs, %llu operations, %llu ioctls (%llu returned 0)\n",
		     (unsigned long long)s.inputs, (unsigned long long)s.ops, (unsigned long long)s.ioctls,
		     (unsigned long long)s.ioctl_ok);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	std::atexit(report);
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t size)
{
	tavrik_fuzz::run_input(data, size);
	return 0;
}
