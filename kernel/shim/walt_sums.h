/* SPDX-License-Identifier: GPL-2.0 */
/*
 * What the two sched-walt stand-ins share, the mainline flavour's own
 * (walt.c) and the GKI lane's module (kernel/walt-standin/sched-walt.c):
 * the CPU load sum, counted from the switches into and out of the idle
 * task on the trace clock (or, with the switch probe off, the busy
 * cpustat), the rule that no sum given out goes back, and the debugfs knob
 * of num_sched_clusters.  For one compilation unit each (static
 * functions).
 */
#ifndef TAVRIK_KERNEL_SHIM_WALT_SUMS_H
#define TAVRIK_KERNEL_SHIM_WALT_SUMS_H

#include <linux/atomic.h>
#include <linux/debugfs.h>
#include <linux/kernel_stat.h>
#include <linux/seqlock.h>
#include <linux/timekeeping.h>

/* v, or the largest sum given out before it where that is larger. */
static inline u64 walt_never_back(atomic64_t *given, s64 v)
{
	s64 last = atomic64_read(given);

	do {
		if (v <= last)
			return (u64)last;
	} while (!atomic64_try_cmpxchg(given, &last, v));
	return (u64)v;
}

/*
 * Per CPU: the busy time up to the last switch into or out of the idle
 * task, that switch's time, and whether the idle task is current.  Written
 * only by the CPU's own scheduler (interrupts off), read from any CPU under
 * the sequence count (seqcount_init() it first).
 */
struct walt_cpu_busy {
	seqcount_t seq;
	bool started; /* a switch into or out of idle has been seen */
	bool idle;
	u64 since;
	u64 busy;
	atomic64_t given; /* the largest sum given out, so that none goes back */
};

/* This CPU's switch into (to_idle) or out of its idle task; c is its own. */
static inline void walt_cpu_switch(struct walt_cpu_busy *c, bool to_idle)
{
	u64 now = ktime_get_mono_fast_ns();

	raw_write_seqcount_begin(&c->seq);
	if (c->started && !c->idle)
		c->busy += now - c->since;
	c->started = true;
	c->idle = to_idle;
	c->since = now;
	raw_write_seqcount_end(&c->seq);
}

static inline u64 walt_cpu_busy_ns(struct walt_cpu_busy *c)
{
	unsigned int seq;
	u64 busy, now;

	do {
		seq = raw_read_seqcount_begin(&c->seq);
		busy = c->busy;
		if (c->started && !c->idle) {
			now = ktime_get_mono_fast_ns();
			if (now > c->since)
				busy += now - c->since;
		}
	} while (read_seqcount_retry(&c->seq, seq));
	return busy;
}

/*
 * CPU cpu's sum, ns, c being its record: from its switches while the
 * switch probe is in place (switches), else the busy cpustat (user, nice,
 * system, irq, softirq).  Another CPU's sum read now, on this CPU's clock,
 * may run a little ahead of what that CPU then settles at its switch into
 * idle (its own clock read came first): the sum given out never goes back.
 */
static inline u64 walt_cpu_sum(struct walt_cpu_busy *c, int cpu, bool switches)
{
	const u64 *cs;

	if (!switches) {
		cs = kcpustat_cpu(cpu).cpustat;
		return READ_ONCE(cs[CPUTIME_USER]) + READ_ONCE(cs[CPUTIME_NICE]) + READ_ONCE(cs[CPUTIME_SYSTEM]) +
		       READ_ONCE(cs[CPUTIME_IRQ]) + READ_ONCE(cs[CPUTIME_SOFTIRQ]);
	}
	return walt_never_back(&c->given, (s64)walt_cpu_busy_ns(c));
}

/* debugfs "num_sched_clusters": the int at the file's data, 1 to 8. */
static int walt_clusters_get(void *data, u64 *val)
{
	*val = READ_ONCE(*(int *)data);
	return 0;
}

static int walt_clusters_set(void *data, u64 val)
{
	if (val < 1 || val > 8)
		return -EINVAL;
	WRITE_ONCE(*(int *)data, (int)val);
	return 0;
}
DEFINE_DEBUGFS_ATTRIBUTE(walt_clusters_fops, walt_clusters_get, walt_clusters_set, "%llu\n");

#endif /* TAVRIK_KERNEL_SHIM_WALT_SUMS_H */
