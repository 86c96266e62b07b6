// SPDX-License-Identifier: GPL-2.0
#include "storm.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "game.h"

namespace conformance {

namespace {

void *short_lived(void *)
{
	return nullptr;
}

struct WorkerArgs {
	int32_t *words;
	int index;
};

} // namespace

Storm::Storm(int pause_us)
	: words(static_cast<int32_t *>(mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0)))
{
	words[kPause] = pause_us;
}

void *Storm::worker_body(void *p)
{
	const WorkerArgs a = *static_cast<WorkerArgs *>(p);
	int32_t *w = a.words;
	// Seeding with the thread id gives each worker its own sequence.
	unsigned seed = static_cast<unsigned>(syscall(SYS_gettid));
	__atomic_store_n(&w[kTids + a.index], static_cast<int32_t>(seed), __ATOMIC_RELEASE);
	while (!__atomic_load_n(&w[0], __ATOMIC_ACQUIRE)) {
		seed = seed * 1103515245u + 12345u;
		// Adding 1 skips words[0], the stop flag: the result is 1 to 12.
		const int target = 1 + static_cast<int>((seed >> 8) % kThreads);
		__atomic_store_n(&w[target], 1, __ATOMIC_RELEASE);
		futex_wake(&w[target]);
		if ((seed >> 20) % 4 == 0)
			sched_yield();
		// The word waited on is picked at random as well, so several workers may share one. The
		// 0.2 ms limit keeps a worker that nobody wakes going and lets it see the stop flag.
		const int self = 1 + static_cast<int>((seed >> 12) % kThreads);
		futex_wait(&w[self], 0, 200000);
		__atomic_store_n(&w[self], 0, __ATOMIC_RELAXED);
		if (w[kPause])
			usleep(w[kPause]);
	}
	return nullptr;
}

void Storm::start()
{
	pid = fork();
	if (pid != 0) {
		// Each worker's word stays 0 until it has stored its id, so this returns only when all are
		// running.
		for (int i = 0; i < kThreads; i++)
			while (worker(i) == 0)
				sched_yield();
		return;
	}
	std::vector<pthread_t> ts(kThreads);
	// Sized once, so the pointers handed to the threads stay valid.
	std::vector<WorkerArgs> args(kThreads);
	for (int i = 0; i < kThreads; i++) {
		args[i] = WorkerArgs{words, i};
		pthread_create(&ts[i], nullptr, worker_body, &args[i]);
	}
	// The main thread keeps creating threads that exit at once.
	while (!__atomic_load_n(&words[0], __ATOMIC_ACQUIRE)) {
		pthread_t t;
		// Joined at once, so at most one such thread exists at a time.
		if (pthread_create(&t, nullptr, short_lived, nullptr) == 0)
			pthread_join(t, nullptr);
		if (words[kPause])
			usleep(words[kPause]);
	}
	for (auto &t : ts)
		pthread_join(t, nullptr);
	// _exit skips the exit handlers and buffered output inherited from the parent.
	_exit(0);
}

pid_t Storm::worker(int i) const
{
	return __atomic_load_n(&words[kTids + i], __ATOMIC_ACQUIRE);
}

Storm::~Storm()
{
	// Stop is set before the wake-ups, so a woken worker finds it and leaves its loop.
	__atomic_store_n(&words[0], 1, __ATOMIC_RELEASE);
	for (int i = 1; i <= kThreads; i++)
		futex_wake(&words[i]);
	// pid is still -1 if start was not called, and there is no child to wait for.
	if (pid > 0)
		waitpid(pid, nullptr, 0);
	munmap(words, 4096);
}

} // namespace conformance
