// SPDX-License-Identifier: GPL-2.0
//
// Yield-time accounting: the gap rules of the yield hook and the
// GET_TASK_YIELD_TIME query.
#include <cstdint>
#include <optional>

#include "control_test.h"

namespace control_test {
namespace {

// The task's two OEM words, as the yield hook keeps them.
uint64_t &last_yield_ts(task_struct *t) { return plat_task_oem_data(t)[0]; }
uint64_t &yield_time(task_struct *t) { return plat_task_oem_data(t)[1]; }

class YieldTest : public ControlTest {
protected:
	// A non-leader thread, so that the words are the thread's own.
	task_struct *new_thread()
	{
		task_struct *leader = host::create_process(0, "game");
		return host::create_thread(leader, 0, "worker");
	}

	// The value handed back is whatever the record holds after the call, also on failure. If
	// 0xdeadbeef is still there, the command copied nothing out.
	long query(pid_t pid, uint32_t *value)
	{
		sched_task_config rec = { pid, 0xdeadbeef };
		const long ret = daemon().call(GET_TASK_YIELD_TIME, rec);
		*value = rec.value;
		return ret;
	}

	uint32_t query_ok(task_struct *t)
	{
		uint32_t value = 0;
		EXPECT_EQ(query(plat_task_pid(t), &value), 0);
		return value;
	}
};

// The end point is included: every(5000, 1000000) gives 201 yields and so 200 gaps of 5000 ns,
// which add up to 1000000.
std::vector<uint64_t> every(uint64_t step, uint64_t until)
{
	std::vector<uint64_t> v;
	for (uint64_t t = 0; t <= until; t += step)
		v.push_back(t);
	return v;
}

TEST_F(YieldTest, AddsOnlyGapsShorterThanTenMicroseconds)
{
	struct Case {
		const char *name;
		// Yields, in ns after the start of the case.
		std::vector<uint64_t> yields;
		// The amount the yields add, not the final total, which also includes the starting value
		// below.
		uint64_t expected;
		// Words as the task starts with them (stamp relative to the start).
		std::optional<int64_t> stamp = std::nullopt;
		uint64_t total = 0;
	};
	// In the future-stamp case the first yield finds the stamp 1000 ns ahead, adds nothing and
	// moves it back to now, so the second adds 5. In the wrap case the 64-bit word reaches 2^32 +
	// 90 while the query, which reports 32 bits, gives 90.
	const Case cases[] = {
		{ "first yield only sets the stamp", { 0 }, 0 },
		{ "9999 ns apart adds 9999", { 0, 9999 }, 9999 },
		{ "10000 ns apart adds nothing", { 0, 10000 }, 0 },
		{ "1 ns apart adds 1", { 0, 1 }, 1 },
		{ "the same instant adds nothing", { 0, 0 }, 0 },
		{ "the stamp moves after a long gap", { 0, 10000, 19999 }, 9999 },
		{ "the stamp moves after a short gap", { 0, 9999, 19998 }, 19998 },
		{ "a stamp in the future adds nothing", { 0, 5 }, 5, 1000 },
		{ "a stamp just behind adds the gap", { 0 }, 20, -20 },
		{ "every 5 us for 1 ms gathers 1 ms", every(5000, 1000000), 1000000 },
		{ "every 20 us for 1 ms gathers nothing", every(20000, 1000000), 0 },
		{ "the reported value wraps at 2^32 (to 90)", { 0, 100 }, 100, std::nullopt, (1ull << 32) - 10 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		task_struct *t = new_thread();
		// Starting 1 ms ahead leaves room for a stamp 20 ns before the start, and a task whose
		// stamp is still 0 sees a first gap far above the 10000 ns limit.
		const uint64_t start = host::clock_now() + 1000000;
		// Tests whether a stamp was given, not whether it is nonzero.
		if (c.stamp)
			last_yield_ts(t) = start + *c.stamp;
		yield_time(t) = c.total;
		for (uint64_t at : c.yields) {
			host::clock_set(start + at);
			host::yield(t, 1);
		}
		// Whatever the gap was, the stamp ends on the last yield; only the total depends on the
		// limit.
		EXPECT_EQ(last_yield_ts(t), start + c.yields.back());
		EXPECT_EQ(yield_time(t), c.total + c.expected);
		EXPECT_EQ(query_ok(t), static_cast<uint32_t>(c.total + c.expected));
	}
	EXPECT_TRUE(log().empty());
}

TEST_F(YieldTest, QueriesNeitherResetNorChangeTheTotal)
{
	task_struct *t = new_thread();
	host::yield(t);
	host::clock_advance(1234);
	host::yield(t);
	EXPECT_EQ(query_ok(t), 1234u);
	EXPECT_EQ(query_ok(t), 1234u);
	// A yield of another thread of the process changes nothing here.
	task_struct *other = host::create_thread(plat_task_group_leader(t), 0, "other");
	// These yields come between two queries of t: if the words were shared by the process, its
	// total would move away from 1234.
	host::yield(other);
	host::clock_advance(10);
	host::yield(other);
	EXPECT_EQ(query_ok(t), 1234u);
	EXPECT_EQ(query_ok(other), 10u);
}

TEST_F(YieldTest, NothingIsAccountedWhileAnOopsIsPrinted)
{
	task_struct *t = new_thread();
	host::yield(t);
	host::set_oops_in_progress(1);
	host::clock_advance(100);
	host::yield(t);
	host::set_oops_in_progress(0);
	host::clock_advance(4900);
	// The gap is measured from the first yield, 100 + 4900 = 5000 ns, which is below the limit and
	// so is added whole.
	host::yield(t);
	// The stamp stayed on the yield before the oops.
	EXPECT_EQ(query_ok(t), 5000u);
}

TEST_F(YieldTest, RefusalsAndFaults)
{
	uint32_t value = 0;
	EXPECT_EQ(query(999999, &value), -ESRCH);
	EXPECT_EQ(value, 0xdeadbeefu) << "nothing copied back";

	task_struct *t = new_thread();
	sched_task_config rec = { plat_task_pid(t), 0 };
	// Only the first 4 bytes of the record are mapped.
	const unsigned long half = daemon().place_partial(&rec, sizeof(rec), 4);
	EXPECT_EQ(daemon().ioctl(PERF_CTRL_GET_TASK_YIELD_TIME, half), -EFAULT);
	// Neither the unknown pid nor the fault logs a line, unlike the same faults in GET_SCHED_STAT
	// and GET_TID_BY_NAME.
	EXPECT_TRUE(log().empty());
}

TEST_F(YieldTest, PidsAreTheCallersView)
{
	task_struct *t = new_thread();
	host::yield(t);
	host::clock_advance(77);
	host::yield(t);

	host::pid_namespace *ns = host::create_pid_ns();
	// Both tasks need an id in the new namespace: the daemon so that its view is the one used, the
	// thread so that it can be named there, as 200.
	host::set_task_pid_ns(daemon().task(), ns, 100);
	host::set_task_pid_ns(t, ns, 200);
	uint32_t value = 0;
	EXPECT_EQ(query(200, &value), 0);
	EXPECT_EQ(value, 77u);
	// If the kernel-wide id happened to be 100 or 200, it would also name a task inside the
	// namespace and the lookup could succeed.
	if (plat_task_pid(t) != 100 && plat_task_pid(t) != 200) {
		EXPECT_EQ(query(plat_task_pid(t), &value), -ESRCH) << "kernel-wide id is not visible";
	}
}

} // namespace
} // namespace control_test
