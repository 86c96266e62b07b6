// SPDX-License-Identifier: GPL-2.0
//
// sched-walt's load sums in the host: a task's and a CPU's busy time, set by
// a test or counted from the scheduler's switches (walt_switch), as the
// kernel shim's stand-in counts them in a kernel without sched-walt.
//
// The switch model keeps, per CPU, the task current there and since when;
// a switch settles the run that ends into the sums, and a read adds the
// run in progress, so that whatever asks (the exit probe, a frame's query)
// sees the sums as of the clock.  The idle task (init_task) runs on every
// CPU and is never counted.
#include <mutex>

#include "host/internal.h"

using namespace host::detail;

namespace {

std::atomic<uint64_t> g_cpu_sum[PLAT_NR_CPUS];

// A CPU's current task is a task of the world, the idle task, or one the
// world does not hold (busy, counted for the CPU alone).
task_struct *const kUnheld = reinterpret_cast<task_struct *>(1);

struct CpuRun {
	bool started = false;          // a switch was seen
	task_struct *cur = nullptr;    // null: idle
	uint64_t since = 0;            // the clock at the last settling
};

// Guards the runs and every task's walt_current.  Taken on its own (never
// with another host lock), also from the module's atomic sections: it
// never sleeps for long.
std::mutex g_walt_lock;
CpuRun g_runs[PLAT_NR_CPUS];

bool counted(const task_struct *t) { return t && t != kUnheld; }

void check_cpu(int cpu, const char *what)
{
	if (cpu < 0 || cpu >= PLAT_NR_CPUS)
		bug("%s: cpu %d out of range", what, cpu);
}

// The run on `cpu` up to `now` into the sums; it goes on from `now`.
void settle(CpuRun &r, int cpu, uint64_t now)
{
	if (!r.started)
		return;
	const uint64_t dt = now - r.since;
	r.since = now;
	if (dt == 0 || !r.cur)
		return;
	g_cpu_sum[cpu].fetch_add(dt, std::memory_order_relaxed);
	if (counted(r.cur))
		__atomic_fetch_add(&plat_walt_task(r.cur)->ravg_sum, dt, __ATOMIC_RELAXED);
}

void set_current(CpuRun &r, task_struct *t)
{
	if (counted(r.cur))
		r.cur->walt_current--;
	r.cur = t;
	if (counted(t))
		t->walt_current++;
}

} // namespace

namespace host::detail {

void walt_task_finished(task_struct *t)
{
	std::lock_guard<std::mutex> l(g_walt_lock);
	if (t->walt_current == 0)
		return;
	const uint64_t now = host::clock_now();
	for (int c = 0; c < PLAT_NR_CPUS && t->walt_current > 0; c++) {
		if (g_runs[c].cur != t)
			continue;
		settle(g_runs[c], c, now);
		set_current(g_runs[c], kUnheld);
	}
}

} // namespace host::detail

extern "C" u64 tavrik_get_walt_ravg_sum(struct task_struct *t)
{
	u64 sum = __atomic_load_n(&plat_walt_task(t)->ravg_sum, __ATOMIC_RELAXED);
	std::lock_guard<std::mutex> l(g_walt_lock);
	if (t->walt_current > 0) {
		const uint64_t now = host::clock_now();
		const unsigned int n = plat_nr_cpu_ids();
		for (unsigned int c = 0; c < n; c++)
			if (g_runs[c].cur == t)
				sum += now - g_runs[c].since;
	}
	return sum;
}

extern "C" u64 tavrik_get_cpu_walt_ravg_sum(int cpu)
{
	if (cpu < 0 || (unsigned int)cpu >= plat_nr_cpu_ids())
		return 0;
	std::lock_guard<std::mutex> l(g_walt_lock);
	u64 sum = g_cpu_sum[cpu].load(std::memory_order_relaxed);
	const CpuRun &r = g_runs[cpu];
	if (r.started && r.cur)
		sum += host::clock_now() - r.since;
	return sum;
}

namespace host {

void walt_set_task_sum(task_struct *t, uint64_t ns)
{
	__atomic_store_n(&plat_walt_task(t)->ravg_sum, ns, __ATOMIC_RELAXED);
}

void walt_add_task_sum(task_struct *t, uint64_t ns)
{
	__atomic_fetch_add(&plat_walt_task(t)->ravg_sum, ns, __ATOMIC_RELAXED);
}

void walt_set_cpu_sum(int cpu, uint64_t ns)
{
	check_cpu(cpu, "walt_set_cpu_sum");
	g_cpu_sum[cpu].store(ns, std::memory_order_relaxed);
}

void walt_add_cpu_sum(int cpu, uint64_t ns)
{
	check_cpu(cpu, "walt_add_cpu_sum");
	g_cpu_sum[cpu].fetch_add(ns, std::memory_order_relaxed);
}

void walt_switch(int cpu, task_struct *next)
{
	check_cpu(cpu, "walt_switch");
	if (next == init_task())
		next = nullptr;
	else if (!next)
		next = kUnheld;
	std::lock_guard<std::mutex> l(g_walt_lock);
	CpuRun &r = g_runs[cpu];
	const uint64_t now = clock_now();
	settle(r, cpu, now);
	set_current(r, next);
	if (!r.started) {
		r.started = true;
		r.since = now;
	}
}

void walt_reset_switches()
{
	std::lock_guard<std::mutex> l(g_walt_lock);
	for (int c = 0; c < PLAT_NR_CPUS; c++) {
		set_current(g_runs[c], nullptr);
		g_runs[c] = CpuRun{};
		g_cpu_sum[c].store(0, std::memory_order_relaxed);
	}
}

} // namespace host
