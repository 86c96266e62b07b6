// SPDX-License-Identifier: GPL-2.0
#include "game.h"

#include <linux/futex.h>
#include <pthread.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/klog.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace conformance {

namespace {

// Indexed by GameThread, so the order must follow the enum: T_N is "tvk-newborn" and T_Y is
// "tvk-yielder".
const char *const kNames[T_COUNT] = {
	"tvk-game", "tvk-render", "tvk-wakerA", "tvk-wakerB", "tvk-wakerC", "tvk-newborn", "tvk-yielder",
};

// Spins on the monotonic clock, so time spent preempted counts too, unlike in burn_cpu_ns.
void spin_ns(int64_t ns)
{
	const int64_t end = mono_ns() + ns;
	while (mono_ns() < end) {
	}
}

void do_action(Shared *s, GameThread self)
{
	const Action a = s->action[self];
	if (a.burn_ms > 0)
		burn_cpu_ns(a.burn_ms * 1000000LL);
	switch (a.kind) {
	case ACT_WAKE: {
		const auto target = static_cast<GameThread>(a.target);
		// The target must be asleep, so that the wake-up is a real one.
		// Spin (never a timed sleep: see game.h) until it is.
		while (!thread_sleeping(getpid(), __atomic_load_n(&s->tid[target], __ATOMIC_ACQUIRE)))
			sched_yield();
		// The word is set before the wake-up, so a target that has not quite entered FUTEX_WAIT
		// finds 1 instead of 0 and does not sleep through it.
		__atomic_store_n(&s->go[target], 1, __ATOMIC_RELEASE);
		futex_wake(&s->go[target]);
		break;
	}
	case ACT_YIELD:
		// Yields past kMaxYieldStamps still run but leave no stamp. The stamp is taken before the
		// spacing spin, so it marks the return of the yield itself.
		for (int i = 0; i < a.count; i++) {
			sched_yield();
			if (i < kMaxYieldStamps)
				s->yield_stamps[i] = mono_ns();
			if (a.spacing_ns)
				spin_ns(a.spacing_ns);
		}
		break;
	default:
		break;
	}
}

struct ThreadArg {
	Shared *s;
	GameThread self;
};

void *thread_body(void *p)
{
	auto *arg = static_cast<ThreadArg *>(p);
	Shared *s = arg->s;
	const GameThread self = arg->self;
	prctl(PR_SET_NAME, kNames[self]);
	// Publishing the id tells spawn and game_start that the thread runs; its name is already set
	// by then.
	__atomic_store_n(&s->tid[self], static_cast<pid_t>(syscall(SYS_gettid)), __ATOMIC_RELEASE);
	for (;;) {
		// A futex wait can end without a kick, so the word itself decides.
		while (__atomic_load_n(&s->go[self], __ATOMIC_ACQUIRE) == 0)
			futex_wait(&s->go[self], 0, 0);
		// Cleared before the action runs, so that a kick arriving during the action is not wiped
		// out afterwards.
		__atomic_store_n(&s->go[self], 0, __ATOMIC_RELAXED);
		const bool exit_now = s->action[self].kind == ACT_EXIT;
		if (!exit_now)
			do_action(s, self);
		// An exiting thread reports here too, before it has really ended; thread_gone tells when
		// it has.
		__atomic_fetch_add(&s->done, 1, __ATOMIC_ACQ_REL);
		futex_wake(&s->done);
		if (exit_now)
			return nullptr;
	}
}

void spawn(Shared *s, GameThread t)
{
	static ThreadArg args[T_COUNT];
	args[t] = ThreadArg{s, t};
	pthread_attr_t attr;
	pthread_attr_init(&attr);
	// No one joins the game's threads, so each must free its own resources when it returns.
	pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
	pthread_t th;
	if (pthread_create(&th, &attr, thread_body, &args[t]) != 0) {
		perror("pthread_create");
		_exit(1);
	}
	pthread_attr_destroy(&attr);
	while (__atomic_load_n(&s->tid[t], __ATOMIC_ACQUIRE) == 0)
		sched_yield();
}

} // namespace

int64_t thread_cpu_ns()
{
	timespec ts;
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

int64_t mono_ns()
{
	timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

void burn_cpu_ns(int64_t ns)
{
	// The thread's CPU clock stands still while it is off the CPU, so this can take longer than ns
	// of real time.
	const int64_t end = thread_cpu_ns() + ns;
	while (thread_cpu_ns() < end) {
	}
}

bool write_all(int fd, const char *p, size_t n)
{
	while (n) {
		// A write may take only part of the text: the loop goes on from there, retries after EINTR
		// and treats 0 as failure rather than spin on it.
		const ssize_t w = write(fd, p, n);
		if (w < 0 && errno == EINTR)
			continue;
		if (w <= 0)
			return false;
		p += w;
		n -= static_cast<size_t>(w);
	}
	return true;
}

bool write_file(const std::string &path, const std::string &text)
{
	// Without O_CREAT a missing file is an error, not a new file.
	const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
	if (fd < 0)
		return false;
	const bool ok = write_all(fd, text.data(), text.size());
	// close comes first in the expression, so the descriptor is released even after a failed
	// write.
	return close(fd) == 0 && ok;
}

std::string read_file(const std::string &path)
{
	std::string s;
	const int fd = open(path.c_str(), O_RDONLY);
	if (fd < 0)
		return s;
	char buf[4096];
	ssize_t n;
	while ((n = read(fd, buf, sizeof(buf))) > 0)
		s.append(buf, static_cast<size_t>(n));
	close(fd);
	return s;
}

void futex_wait(int32_t *word, int32_t val, long timeout_ns)
{
	// A timeout of 0 means no limit. 1000000 becomes 0 s and 1000000 ns.
	timespec ts{timeout_ns / 1000000000L, timeout_ns % 1000000000L};
	// The shared form of the futex, not FUTEX_WAIT_PRIVATE, because parent and child wait on and
	// wake the same words from two processes.
	syscall(SYS_futex, word, FUTEX_WAIT, val, timeout_ns ? &ts : nullptr, nullptr, 0);
}

void futex_wake(int32_t *word)
{
	syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

Shared *game_shared_create()
{
	// MAP_SHARED keeps one block across fork; a private mapping would give the child its own copy
	// and no kick would reach it.
	void *p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	if (p == MAP_FAILED) {
		perror("mmap");
		exit(1);
	}
	std::memset(p, 0, sizeof(Shared));
	return static_cast<Shared *>(p);
}

void game_main(Shared *s)
{
	prctl(PR_SET_NAME, kNames[T_M]);
	// Signal 9 (SIGKILL) ends the game if the parent's thread that forked it goes away.
	prctl(PR_SET_PDEATHSIG, 9);
	__atomic_store_n(&s->tid[T_M], getpid(), __ATOMIC_RELEASE);
	for (GameThread t : {T_R, T_A, T_B, T_C, T_Y})
		spawn(s, t);
	// The main thread creates N when asked (spawn 1) or exits (spawn 2),
	// then reports like the others.
	for (;;) {
		while (__atomic_load_n(&s->spawn, __ATOMIC_ACQUIRE) == 0)
			futex_wait(&s->spawn, 0, 0);
		// Takes the request and clears it in one step, so each request is served once.
		const int32_t what = __atomic_exchange_n(&s->spawn, 0, __ATOMIC_ACQ_REL);
		if (what == 2) {
			// The leader leaves; the process lives on in its other threads.
			__atomic_fetch_add(&s->done, 1, __ATOMIC_ACQ_REL);
			futex_wake(&s->done);
			pthread_exit(nullptr);
		}
		// Cleared so that spawn waits for the new thread's id and is not satisfied by that of an
		// earlier newborn.
		s->tid[T_N] = 0;
		spawn(s, T_N);
		__atomic_fetch_add(&s->done, 1, __ATOMIC_ACQ_REL);
		futex_wake(&s->done);
	}
}

pid_t game_start(Shared *s)
{
	const pid_t pid = fork();
	if (pid < 0) {
		perror("fork");
		exit(1);
	}
	if (pid == 0)
		game_main(s);
	// Storing an id does not touch done, so nothing wakes this wait: the 1 ms timeout makes it a
	// poll. T_N is left out, as it is created only on request.
	for (GameThread t : {T_M, T_R, T_A, T_B, T_C, T_Y})
		while (__atomic_load_n(&s->tid[t], __ATOMIC_ACQUIRE) == 0)
			futex_wait(&s->done, s->done, 1000000);
	// Once all of them sleep, the first kick is a real wake-up.
	for (GameThread t : {T_M, T_R, T_A, T_B, T_C, T_Y})
		while (!thread_sleeping(pid, s->tid[t]))
			sched_yield();
	return pid;
}

void game_kick(Shared *s, GameThread t, const Action &a)
{
	// The action is written before the release store to go; the thread's acquire load then sees it
	// whole. Kick a thread only after its previous action is done, or that action may be
	// overwritten while being read.
	s->action[t] = a;
	__atomic_store_n(&s->go[t], 1, __ATOMIC_RELEASE);
	futex_wake(&s->go[t]);
}

// n is a running total, since done is not reset between actions. Gives up after 20 s.
bool game_wait_done(Shared *s, int32_t n)
{
	const int64_t end = mono_ns() + 20000000000LL;
	int32_t cur;
	while ((cur = __atomic_load_n(&s->done, __ATOMIC_ACQUIRE)) < n) {
		if (mono_ns() > end)
			return false;
		// Passing cur makes the wait return at once if done has moved since the load; the 10 ms
		// limit lets the deadline be checked again.
		futex_wait(&s->done, cur, 10000000);
	}
	return true;
}

static char thread_state(pid_t pid, pid_t tid)
{
	char path[64], buf[512];
	std::snprintf(path, sizeof(path), "/proc/%d/task/%d/stat", pid, tid);
	FILE *f = std::fopen(path, "r");
	if (!f)
		return 0;
	const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
	std::fclose(f);
	buf[n] = 0;
	// "tid (comm) S ...": the state follows the last ')'.
	const char *p = std::strrchr(buf, ')');
	// For "41 (tvk-game) S 1" this gives 'S'. The last ')' is used because a thread's name may
	// contain one.
	return p && p[1] == ' ' ? p[2] : '?';
}

bool thread_sleeping(pid_t pid, pid_t tid)
{
	return tid > 0 && thread_state(pid, tid) == 'S';
}

bool thread_gone(pid_t pid, pid_t tid)
{
	const char st = thread_state(pid, tid);
	// 0 means the stat file could not be opened. A leader that left by pthread_exit stays 'Z'
	// while other threads live, and counts as gone.
	return st == 0 || st == 'X' || st == 'Z';
}

std::string kernel_log()
{
	const int n = klogctl(10 /* SYSLOG_ACTION_SIZE_BUFFER */, nullptr, 0);
	// Falls back to 1 MiB when the size is not known.
	std::string buf(n > 0 ? n : 1 << 20, '\0');
	const int got = klogctl(3 /* SYSLOG_ACTION_READ_ALL */, buf.data(), static_cast<int>(buf.size()));
	buf.resize(got > 0 ? got : 0);
	return buf;
}

bool sched_getattr(pid_t tid, SchedAttr *a)
{
	*a = SchedAttr{};
	return syscall(SYS_sched_getattr, tid, a, sizeof(*a), 0) == 0;
}

bool kernel_has_uclamp()
{
	SchedAttr a;
	return sched_getattr(0, &a) && a.sched_util_max == 1024;
}

} // namespace conformance
