// SPDX-License-Identifier: GPL-2.0
//
// The game process of the in-kernel conformance run: a child process whose
// threads wake each other in exactly the pattern the daemon (the parent)
// asks for, through futexes, so that the module's wake-up records can be
// predicted.
//
// Every wake-up inside the game is one FUTEX_WAKE of a thread that is known
// to be asleep in FUTEX_WAIT (the waker waits for that first), so each one
// is a real try-to-wake-up in the waker's context.  No game thread ever
// sleeps on a timer: a timer's wake-up comes from an interrupt and would be
// attributed to whichever task it interrupted.  The parent drives the game
// by waking its threads; wake-ups from another process are not recorded.
#ifndef TAVRIK_CONFORMANCE_GAME_H
#define TAVRIK_CONFORMANCE_GAME_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace conformance {

// The game's threads.  M is the process's main thread (group leader); it
// only spawns N on request.  R is the render thread (not the leader).
enum GameThread { T_M, T_R, T_A, T_B, T_C, T_N, T_Y, T_COUNT };

enum ActionKind : int32_t {
	ACT_NONE,  // just wake up
	ACT_WAKE,  // wake `target` once it sleeps
	ACT_YIELD, // `count` sched_yield calls, `spacing_ns` of spinning between
	ACT_EXIT,  // the thread returns
};

struct Action {
	int32_t kind;
	int32_t target;
	int32_t burn_ms; // CPU time to burn first
	int32_t count;
	int64_t spacing_ns;
};

// The yielder notes when each of its yields returned (the first so many).
constexpr int kMaxYieldStamps = 4096;

struct Shared {
	int32_t go[T_COUNT]; // futex words: 1 = act now
	Action action[T_COUNT];
	pid_t tid[T_COUNT];
	int32_t done;  // futex word: one more per finished action
	int32_t spawn; // futex word for M: 1 = create N, 2 = exit
	int64_t yield_stamps[kMaxYieldStamps];
};

// Creates the shared block (before fork) and runs the game in the child.
Shared *game_shared_create();
// The child's body: never returns.
[[noreturn]] void game_main(Shared *s);

// Daemon side.
pid_t game_start(Shared *s);
// Sets the action of t and wakes it; does not wait.
void game_kick(Shared *s, GameThread t, const Action &a);
// Waits until `done` reaches n (a few seconds at most); false on timeout.
bool game_wait_done(Shared *s, int32_t n);
// Waits until thread tid of process pid sleeps ('S'); false on timeout.
bool thread_sleeping(pid_t pid, pid_t tid);
bool thread_gone(pid_t pid, pid_t tid);

void futex_wait(int32_t *word, int32_t val, long timeout_ns);
void futex_wake(int32_t *word);

// The calling thread's CPU time and the monotonic clock, in ns.
int64_t thread_cpu_ns();
int64_t mono_ns();
// Spins until the calling thread has run `ns` more of CPU time.
void burn_cpu_ns(int64_t ns);

// Small files (debugfs, tracefs, cgroup, proc): all of `text` written to
// an existing file (truncated), and a whole file's text ("" when it cannot
// be read).
bool write_all(int fd, const char *p, size_t n);
bool write_file(const std::string &path, const std::string &text);
std::string read_file(const std::string &path);
// The kernel log as it stands (the whole ring buffer).
std::string kernel_log();

// sched_getattr(2), which the C library does not wrap, with the kernel's
// record (its first version, 56 bytes, with the clamps).  Declared here:
// the kernel's header redefines the C library's sched_param.
struct SchedAttr {
	uint32_t size;
	uint32_t sched_policy;
	uint64_t sched_flags;
	int32_t sched_nice;
	uint32_t sched_priority;
	uint64_t sched_runtime, sched_deadline, sched_period;
	uint32_t sched_util_min, sched_util_max;
};
static_assert(sizeof(SchedAttr) == 56);

bool sched_getattr(pid_t tid, SchedAttr *a);
// A kernel with utilisation clamping reports a default task's maximum
// clamp as 1024; one without leaves both clamps 0.
bool kernel_has_uclamp();

} // namespace conformance

#endif
