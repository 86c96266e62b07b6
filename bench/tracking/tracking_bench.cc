// SPDX-License-Identifier: GPL-2.0
//
// Benchmarks of the related-thread tracking on the host kernel.
//
//  - the wake-up hook on 1 to 15 threads: nothing tracked, another process
//    tracked, and recorded wake-ups (different woken entries, one shared
//    woken entry), each beside a baseline that takes the read lock's shared
//    form on every call; the gate beside a bare relaxed load;
//  - a birth inserted at index 0 into a table of 511 entries with 8 wakers
//    each (the move and the renumbering);
//  - INIT_RENDER_PID of a 512-thread process;
//  - GET_RENDER_RT's locked pass in its worst case, and GET_RENDER_HT's with
//    512 candidates, each beside one memset plus one memcpy of the table;
//  - the table's footprint and the stack depth of both query handlers,
//    printed before the benchmarks run;
//  - after them, the ratios between figures of this one run that the
//    targets are stated in, with the machine's load average.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/report.h"
#include "host/host.h"
#include "host/testing.h"
#include "tracking/heavy.h"
#include "tracking/commands.h"
#include "tracking/hooks.h"
#include "tracking/ranking.h"
#include "tracking/thread_table.h"

namespace {

constexpr uint64_t MS = 1000000;

// --- the world --------------------------------------------------------------

struct Proc {
	task_struct *leader = nullptr;
	std::vector<task_struct *> threads; // leader first, in creation order
};

Proc make_proc(pid_t leader, int nr_threads)
{
	Proc p;
	p.leader = host::create_process(leader, "bench");
	p.threads.push_back(p.leader);
	for (int i = 1; i < nr_threads; i++)
		p.threads.push_back(host::create_thread(p.leader, leader + i, "bench"));
	return p;
}

struct World {
	host::testing::Daemon *daemon;
	unsigned long init_rec;   // render_init_paras in the daemon's memory
	Proc wake_proc;           // 32 threads: pairs of wakers and woken ones
	Proc idle_proc;           // the same shape; tracked while wake_proc is not
	Proc birth_proc;          // 511 threads, ids 1000 ..
	task_struct *newborn;     // id 999: goes in front of birth_proc
	Proc big_proc;            // 512 threads, ids 3000 ..
};

World &world()
{
	static World *w = [] {
		if (host::testing::ensure_module_loaded() != 0)
			std::abort();
		auto *nw = new World;
		nw->daemon = new host::testing::Daemon();
		nw->init_rec = host::user_map(nw->daemon->task(), sizeof(render_init_paras));
		nw->wake_proc = make_proc(100, 32);
		nw->idle_proc = make_proc(200, 32);
		nw->birth_proc = make_proc(1000, 511);
		nw->newborn = host::create_thread(nw->birth_proc.leader, 999, "newborn");
		nw->big_proc = make_proc(3000, 512);
		return nw;
	}();
	return *w;
}

long init_tracking(pid_t render_pid)
{
	World &w = world();
	render_init_paras p{};
	p.render_pid = render_pid;
	p.force_init = true;
	host::user_write(w.daemon->task(), w.init_rec, &p, sizeof(p));
	host::Current as(w.daemon->task());
	long ret = init_render_rthread(w.init_rec);
	host::log_clear();
	return ret;
}

void end_tracking()
{
	init_tracking(99999); // -ENODEV: tracking ends
}

// Gives every entry of the active table `per_entry` distinct wakers.
void fill_wakers(const Proc &p, int per_entry)
{
	const size_t n = p.threads.size();
	for (size_t i = 0; i < n; i++)
		for (int j = 1; j <= per_entry; j++)
			host::wake_up(p.threads[(i + j) % n], p.threads[i]);
}

// Eight wakers for every entry, as a tree: entry i is woken by 8i+1 ..
// 8i+8 (modulo the table), so the walk from a low index finds four
// unplaced wakers in each of the five expanded slots.
void fill_wakers_tree(const Proc &p)
{
	const size_t n = p.threads.size();
	for (size_t i = 0; i < n; i++)
		for (size_t j = 1; j <= RENDER_RT_MAX_WAKERS; j++)
			host::wake_up(p.threads[(8 * i + j) % n], p.threads[i]);
}

// A copy of the table to restore between iterations of a pass that
// changes it.  Entries point at the same tasks (and so share the live
// table's references).
render_related_thread g_template;

void save_template() TA_NO_ANALYSIS
{
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	std::memcpy(&g_template, &g_ta_render, sizeof(g_template));
}

// --- the wake-up hook ---------------------------------------------------------

enum class WakeCase { Untracked, OtherProcess, RecordedDistinct, RecordedSameEntry };

void setup_wake(WakeCase c)
{
	World &w = world();
	switch (c) {
	case WakeCase::Untracked: end_tracking(); break;
	case WakeCase::OtherProcess: init_tracking(plat_task_pid(w.idle_proc.threads[1])); break; // wakes stay in wake_proc
	case WakeCase::RecordedDistinct:
	case WakeCase::RecordedSameEntry: init_tracking(plat_task_pid(w.wake_proc.threads[1])); break;
	}
}

template <WakeCase C, bool Baseline> void BM_WakeUp(benchmark::State &state)
{
	World &w = world();
	const int i = state.thread_index();
	const Proc &p = w.wake_proc;
	// Thread i: waker 2 + i, woken 17 + i (or 17 for all).
	task_struct *waker = p.threads[2 + i];
	task_struct *woken = p.threads[C == WakeCase::RecordedSameEntry ? 17 : 17 + i];
	host::Current as(waker, i % 8);
	// The hook's context: preemption off (the host's own wake_up() adds
	// its bookkeeping around every call, which this leaves out).
	host::PreemptOff hook_context;
	for (auto _ : state) {
		if (Baseline)
			record_render_wakeup(woken);
		else
			add_waker_to_render_rthread(woken);
	}
}

template <WakeCase C> void SetupWake(const benchmark::State &) { setup_wake(C); }

#define WAKE_BENCH(name, c)                                                                            \
	BENCHMARK(BM_WakeUp<c, false>)->Name("wake/" name "/gated")->Setup(SetupWake<c>)->ThreadRange(1, 8)->Threads(15)->UseRealTime(); \
	BENCHMARK(BM_WakeUp<c, true>)->Name("wake/" name "/read_lock_baseline")->Setup(SetupWake<c>)->ThreadRange(1, 8)->Threads(15)->UseRealTime()

// A bare relaxed load of a word: the yardstick of the gate's first test.
constinit const void *g_bare_word = nullptr;

void BM_RelaxedLoad(benchmark::State &state)
{
	for (auto _ : state)
		benchmark::DoNotOptimize(__atomic_load_n(&g_bare_word, __ATOMIC_RELAXED));
}
BENCHMARK(BM_RelaxedLoad)->Name("yardstick/relaxed_load");

WAKE_BENCH("nothing_tracked", WakeCase::Untracked);
WAKE_BENCH("other_process_tracked", WakeCase::OtherProcess);
WAKE_BENCH("recorded_distinct_entries", WakeCase::RecordedDistinct);
WAKE_BENCH("recorded_same_entry", WakeCase::RecordedSameEntry);

// --- births -------------------------------------------------------------------

void SetupBirth(const benchmark::State &)
{
	World &w = world();
	// The newborn is already a thread of the process; the walk must not
	// load it, so it looks like an exiting thread while INIT runs.
	host::set_flags(w.newborn, PLAT_PF_EXITING);
	init_tracking(plat_task_pid(w.birth_proc.threads[1]));
	host::set_flags(w.newborn, 0);
	fill_wakers(w.birth_proc, RENDER_RT_MAX_WAKERS);
	save_template();
}

// Puts the 511-entry table back, dropping the newborn's reference.
void restore_birth_table() TA_NO_ANALYSIS
{
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	if (g_ta_render.nr_threads == RENDER_RT_MAX_NR)
		release_entry_taskLocked(g_ta_render.ta_child_threads[0]);
	std::memcpy(&g_ta_render, &g_template, sizeof(g_template));
}

void BM_BirthAtIndex0(benchmark::State &state)
{
	World &w = world();
	host::Current as(w.birth_proc.threads[5], 0);
	for (auto _ : state) {
		state.PauseTiming();
		restore_birth_table();
		state.ResumeTiming();
		add_render_rthread(w.newborn);
	}
	restore_birth_table();
}
BENCHMARK(BM_BirthAtIndex0)->Name("birth/index0_of_511_with_8_wakers")->Setup(SetupBirth);

// --- INIT_RENDER_PID ----------------------------------------------------------

void BM_Init512(benchmark::State &state)
{
	World &w = world();
	int64_t n = 0;
	for (auto _ : state) {
		if (init_tracking(plat_task_pid(w.big_proc.threads[7])) != 0)
			state.SkipWithError("INIT_RENDER_PID failed");
		if (++n % 1024 == 0) {
			state.PauseTiming();
			host::log_clear();
			state.ResumeTiming();
		}
	}
}
BENCHMARK(BM_Init512)->Name("init/512_threads");

// --- the table pass of the queries ---------------------------------------------

// A memset and a memcpy over the table's memory: the yardstick of a pass
// that touches the whole table once.
void BM_TableMemsetMemcpy(benchmark::State &state)
{
	static auto *a = new render_related_thread;
	static auto *b = new render_related_thread;
	int fill = 0;
	for (auto _ : state) {
		std::memset(static_cast<void *>(a), fill++, sizeof(*a));
		benchmark::ClobberMemory();
		std::memcpy(static_cast<void *>(b), a, sizeof(*a));
		benchmark::ClobberMemory();
	}
}
BENCHMARK(BM_TableMemsetMemcpy)->Name("yardstick/table_memset_plus_memcpy");

// GET_RENDER_RT's worst case: 512 threads, 8 wakers each (so all five
// expanded slots sort), varied loads, 16 exited entries to remove.
void SetupRankWorst(const benchmark::State &) TA_NO_ANALYSIS
{
	World &w = world();
	for (size_t i = 0; i < w.big_proc.threads.size(); i++)
		host::walt_set_task_sum(w.big_proc.threads[i], (i * 7919 % 512 + 1) * 30000);
	init_tracking(plat_task_pid(w.big_proc.threads[7]));
	fill_wakers_tree(w.big_proc);
	host::clock_advance(16 * MS);
	save_template();
	for (int i = 40; i < 512; i += 30)
		g_template.ta_child_threads[i].exited = true;
}

// Puts the worst-case table back; the compaction dropped the references of
// the exited entries, which the template still names.
void restore_rank_table() TA_NO_ANALYSIS
{
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	for (int i = 0; i < g_template.nr_threads; i++)
		if (g_template.ta_child_threads[i].exited)
			plat_get_task_struct(g_template.ta_child_threads[i].task);
	std::memcpy(&g_ta_render, &g_template, sizeof(g_template));
}

void BM_RankWorstCase(benchmark::State &state)
{
	restore_rank_table();
	render_rt rec{};
	for (auto _ : state) {
		state.PauseTiming();
		restore_rank_table();
		state.ResumeTiming();
		plat::WriteLockIrqSave guard(g_rt_rwlock);
		benchmark::DoNotOptimize(rank_frameLocked(g_ta_render, rec));
	}
	if (rec.related_thread_nr != RENDER_RT_RESULT_ROWS)
		state.SkipWithError("the worst case did not fill all 21 rows");
	restore_rank_table();
	end_tracking();
}
BENCHMARK(BM_RankWorstCase)->Name("get_render_rt/locked_pass_worst_case")->Setup(SetupRankWorst);

void SetupHeavy(const benchmark::State &)
{
	World &w = world();
	for (size_t i = 0; i < w.big_proc.threads.size(); i++)
		host::walt_set_task_sum(w.big_proc.threads[i], (i * 7919 % 512 + 1) * 30000);
	init_tracking(plat_task_pid(w.big_proc.threads[7]));
	host::clock_advance(16 * MS);
	render_rt rec{};
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	rank_frameLocked(g_ta_render, rec); // every thread gets a load
}

void BM_Heavy512(benchmark::State &state)
{
	for (auto _ : state) {
		plat::MutexLock m(g_hrthread_lock);
		plat::WriteLockIrqSave guard(g_rt_rwlock);
		rank_heavyLocked(g_ta_render);
	}
	end_tracking();
}
BENCHMARK(BM_Heavy512)->Name("get_render_ht/locked_pass_512_candidates")->Setup(SetupHeavy);

// --- memory ----------------------------------------------------------------------

constexpr size_t PROBE_AREA = 64 * 1024;
constexpr unsigned char PAINT = 0xCD;

// The two probes read and write a stack area that no one else names: the
// reads of scan_stack() see what the calls in between left there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wunused-but-set-variable"
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((noinline)) void paint_stack()
{
	volatile unsigned char area[PROBE_AREA];
	for (size_t i = 0; i < PROBE_AREA; i++)
		area[i] = PAINT;
}

// Bytes of the painted area that a call in between has written, counted
// from the area's top (the caller's frame) down to the deepest write.
__attribute__((noinline)) size_t scan_stack()
{
	volatile unsigned char area[PROBE_AREA];
	size_t i = 0;
	while (i < PROBE_AREA && area[i] == PAINT)
		i++;
	return PROBE_AREA - i;
}
#pragma GCC diagnostic pop

__attribute__((noinline)) size_t stack_depth(int (*handler)(unsigned long), unsigned long arg)
{
	paint_stack();
	int ret = handler(arg);
	size_t depth = scan_stack();
	if (ret != 0)
		std::fprintf(stderr, "stack probe: handler returned %d\n", ret);
	return depth;
}

void print_memory_report()
{
	World &w = world();
	init_tracking(plat_task_pid(w.big_proc.threads[7]));
	fill_wakers(w.big_proc, RENDER_RT_MAX_WAKERS);
	host::clock_advance(16 * MS);

	task_struct *d = w.daemon->task();
	const unsigned long rec = host::user_map(d, sizeof(render_rt));
	render_rt rt{};
	rt.render_pid = plat_task_pid(w.big_proc.threads[7]);
	host::user_write(d, rec, &rt, sizeof(rt));
	size_t rt_depth, ht_depth;
	{
		host::Current as(d);
		rt_depth = stack_depth(get_render_rthread, rec);
		ht_depth = stack_depth(get_render_hrthread, rec);
	}
	end_tracking();

	std::printf("memory: related-thread table %zu bytes (%d entries of %zu bytes)\n",
		    sizeof(render_related_thread), RENDER_RT_MAX_NR, sizeof(child_thread));
	std::printf("memory: heavy-thread scratch %zu bytes + result %zu bytes, static\n",
		    RENDER_RT_MAX_NR * sizeof(thread_util), sizeof(render_ht));
	std::printf("stack: GET_RENDER_RT one call, handler and host services: %zu bytes\n", rt_depth);
	std::printf("stack: GET_RENDER_HT one call, handler and host services: %zu bytes\n", ht_depth);
	std::printf("(the handlers' own frames are held under 2048 bytes at build time: -Wframe-larger-than)\n");
}

// --- the ratios of this run ------------------------------------------------------

void print_ratio(const tavrik::bench::KeepingReporter &rep, const char *what, const std::string &num, const std::string &den,
		 const char *target)
{
	const double n = rep.per_call(num), d = rep.per_call(den);
	if (n <= 0 || d <= 0) {
		std::printf("ratio: %-58s (not run)\n", what);
		return;
	}
	std::printf("ratio: %-58s %7.2fx  (%.1f ns / %.1f ns; target %s)\n", what, n / d, n, d, target);
}

// The load average before the run and after it (the run itself keeps up
// to 15 threads busy, which the second one includes).
void print_ratios(const tavrik::bench::KeepingReporter &rep, const std::string &load_before)
{
	const std::string w = "wake/";
	const std::string one = "/real_time/threads:1", fifteen = "/real_time/threads:15";
	const std::string table = "yardstick/table_memset_plus_memcpy";
	std::printf("\nratios of this run (time per call; load average %s before the run, %s after it):\n",
		    load_before.c_str(), tavrik::bench::load_average().c_str());
	print_ratio(rep, "recorded wake-up, distinct entries: 15 threads / 1 thread",
		    w + "recorded_distinct_entries/gated" + fifteen, w + "recorded_distinct_entries/gated" + one, "<= 3");
	print_ratio(rep, "recorded wake-up, one woken entry: 15 threads / 1 thread",
		    w + "recorded_same_entry/gated" + fifteen, w + "recorded_same_entry/gated" + one, "<= 5");
	print_ratio(rep, "untracked gate / bare relaxed load", w + "nothing_tracked/gated" + one,
		    "yardstick/relaxed_load", "<= 2");
	print_ratio(rep, "INIT_RENDER_PID of 512 threads / table memset+memcpy", "init/512_threads", table, "<= 8");
	print_ratio(rep, "GET_RENDER_RT worst case / table memset+memcpy", "get_render_rt/locked_pass_worst_case",
		    table, "<= 8");
	print_ratio(rep, "GET_RENDER_HT, 512 candidates / table memset+memcpy",
		    "get_render_ht/locked_pass_512_candidates", table, "as before");
	print_ratio(rep, "birth at index 0 with 8 wakers / table memset+memcpy", "birth/index0_of_511_with_8_wakers",
		    table, "as before");
}

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	const std::string load_before = tavrik::bench::load_average();
	print_memory_report();
	tavrik::bench::KeepingReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	print_ratios(reporter, load_before);
	benchmark::Shutdown();
	return 0;
}
