// SPDX-License-Identifier: GPL-2.0
#ifndef TAVRIK_TESTS_HOST_FAKE_MODULE_H
#define TAVRIK_TESTS_HOST_FAKE_MODULE_H

#include "host/host.h"

// Shares the fake module's counters, init context and ioctl record layout between the module and
// the tests checking them.
struct FakeModuleState {
	int inits = 0;
	task_struct *init_current = nullptr;
	bool init_atomic = true;
	int wakes = 0;
};
extern FakeModuleState g_fake;

struct FakeRecord {
	uint32_t in;
	uint32_t out;
};

extern "C" int fake_export(int x);

#endif
