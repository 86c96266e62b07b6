/* SPDX-License-Identifier: GPL-2.0 */
/*
 * tavrik-flood: floods the scheduler with wake-ups from many threads, to
 * measure what a live run keeps up with on a real kernel.
 *
 *   tavrik-flood PAIRS SECONDS
 *
 * PAIRS pairs of threads ping-pong through futexes (each round trip: two
 * wake-ups and the switches around them), as fast as they can, for
 * SECONDS.  At the end it prints the round trips per second.  The main
 * thread sleeps; `tavrik live --pid` on this process follows it (with
 * --frame-period: it has no frame marker).  bench/live/run-flood runs both.
 */
#define _GNU_SOURCE
#include <linux/futex.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

struct pair {
	atomic_int turn; /* 0: ping's, 1: pong's */
	atomic_long trips;
};

static atomic_int done;

static void *side(void *arg)
{
	struct pair *p = (struct pair *)((uintptr_t)arg & ~(uintptr_t)1);
	int me = (int)((uintptr_t)arg & 1);
	while (!atomic_load(&done)) {
		int t = atomic_load(&p->turn);
		if (t != me) {
			syscall(SYS_futex, &p->turn, FUTEX_WAIT_PRIVATE, t, NULL, NULL, 0);
			continue;
		}
		atomic_store(&p->turn, !me);
		syscall(SYS_futex, &p->turn, FUTEX_WAKE_PRIVATE, 1, NULL, NULL, 0);
		if (me)
			atomic_fetch_add(&p->trips, 1);
	}
	return NULL;
}

int main(int argc, char **argv)
{
	int pairs = argc > 1 ? atoi(argv[1]) : 8;
	double seconds = argc > 2 ? atof(argv[2]) : 5;
	if (pairs < 1 || pairs > 512)
		return 2;
	struct pair *p = aligned_alloc(64, sizeof(*p) * (size_t)pairs * 4);
	pthread_t *t = calloc((size_t)pairs * 2, sizeof(*t));
	for (int i = 0; i < pairs; i++) {
		struct pair *q = &p[i * 4]; /* a cache line each */
		atomic_init(&q->turn, 0);
		atomic_init(&q->trips, 0);
		pthread_create(&t[2 * i], NULL, side, q);
		pthread_create(&t[2 * i + 1], NULL, side, (void *)((uintptr_t)q | 1));
	}
	usleep((useconds_t)(seconds * 1e6));
	atomic_store(&done, 1);
	long trips = 0;
	for (int i = 0; i < pairs; i++) {
		struct pair *q = &p[i * 4];
		atomic_store(&q->turn, 2);
		syscall(SYS_futex, &q->turn, FUTEX_WAKE_PRIVATE, 2, NULL, NULL, 0);
	}
	for (int i = 0; i < 2 * pairs; i++)
		pthread_join(t[i], NULL);
	for (int i = 0; i < pairs; i++)
		trips += atomic_load(&p[i * 4].trips);
	printf("tavrik-flood: %d pairs, %.0f round trips/s (%.0f wake-ups/s)\n", pairs, trips / seconds,
	       2 * trips / seconds);
	return 0;
}
