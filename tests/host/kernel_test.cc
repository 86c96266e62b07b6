// SPDX-License-Identifier: GPL-2.0
// Small kernel services: clock, log, rate limits, sort, memory, CPU masks,
// sched-walt and sched_setattr_nocheck.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "death.h"

namespace {

// Drives the emulated kernel services through their plat_ calls, while host:: calls set up state,
// inject failures and read back results. Time moves only when a test moves it, so rate limits,
// jiffies and run sums can be checked to exact values. Several tests rely on start values such as
// a clock at one second, eight CPUs and an empty log, and change them without putting them back,
// so each needs fresh host state. The one exception to single-threaded use is the clamp test,
// which races two writers on purpose.
constexpr uint64_t kSec = 1000000000ull;
constexpr uint64_t kJiffy = kSec / host::HZ;

// 250 jiffies at one second make a jiffy 4 ms. The count rounds down: one nanosecond short of the
// next jiffy still reads 250, and the last nanosecond makes it 251.
TEST(HostClock, StartsAtOneSecondAndDrivesJiffies)
{
	EXPECT_EQ(host::clock_now(), kSec);
	EXPECT_EQ(plat_ktime_get_ns(), kSec);
	EXPECT_EQ(host::jiffies(), 250u);
	host::clock_advance(kJiffy - 1);
	EXPECT_EQ(host::jiffies(), 250u);
	host::clock_advance(1);
	EXPECT_EQ(host::jiffies(), 251u);
	host::clock_set(3 * kSec);
	EXPECT_EQ(host::jiffies(), 750u);
	host::clock_set(3 * kSec); // the same time is not backwards
	EXPECT_EQ(plat_ktime_get_ns(), 3 * kSec);
}

using HostClockDeathTest = HostDeathTest;
TEST_F(HostClockDeathTest, SettingTheClockBackwardsAborts)
{
	// The child process starts with its own clock at one second, so one nanosecond less is already
	// backwards.
	EXPECT_DEATH(host::clock_set(kSec - 1), "host: BUG: clock_set.*backwards");
}

TEST(HostLog, RecordsLevelAndExactText)
{
	pr_err("a %d %s %lu\n", -3, "x", 7ul);
	pr_warn("b\n");
	pr_info("c %llu", 1ull << 40);
	std::vector<host::LogLine> lines = host::log_lines();
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0].level, PLAT_LOGLEVEL_ERR);
	EXPECT_EQ(lines[0].text, "a -3 x 7\n");
	EXPECT_EQ(lines[1].level, PLAT_LOGLEVEL_WARNING);
	EXPECT_EQ(lines[2].text, "c 1099511627776");
	// Without a level argument the count covers lines of any level; with one, the level has to
	// match too, so the warning is not found among the errors.
	EXPECT_EQ(host::log_count("b\n"), 1u);
	EXPECT_EQ(host::log_count("b\n", PLAT_LOGLEVEL_ERR), 0u);
	host::log_clear();
	EXPECT_TRUE(host::log_lines().empty());
}

int ratelimited(plat_ratelimit_state *rs) { return plat_ratelimit(rs, "site"); }

TEST(HostRatelimit, TenPerFiveSecondsThenSuppressedLine)
{
	plat_ratelimit_state rs = PLAT_RATELIMIT_DEFAULT_INIT;
	int allowed = 0;
	for (int i = 0; i < 15; i++)
		allowed += ratelimited(&rs);
	// The burst is 10, so of 15 calls the last 5 are refused and counted in missed. begin holds
	// the jiffy in which the interval opened.
	EXPECT_EQ(allowed, 10);
	EXPECT_EQ(rs.missed, 5);
	EXPECT_EQ(rs.begin, host::jiffies());

	// Exactly 5 s later the interval has not yet passed.
	host::clock_advance(5 * kSec);
	// This refused call is counted as well, which takes missed from 5 to 6 and explains the number
	// in the line printed later.
	EXPECT_EQ(ratelimited(&rs), 0);
	EXPECT_EQ(host::log_count("site: 6 callbacks suppressed\n"), 0u);

	// One jiffy more: the suppressed count is printed once, at warning level,
	// and a new burst starts.
	host::clock_advance(kJiffy);
	EXPECT_EQ(ratelimited(&rs), 1);
	EXPECT_EQ(host::log_count("site: 6 callbacks suppressed\n", PLAT_LOGLEVEL_WARNING), 1u);
	EXPECT_EQ(rs.missed, 0);
	// The call that opened the new interval used one of its ten places, so nine more pass and the
	// next is refused.
	for (int i = 0; i < 9; i++)
		EXPECT_EQ(ratelimited(&rs), 1);
	EXPECT_EQ(ratelimited(&rs), 0);

	// A new interval with nothing missed prints no line.
	plat_ratelimit_state quiet = PLAT_RATELIMIT_DEFAULT_INIT;
	EXPECT_EQ(ratelimited(&quiet), 1);
	host::log_clear();
	host::clock_advance(6 * kSec);
	EXPECT_EQ(ratelimited(&quiet), 1);
	EXPECT_TRUE(host::log_lines().empty());
}

TEST(HostRatelimit, StatesAreIndependentAndABusyStateRefusesWithoutCounting)
{
	plat_ratelimit_state a = PLAT_RATELIMIT_DEFAULT_INIT;
	plat_ratelimit_state b = PLAT_RATELIMIT_DEFAULT_INIT;
	for (int i = 0; i < 10; i++)
		ASSERT_EQ(ratelimited(&a), 1);
	EXPECT_EQ(ratelimited(&a), 0);
	EXPECT_EQ(ratelimited(&b), 1);

	// With the lock taken, the call gives up at once instead of waiting. It returns 0 and leaves
	// both counters alone: missed stays 0 and printed stays 1 from the call before.
	b.lock = 1; // another CPU inside
	EXPECT_EQ(ratelimited(&b), 0);
	EXPECT_EQ(b.missed, 0);
	EXPECT_EQ(b.printed, 1);
	b.lock = 0;

	// Custom interval (ms) and burst; interval 0 never limits.
	plat_ratelimit_state c = {0, 100, 2, 0, 0, 0};
	EXPECT_EQ(ratelimited(&c) + ratelimited(&c) + ratelimited(&c), 2);
	// 100 ms are 25 jiffies and the interval must be exceeded, not just reached. The step is 101 +
	// 4 = 105 ms, which from a jiffy edge is 26 whole jiffies.
	host::clock_advance(101 * 1000000ull + kJiffy);
	EXPECT_EQ(ratelimited(&c), 1);
	EXPECT_EQ(host::log_count("site: 1 callbacks suppressed\n"), 1u);
	plat_ratelimit_state off = {0, 0, 1, 0, 0, 0};
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(ratelimited(&off), 1);
}

// Compares instead of subtracting, since the difference of two ints can overflow.
int cmp_int(const void *a, const void *b)
{
	int x = *static_cast<const int *>(a), y = *static_cast<const int *>(b);
	return x < y ? -1 : x > y;
}

struct Rec3 {
	unsigned char key, a, b;
};
// Subtraction is fine here: the keys are unsigned char, so the difference stays within -255 to
// 255.
int cmp_rec3(const void *a, const void *b)
{
	return (int)static_cast<const Rec3 *>(a)->key - (int)static_cast<const Rec3 *>(b)->key;
}

std::atomic<int> g_swaps{0};
// Checks that the sort hands over the element size, and counts calls so the test can tell that
// inputs of zero or one element need no swap.
void swap_int(void *a, void *b, int size)
{
	EXPECT_EQ(size, (int)sizeof(int));
	std::swap(*static_cast<int *>(a), *static_cast<int *>(b));
	g_swaps++;
}

TEST(HostSort, SortsEverySizeWithAndWithoutCustomSwap)
{
	// A fixed seed gives the same inputs on each run, so a failing size can be reproduced.
	std::mt19937 rng(1234);
	for (size_t n = 0; n <= 70; n++) {
		SCOPED_TRACE("n=" + std::to_string(n));
		std::vector<int> v(n);
		for (int &x : v)
			x = (int)(rng() % 50) - 25; // duplicates on purpose
		std::vector<int> want = v;
		std::sort(want.begin(), want.end());
		std::vector<int> w = v;
		plat_sort(v.data(), n, sizeof(int), cmp_int, nullptr);
		EXPECT_EQ(v, want);
		g_swaps = 0;
		plat_sort(w.data(), n, sizeof(int), cmp_int, swap_int);
		EXPECT_EQ(w, want);
		if (n < 2) {
			EXPECT_EQ(g_swaps.load(), 0);
		}
	}
	// Odd element size with the generic swap keeps records whole.
	std::vector<Rec3> r;
	// b is derived from a, for example a = 3 gives b = 0x56. A swap that moved only part of a
	// 3-byte record would break that pairing, even if the keys came out in order. The order of
	// records with equal keys is not checked.
	for (int i = 0; i < 40; i++)
		r.push_back(Rec3{(unsigned char)(rng() % 256), (unsigned char)i, (unsigned char)(i ^ 0x55)});
	plat_sort(r.data(), r.size(), sizeof(Rec3), cmp_rec3, nullptr);
	for (size_t i = 0; i < r.size(); i++) {
		if (i) {
			EXPECT_LE(r[i - 1].key, r[i].key);
		}
		EXPECT_EQ(r[i].b, r[i].a ^ 0x55);
	}
	// Already sorted and reversed input.
	std::vector<int> asc(100), desc(100);
	for (int i = 0; i < 100; i++) {
		asc[i] = i;
		desc[i] = 99 - i;
	}
	plat_sort(asc.data(), 100, sizeof(int), cmp_int, nullptr);
	plat_sort(desc.data(), 100, sizeof(int), cmp_int, nullptr);
	// Both arrays hold 0 to 99, so once sorted they must be equal.
	EXPECT_EQ(asc, desc);
	EXPECT_TRUE(std::is_sorted(asc.begin(), asc.end()));
}

TEST(HostMemory, AtomicFailureInjectionAndLiveCount)
{
	size_t base = host::live_allocations();
	// The next two atomic allocations fail. The GFP_KERNEL call between them succeeds and does not
	// use up one of the two, so the second atomic call still fails and the third works.
	host::fail_atomic_allocs(2);
	EXPECT_EQ(plat_kmalloc(8, PLAT_GFP_ATOMIC), nullptr);
	void *k = plat_kmalloc(8, PLAT_GFP_KERNEL); // only atomic allocations fail
	EXPECT_NE(k, nullptr);
	EXPECT_EQ(plat_kmalloc(8, PLAT_GFP_ATOMIC), nullptr);
	void *a = plat_kmalloc(8, PLAT_GFP_ATOMIC);
	EXPECT_NE(a, nullptr);
	// Only k and a count as live; the two failed allocations added nothing. Freeing null must not
	// lower the count either.
	EXPECT_EQ(host::live_allocations(), base + 2);
	plat_kfree(a);
	plat_kfree(k);
	plat_kfree(nullptr);
	EXPECT_EQ(host::live_allocations(), base);
	EXPECT_EQ(plat_oops_in_progress(), 0);
	host::set_oops_in_progress(1);
	EXPECT_EQ(plat_oops_in_progress(), 1);
}

TEST(HostCpus, MasksAndWaltSums)
{
	EXPECT_EQ(plat_nr_cpu_ids(), 8u);
	// An empty mask gives the size that was passed in, here 8, as the sign that no bit is set.
	EXPECT_EQ(plat_find_first_bit(plat_cpu_halt_bits(), 8), 8u);
	host::set_cpu_online(0, false);
	host::set_cpu_halted(2, true);
	unsigned long m[PLAT_BITS_TO_LONGS(PLAT_NR_CPUS)] = {};
	// Online is 0xff without CPU 0, so 0xfe; taking out halted CPU 2 (0x04) leaves 0xfa, whose
	// lowest set bit is 1. The pipeline mask 0xf0 then narrows it to 0xf0.
	plat_bitmap_andnot(m, plat_cpu_online_bits(), plat_cpu_halt_bits(), plat_nr_cpu_ids());
	EXPECT_EQ(m[0], 0xfaul);
	EXPECT_EQ(plat_find_first_bit(m, 8), 1u);
	host::set_cpus_for_pipeline(0xf0);
	plat_bitmap_and(m, m, plat_walt_cpus_for_pipeline(), plat_nr_cpu_ids());
	EXPECT_EQ(m[0], 0xf0ul);
	plat_clear_bit(4, m);
	EXPECT_FALSE(plat_test_bit(4, m));
	EXPECT_TRUE(plat_test_bit(5, m));

	// Changing the count also rebuilds the masks: CPU 0 is online again and CPU 2 no longer
	// halted, giving 0x3f for six CPUs.
	host::set_nr_cpu_ids(6);
	EXPECT_EQ(plat_cpu_online_bits()[0], 0x3ful) << "CPUs below the count start online, not halted";
	EXPECT_EQ(plat_cpu_halt_bits()[0], 0ul);
	host::walt_set_cpu_sum(5, 100);
	host::walt_add_cpu_sum(5, 20);
	// Valid CPUs are now 0 to 5, so the value set for CPU 6 must not be readable; it reads as 0,
	// as does a negative CPU.
	host::walt_set_cpu_sum(6, 999);
	EXPECT_EQ(tavrik_get_cpu_walt_ravg_sum(5), 120u);
	EXPECT_EQ(tavrik_get_cpu_walt_ravg_sum(6), 0u) << "beyond nr_cpu_ids";
	EXPECT_EQ(tavrik_get_cpu_walt_ravg_sum(-1), 0u);
	EXPECT_EQ(plat_walt_num_sched_clusters(), 1);
	host::set_num_sched_clusters(3);
	EXPECT_EQ(plat_walt_num_sched_clusters(), 3);

	task_struct *t = host::create_process(0, "w");
	host::walt_set_task_sum(t, 5);
	host::walt_add_task_sum(t, 7);
	EXPECT_EQ(tavrik_get_walt_ravg_sum(t), 12u);
	// The walt record lies inside the task itself, at the start of its vendor data, and the OEM
	// words follow right after the vendor words.
	EXPECT_EQ(host::walt(t), plat_walt_task(t));
	EXPECT_EQ(reinterpret_cast<void *>(plat_task_vendor_data(t)), reinterpret_cast<void *>(host::walt(t)));
	EXPECT_EQ(plat_task_oem_data(t), plat_task_vendor_data(t) + PLAT_VENDOR_DATA_WORDS);
}

// The sums counted from switches, read at each step: a task's run and a
// CPU's busy time grow with the clock from the CPU's first switch on; the
// idle task counts for nothing, a task the world does not hold for its CPU
// alone, a task current on two CPUs (a damaged trace) on both.
TEST(HostWalt, SwitchesCountRunsUpToTheClock)
{
	host::walt_reset_switches();
	task_struct *a = host::create_process(0, "a");
	task_struct *b = host::create_process(0, "b");
	host::walt_set_task_sum(a, 1000); // counting adds to what was set
	// Each row applies its switch, then advances the clock, then gives the totals so far. In the
	// fifth row b is current on both CPUs for 5 ns, so it gains 10 (5 to 15) while each CPU gains
	// 5. In the sixth, CPU 1 runs an unknown task: CPU 1 still gains 5, but b gains only the 5
	// from CPU 0.
	struct Step {
		int cpu;            // -1: no switch, the clock only
		task_struct *next;  // the switch's next task
		uint64_t advance;   // then the clock moves on
		uint64_t a, b, cpu0, cpu1; // the sums read after it
	} steps[] = {
		{-1, nullptr, 50, 1000, 0, 0, 0},           // before any switch nothing counts
		{0, a, 10, 1010, 0, 10, 0},
		{1, host::init_task(), 10, 1020, 0, 20, 0}, // idle on CPU 1
		{0, b, 5, 1020, 5, 25, 0},
		{1, b, 5, 1020, 15, 30, 5},                 // b on both CPUs
		{1, nullptr, 5, 1020, 20, 35, 10},          // a task the world does not hold
		{0, host::init_task(), 5, 1020, 20, 35, 15},
	};
	for (const Step &s : steps) {
		if (s.cpu >= 0)
			host::walt_switch(s.cpu, s.next);
		host::clock_advance(s.advance);
		SCOPED_TRACE(testing::Message() << "after " << s.cpu0 << " ns of CPU 0");
		EXPECT_EQ(tavrik_get_walt_ravg_sum(a), s.a);
		EXPECT_EQ(tavrik_get_walt_ravg_sum(b), s.b);
		EXPECT_EQ(tavrik_get_cpu_walt_ravg_sum(0), s.cpu0);
		EXPECT_EQ(tavrik_get_cpu_walt_ravg_sum(1), s.cpu1);
	}

	// A task that finishes while current stops there; its CPU stays busy.
	host::walt_switch(0, a);
	host::clock_advance(10);
	const uint64_t cpu0 = tavrik_get_cpu_walt_ravg_sum(0);
	host::exit_task(a);
	host::clock_advance(10);
	EXPECT_EQ(tavrik_get_cpu_walt_ravg_sum(0), cpu0 + 10);
	EXPECT_EQ(tavrik_get_walt_ravg_sum(b), 20u);

	// A new replay: every CPU as before its first switch.
	host::walt_reset_switches();
	// The CPU sums restart at zero, but the task sums survive the reset: b had 20 and reaches 23
	// after 3 ns on CPU 1.
	host::walt_switch(1, b);
	EXPECT_EQ(tavrik_get_cpu_walt_ravg_sum(0), 0u);
	EXPECT_EQ(tavrik_get_cpu_walt_ravg_sum(1), 0u);
	host::clock_advance(3);
	EXPECT_EQ(tavrik_get_walt_ravg_sum(b), 23u);
	// Puts the CPUs back to their state before any switch, so b is no longer current on CPU 1 when
	// it exits.
	host::walt_reset_switches();
	host::exit_task(b);
}

// Builds a request that changes only the minimum clamp. sched_util_max is filled in, but its flag
// is not set, so the limit that counts is the task's own maximum request: 513 fails against a
// request of 512 despite the 1024 here.
plat_sched_attr min_clamp_attr(unsigned int util_min, unsigned int prio = 0)
{
	plat_sched_attr a = {};
	a.size = PLAT_SCHED_ATTR_SIZE;
	a.sched_policy = PLAT_SETPARAM_POLICY_KEEP;
	a.sched_flags = PLAT_SCHED_FLAG_KEEP_PARAMS | PLAT_SCHED_FLAG_UTIL_CLAMP_MIN;
	a.sched_priority = prio;
	a.sched_util_min = util_min;
	a.sched_util_max = 1024;
	return a;
}

TEST(HostSetattr, ValidatesAsTheKernelAndRecordsEveryCall)
{
	struct Case {
		const char *name;
		int policy;
		unsigned int rt_prio;
		unsigned int max_req;
		plat_sched_attr attr;
		int want;
		unsigned int want_min;
	};
	plat_sched_attr bad_policy = min_clamp_attr(10);
	bad_policy.sched_policy = 7;
	plat_sched_attr bad_flags = min_clamp_attr(10);
	bad_flags.sched_flags |= 0x1000;
	// KEEP_PARAMS does not skip the priority check. The priority must still suit the task's
	// policy: nonzero for a FIFO task, zero for a normal one. A refused call leaves the minimum at
	// its initial 0.
	const std::vector<Case> cases = {
		{"min within range", PLAT_SCHED_NORMAL, 0, 1024, min_clamp_attr(300), 0, 300},
		{"min at the scale", PLAT_SCHED_NORMAL, 0, 1024, min_clamp_attr(1024), 0, 1024},
		{"min above the scale", PLAT_SCHED_NORMAL, 0, 1024, min_clamp_attr(1025), -EINVAL, 0},
		{"min above the max request", PLAT_SCHED_NORMAL, 0, 512, min_clamp_attr(513), -EINVAL, 0},
		{"min equal to the max request", PLAT_SCHED_NORMAL, 0, 512, min_clamp_attr(512), 0, 512},
		{"fifo task keeps its priority", PLAT_SCHED_FIFO, 50, 1024, min_clamp_attr(100, 50), 0, 100},
		{"fifo task with priority 0", PLAT_SCHED_FIFO, 50, 1024, min_clamp_attr(100, 0), -EINVAL, 0},
		{"normal task with a priority", PLAT_SCHED_NORMAL, 0, 1024, min_clamp_attr(100, 5), -EINVAL, 0},
		{"unknown policy", PLAT_SCHED_NORMAL, 0, 1024, bad_policy, -EINVAL, 0},
		{"unknown flag", PLAT_SCHED_NORMAL, 0, 1024, bad_flags, -EINVAL, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// A new task per case starts with no clamp set, so a refused call can be told by a value
		// of 0 and user_defined still false.
		task_struct *t = host::create_process(0, "attr");
		host::set_policy(t, c.policy, c.rt_prio);
		host::set_uclamp_req(t, PLAT_UCLAMP_MAX, c.max_req, false);
		host::clear_setattr_calls();
		EXPECT_EQ(plat_sched_setattr_nocheck(t, &c.attr), c.want);
		host::UclampReq min = host::uclamp_req(t, PLAT_UCLAMP_MIN);
		EXPECT_EQ(min.value, c.want_min);
		EXPECT_EQ(min.user_defined, c.want == 0) << "a set clamp is user-defined, as the kernel marks it";
		EXPECT_EQ(plat_task_policy(t), c.policy) << "policy -1 keeps the policy";
		EXPECT_EQ(plat_task_rt_priority(t), c.rt_prio) << "KEEP_PARAMS keeps the parameters";
		std::vector<host::SetattrCall> calls = host::setattr_calls();
		// Refused calls are recorded too, with their result. The assert stops the test before
		// calls[0] is read from an empty list.
		ASSERT_EQ(calls.size(), 1u);
		EXPECT_EQ(calls[0].pid, plat_task_pid(t));
		EXPECT_EQ(calls[0].attr.sched_util_min, c.attr.sched_util_min);
		EXPECT_EQ(calls[0].result, c.want);
	}

	task_struct *t = host::create_process(0, "inject");
	// The next two calls return the injected error and change nothing, so the minimum stays 0; the
	// third goes through and sets 200.
	host::fail_next_setattr(-EPERM, 2);
	plat_sched_attr a = min_clamp_attr(200);
	EXPECT_EQ(plat_sched_setattr_nocheck(t, &a), -EPERM);
	EXPECT_EQ(plat_sched_setattr_nocheck(t, &a), -EPERM);
	EXPECT_EQ(host::uclamp_req(t, PLAT_UCLAMP_MIN).value, 0u);
	EXPECT_EQ(plat_sched_setattr_nocheck(t, &a), 0);
	EXPECT_EQ(host::uclamp_req(t, PLAT_UCLAMP_MIN).value, 200u);

	// A full change without KEEP_PARAMS sets policy and priority.
	plat_sched_attr fifo = {};
	fifo.size = PLAT_SCHED_ATTR_SIZE;
	fifo.sched_policy = PLAT_SCHED_FIFO;
	fifo.sched_priority = 10;
	EXPECT_EQ(plat_sched_setattr_nocheck(t, &fifo), 0);
	EXPECT_EQ(plat_task_policy(t), PLAT_SCHED_FIFO);
	EXPECT_EQ(plat_task_rt_priority(t), 10u);
}

// The user_defined bit is set by the module while the scheduler rewrites the
// other bits of the same word: neither update may be lost.
TEST(HostUclamp, UserDefinedUpdateIsAnAtomicReadModifyWrite)
{
	task_struct *t = host::create_process(0, "uc");
	EXPECT_EQ(host::uclamp_req(t, PLAT_UCLAMP_MAX).value, 1024u);
	EXPECT_EQ(host::uclamp_req_word(t, PLAT_UCLAMP_MIN), 0u);
	// Many rounds make it likely that the two threads overlap. With a plain load and store, one
	// thread could write back a stale copy of the word and undo the other's change.
	constexpr int kIters = 100000;
	std::thread module([&] {
		for (int i = 0; i < kIters; i++)
			plat_task_uclamp_req_assign_user_defined(t, PLAT_UCLAMP_MIN, i % 2 == 0);
		// Each thread ends with a fixed write to its own bits, so the final word is the same
		// however the two interleave.
		plat_task_uclamp_req_assign_user_defined(t, PLAT_UCLAMP_MIN, true);
	});
	std::thread sched([&] {
		for (int i = 0; i < kIters; i++)
			host::scheduler_update_uclamp_bits(t, PLAT_UCLAMP_MIN, (unsigned)i % 1024, i % 3 == 0, (unsigned)i % 5);
		host::scheduler_update_uclamp_bits(t, PLAT_UCLAMP_MIN, 777, true, 3);
	});
	module.join();
	sched.join();
	host::UclampReq r = host::uclamp_req(t, PLAT_UCLAMP_MIN);
	EXPECT_TRUE(r.user_defined);
	EXPECT_EQ(r.value, 777u);
	EXPECT_TRUE(r.active);
	EXPECT_EQ(r.bucket_id, 3u);
	// The value fills the bits below 11, enough for 1024; the bucket starts at bit 11 and the two
	// flags are bits 16 and 17. Comparing the whole word also shows that no stray bit was set.
	EXPECT_EQ(host::uclamp_req_word(t, PLAT_UCLAMP_MIN), 777u | (3u << 11) | (1u << 16) | (1u << 17));
	EXPECT_TRUE(plat_task_uclamp_req_user_defined(t, PLAT_UCLAMP_MIN));
	EXPECT_EQ(plat_task_uclamp_req_value(t, PLAT_UCLAMP_MIN), 777u);
}

TEST(HostSchedStats, IowaitOnlyWhileSchedstatsAreOn)
{
	task_struct *t = host::create_process(0, "io");
	// The four counters are run time, run delay, run count and iowait sum, in that order. The
	// first add takes iowait from 40 to 45; the second is dropped because schedstats are off,
	// while the other counters stay readable.
	host::set_sched_counters(t, {10, 20, 30, 40});
	host::add_iowait(t, 5);
	EXPECT_EQ(plat_task_iowait_sum(t), 45u);
	host::set_schedstats_enabled(false);
	host::add_iowait(t, 5);
	EXPECT_EQ(plat_task_iowait_sum(t), 45u);
	EXPECT_EQ(plat_task_sum_exec_runtime(t), 10u);
	EXPECT_EQ(plat_task_run_delay(t), 20u);
	EXPECT_EQ(plat_task_pcount(t), 30u);
	host::set_util_avg(t, 300, 1234);
	EXPECT_EQ(plat_task_util_avg(t), 300u);
	EXPECT_EQ(plat_task_util_last_update_time(t), 1234u);
}

} // namespace
