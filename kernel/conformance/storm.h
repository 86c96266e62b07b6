// SPDX-License-Identifier: GPL-2.0
//
// The storm: a child process whose threads wake each other at random on
// every CPU, and now and then yield, while its main thread keeps creating
// threads that exit at once.
#ifndef TAVRIK_CONFORMANCE_STORM_H
#define TAVRIK_CONFORMANCE_STORM_H

#include <sys/types.h>

#include <cstdint>

namespace conformance {

struct Storm {
	static constexpr int kThreads = 12;
	pid_t pid = -1;

	// pause_us: every thread rests that long after each wake-up, and the
	// main thread after each thread it created (0: never).
	explicit Storm(int pause_us = 0);
	// Stops the process and waits for it.
	~Storm();
	Storm(const Storm &) = delete;
	Storm &operator=(const Storm &) = delete;

	// Forks the process; returns once its kThreads threads run.
	void start();
	// The id of thread i (0 .. kThreads-1), which lives as long as the process.
	pid_t worker(int i) const;

private:
	// words[0]: stop; words[1..kThreads]: each thread's futex word;
	// words[kPause]: pause_us; words[kTids + i]: the id of thread i.
	static constexpr int kPause = 15;
	static constexpr int kTids = 16;
	int32_t *words;
	static void *worker_body(void *p);
};

} // namespace conformance

#endif
