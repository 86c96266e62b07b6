/* SPDX-License-Identifier: GPL-2.0 */
/*
 * tavrik-synth: a small game for the live lane, whose wake-ups are known by
 * construction.  Every frame (60 per second):
 *   synth-feed  sleeps until the frame's start, then wakes synth-w1 and
 *               synth-w2 (a futex each);
 *   synth-w1    works about 1 ms and wakes synth-render (futex A);
 *   synth-w2    works about 1 ms, spins until synth-render is about to
 *               sleep on futex B, 0.3 ms more, and wakes it (futex B);
 *   synth-render waits on A, works 1 ms, waits on B, then marks the frame
 *               by calling
 *               tavrik_synth_frame() (the uprobe's target) and renders for
 *               about 2 ms.
 * So the render thread's wakers (depth 1) are synth-w1 and synth-w2, theirs
 * (depth 2) synth-feed.  synth-idle sleeps for the whole run and
 * synth-busy burns a CPU in 5 ms bursts without waking anyone: neither ever
 * wakes the render thread.
 *
 *   tavrik-synth [SECONDS]   (default 30; the process's name is its own)
 */
#define _GNU_SOURCE
#include <linux/futex.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

static atomic_int post_a, post_b; /* the render thread's futexes */
static atomic_int go_w1, go_w2; /* the workers' futexes: frame numbers */
static atomic_int done;
static atomic_int waiting_b; /* the render thread is about to sleep on B */

static void futex_wait(atomic_int *f, int seen)
{
	syscall(SYS_futex, f, FUTEX_WAIT_PRIVATE, seen, NULL, NULL, 0);
}

static void futex_wake(atomic_int *f)
{
	syscall(SYS_futex, f, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
}

static uint64_t now_ns(void)
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (uint64_t)t.tv_sec * 1000000000ull + (uint64_t)t.tv_nsec;
}

static void work(uint64_t ns)
{
	volatile unsigned x = 0;
	uint64_t end = now_ns() + ns;
	while (now_ns() < end)
		x++;
}

/* The frame marker: a function of its own that the uprobe finds. */
__attribute__((noinline, used, visibility("default"))) void tavrik_synth_frame(unsigned frame)
{
	__asm__ volatile("" : : "r"(frame) : "memory");
}

static void *worker(void *arg)
{
	atomic_int *go = arg;
	int first = go == &go_w1;
	atomic_int *post = first ? &post_a : &post_b;
	prctl(PR_SET_NAME, first ? "synth-w1" : "synth-w2");
	int seen = 0;
	while (!atomic_load(&done)) {
		int v = atomic_load(go);
		if (v == seen) {
			futex_wait(go, seen);
			continue;
		}
		seen = v;
		work(1000000);
		/* Spinning, not sleeping: a timer's wake-up would name whatever
		 * ran on the CPU as a waker. */
		while (!first && !atomic_load(&waiting_b) && !atomic_load(&done))
			;
		if (!first)
			work(300000);
		atomic_fetch_add(post, 1);
		futex_wake(post);
	}
	return NULL;
}

/* Takes one post of `f`, sleeping until there is one. */
static void take(atomic_int *f)
{
	for (;;) {
		int v = atomic_load(f);
		if (v > 0 && atomic_compare_exchange_weak(f, &v, v - 1))
			return;
		if (v == 0)
			futex_wait(f, 0);
		if (atomic_load(&done))
			return;
	}
}

static void *feed(void *arg)
{
	(void)arg;
	prctl(PR_SET_NAME, "synth-feed");
	struct timespec next;
	clock_gettime(CLOCK_MONOTONIC, &next);
	while (!atomic_load(&done)) {
		next.tv_nsec += 16666667;
		if (next.tv_nsec >= 1000000000) {
			next.tv_nsec -= 1000000000;
			next.tv_sec++;
		}
		clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, NULL);
		atomic_fetch_add(&go_w1, 1);
		futex_wake(&go_w1);
		atomic_fetch_add(&go_w2, 1);
		futex_wake(&go_w2);
	}
	return NULL;
}

static void *render(void *arg)
{
	(void)arg;
	prctl(PR_SET_NAME, "synth-render");
	unsigned frame = 0;
	while (!atomic_load(&done)) {
		take(&post_a);
		work(1000000);
		atomic_store(&waiting_b, 1);
		take(&post_b);
		atomic_store(&waiting_b, 0);
		tavrik_synth_frame(++frame);
		work(2000000);
	}
	return NULL;
}

static void *idle(void *arg)
{
	(void)arg;
	prctl(PR_SET_NAME, "synth-idle");
	while (!atomic_load(&done))
		sleep(1);
	return NULL;
}

static void *busy(void *arg)
{
	(void)arg;
	prctl(PR_SET_NAME, "synth-busy");
	while (!atomic_load(&done)) {
		work(5000000);
		usleep(5000);
	}
	return NULL;
}

int main(int argc, char **argv)
{
	double seconds = argc > 1 ? atof(argv[1]) : 30;
	pthread_t t[6];
	pthread_create(&t[0], NULL, render, NULL);
	pthread_create(&t[1], NULL, worker, &go_w1);
	pthread_create(&t[2], NULL, worker, &go_w2);
	pthread_create(&t[3], NULL, feed, NULL);
	pthread_create(&t[4], NULL, idle, NULL);
	pthread_create(&t[5], NULL, busy, NULL);
	usleep((useconds_t)(seconds * 1e6));
	atomic_store(&done, 1);
	/* Let everyone out of their waits. */
	atomic_fetch_add(&go_w1, 1);
	futex_wake(&go_w1);
	atomic_fetch_add(&go_w2, 1);
	futex_wake(&go_w2);
	atomic_fetch_add(&post_a, 1);
	futex_wake(&post_a);
	atomic_fetch_add(&post_b, 1);
	futex_wake(&post_b);
	for (int i = 0; i < 6; i++)
		pthread_join(t[i], NULL);
	return 0;
}
