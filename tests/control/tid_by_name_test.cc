// SPDX-License-Identifier: GPL-2.0
//
// GET_TID_BY_NAME: the prefix match, the whole-system walk, the busiest 32
// of one process and the copy-back rules.
#include <cstring>

#include "control_test.h"

namespace control_test {
namespace {

// Outside the 0 to 32 rows a query can report, so an nr_out the command left alone can be told
// from one it wrote.
constexpr int32_t NR_OUT_SENT = 77;

// The 0xab filling marks the bytes the command must not touch. The name field is zeroed and at
// most its size less one is copied, so a long name is cut but still ends in NUL; a test that wants
// an unterminated name has to overwrite the field itself.
task_info request(pid_t pid, const char *name)
{
	task_info info;
	std::memset(&info, 0xab, sizeof(info));
	info.in.pid = pid;
	std::memset(info.in.name, 0, sizeof(info.in.name));
	std::strncpy(info.in.name, name, sizeof(info.in.name) - 1);
	info.nr_out = NR_OUT_SENT;
	return info;
}

// An expected row. Its last_update_time is not stored because expect_rows derives it from the tid.
struct Row {
	pid_t tid;
	unsigned long util;
};

class TidByNameTest : public ControlTest {
protected:
	// The update time is a million times the pid, so each thread has its own value and a row that
	// mixes fields of two threads is caught.
	task_struct *thread(task_struct *leader, const char *comm, unsigned long util)
	{
		task_struct *t = host::create_thread(leader, 0, comm);
		host::set_util_avg(t, util, 1000000ull * plat_task_pid(t));
		return t;
	}

	long call(task_info &info) { return daemon().call(GET_TID_BY_NAME, info); }

	// The rows written, nr_out, and every other byte as sent.
	void expect_rows(const task_info &got, const task_info &sent, const std::vector<Row> &rows)
	{
		// A wrong count leaves this helper at once, before the loop compares rows that were never
		// filled.
		ASSERT_EQ(got.nr_out, static_cast<int32_t>(rows.size()));
		for (size_t i = 0; i < rows.size(); i++) {
			SCOPED_TRACE(fmt("row %zu", i));
			EXPECT_EQ(got.out[i].tid, rows[i].tid);
			EXPECT_EQ(got.out[i].util_avg, rows[i].util);
			EXPECT_EQ(got.out[i].last_update_time, 1000000ull * rows[i].tid);
			EXPECT_EQ(got.out[i].__pad0, sent.out[i].__pad0);
		}
		EXPECT_EQ(std::memcmp(&got.in, &sent.in, sizeof(got.in)), 0);
		EXPECT_EQ(got.__pad0, sent.__pad0);
		EXPECT_EQ(got.__pad1, sent.__pad1);
		// With all 32 rows in use the length is 0 and nothing is compared.
		EXPECT_EQ(std::memcmp(&got.out[rows.size()], &sent.out[rows.size()],
				      (TASK_INFO_MAX_OUT - rows.size()) * sizeof(task_info_out)),
			  0)
			<< "rows past nr_out come back as sent";
	}
};

TEST_F(TidByNameTest, OneProcessMatchesAPrefixOfTheComm)
{
	task_struct *leader = host::create_process(0, "com.game");
	// A load of 0 keeps the leader out of the results, so the expected rows hold just the threads
	// made below.
	host::set_util_avg(leader, 0, 0);
	const pid_t render = plat_task_pid(thread(leader, "RenderThread", 300));
	const pid_t plain = plat_task_pid(thread(leader, "Render", 200));
	const pid_t lower = plat_task_pid(thread(leader, "render", 100));
	// Fifteen characters is the longest name a Linux comm can hold, so the sixteen-character
	// request below cannot be a prefix of it.
	const pid_t longest = plat_task_pid(thread(leader, "abcdefghijklmno", 50));
	thread(leader, "RenderIdle", 0);

	struct Case {
		const char *name;
		std::vector<Row> rows;
	};
	// Rows follow the order in which the threads were created, and the match respects case:
	// "Render" finds 300 and 200 but not "render". "RenderIdle" does match a thread by name, yet
	// gives no row because that thread's load is 0.
	const Case cases[] = {
		{ "", { { render, 300 }, { plain, 200 }, { lower, 100 }, { longest, 50 } } },
		{ "Render", { { render, 300 }, { plain, 200 } } },
		{ "render", { { lower, 100 } } },
		{ "RenderThread", { { render, 300 } } },
		{ "RenderThreadX", {} },
		{ "abcdefghijklmno", { { longest, 50 } } },
		{ "abcdefghijklmnop", {} },
		{ "RenderIdle", {} },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string("name '") + c.name + "'");
		// The pid is that of a worker, not of the leader; the command searches the whole process
		// the thread belongs to.
		task_info info = request(render, c.name);
		const task_info sent = info;
		// With no match the call fails, but nr_out is still written: expect_rows wants 0 here, not
		// the 77 that was sent.
		EXPECT_EQ(call(info), c.rows.empty() ? -ESRCH : 0);
		expect_rows(info, sent, c.rows);
	}
	EXPECT_TRUE(log().empty());
}

TEST_F(TidByNameTest, KeepsTheBusiestThirtyTwoInPlace)
{
	struct Case {
		const char *name;
		std::vector<unsigned long> utils; // threads in list order
		std::vector<size_t> rows;         // indexes into utils
	};
	std::vector<size_t> first32;
	for (size_t i = 0; i < 32; i++)
		first32.push_back(i);

	// The first 32 threads, with loads 100 to 131, fill the table in order.
	Case forty = { "40 busy threads leave the 32 largest", {}, {} };
	for (unsigned long u = 100; u < 132; u++)
		forty.utils.push_back(u);
	// Each pass adds an idle thread and then a busy one, so the busy ones sit at indexes 33, 35,
	// up to 47. That is where 33 + 2 * i comes from.
	for (unsigned long u = 200; u < 208; u++) {
		forty.utils.push_back(0); // idle threads are never listed
		forty.utils.push_back(u);
	}
	// Each newcomer evicts the smallest row: 100, 101, ... in rows 0-7.
	for (size_t i = 0; i < 8; i++)
		forty.rows.push_back(33 + 2 * i);
	// Loads 108 to 131 are never the smallest when a newcomer arrives, so these rows keep their
	// first thread.
	for (size_t i = 8; i < 32; i++)
		forty.rows.push_back(i);

	Case ties = { "equal values: lowest index evicted, an equal newcomer skipped", {}, {} };
	ties.utils.assign(32, 50);
	ties.utils.push_back(50); // not above any row: skipped
	ties.utils.push_back(60); // evicts row 0
	ties.utils.push_back(55); // evicts row 1
	ties.utils.push_back(51); // evicts row 2
	ties.utils.push_back(50); // equal to the smallest rows: skipped
	// Index 32 is the skipped 50, so the newcomers that got in are 33 (60), 34 (55) and 35 (51).
	ties.rows = first32;
	ties.rows[0] = 33;
	ties.rows[1] = 34;
	ties.rows[2] = 35;

	Case mixed = { "a newcomer evicts the smallest row below it, wherever it is", {}, {} };
	mixed.utils.assign(32, 500);
	mixed.utils[7] = 10;
	mixed.utils[20] = 5;
	mixed.utils.push_back(8);  // evicts row 20 (5)
	mixed.utils.push_back(9);  // evicts row 20 again (8)
	mixed.utils.push_back(11); // evicts row 20 (9), not row 7 (10)
	mixed.rows = first32;
	// Row 20 goes from 5 to 8, 9 and finally 11, which is index 34; row 7 keeps its 10 throughout.
	mixed.rows[20] = 34;

	for (const Case &c : { forty, ties, mixed }) {
		SCOPED_TRACE(c.name);
		// Each case has a process of its own, so "worker" threads left by an earlier case are not
		// searched.
		task_struct *leader = host::create_process(0, "com.game");
		host::set_util_avg(leader, 0, 0);
		std::vector<pid_t> tids;
		for (unsigned long u : c.utils)
			tids.push_back(plat_task_pid(thread(leader, "worker", u)));
		std::vector<Row> rows;
		for (size_t i : c.rows)
			rows.push_back({ tids[i], c.utils[i] });

		task_info info = request(plat_task_pid(leader), "work");
		const task_info sent = info;
		EXPECT_EQ(call(info), 0);
		expect_rows(info, sent, rows);
	}
}

TEST_F(TidByNameTest, EveryThreadOfTheProcessGivesTheSameRows)
{
	task_struct *leader = host::create_process(0, "com.game");
	host::set_util_avg(leader, 7, 0);
	std::vector<task_struct *> all = { leader };
	// 37 and 50 share no factor, so the 40 loads all differ; one is 0. With the leader's 7 that
	// leaves 40 candidates for 32 rows, and evictions have to happen.
	for (int i = 0; i < 40; i++)
		all.push_back(thread(leader, "t", static_cast<unsigned long>((i * 37) % 50)));

	task_info first = request(plat_task_pid(leader), "");
	ASSERT_EQ(call(first), 0);
	ASSERT_EQ(first.nr_out, 32);
	for (task_struct *t : all) {
		SCOPED_TRACE(plat_task_pid(t));
		task_info info = request(plat_task_pid(t), "");
		ASSERT_EQ(call(info), 0);
		EXPECT_EQ(info.nr_out, first.nr_out);
		// Comparing whole rows, padding included, works because both requests began with the same
		// filling.
		EXPECT_EQ(std::memcmp(info.out, first.out, sizeof(info.out)), 0);
	}
}

TEST_F(TidByNameTest, WholeSystemReturnsTheFirstMatchOnly)
{
	task_struct *init = host::create_process(1, "init");
	host::set_util_avg(init, 0, 0);
	task_struct *a = host::create_process(0, "com.first");
	// Idle on purpose: it must still win over worker-c with its load of 900, since this walk stops
	// at the first name that matches.
	task_struct *a_worker = thread(a, "worker-a", 0);
	task_struct *b = host::create_process(0, "worker-b");
	thread(b, "worker-c", 900);

	struct Case {
		const char *name;
		pid_t tid; // 0: no match
	};
	const Case cases[] = {
		{ "", 1 },                               // the first process after the initial task
		{ "worker", plat_task_pid(a_worker) },   // processes in order, load not looked at
		{ "worker-b", plat_task_pid(b) },        // leaders first
		{ "swapper", 0 },                        // the initial task is not visited
		{ "no-such-name", 0 },
		{ "abcdefghijklmnopq", 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string("name '") + c.name + "'");
		// A pid of -1 asks for the walk over all processes.
		task_info info = request(-1, c.name);
		const task_info sent = info;
		const long ret = call(info);
		// Unlike the search of one process, a miss here leaves nr_out at 77 instead of writing 0.
		if (!c.tid) {
			EXPECT_EQ(ret, -ESRCH);
			EXPECT_EQ(std::memcmp(&info, &sent, sizeof(info)), 0) << "nr_out as sent";
			continue;
		}
		EXPECT_EQ(ret, 0);
		EXPECT_EQ(info.nr_out, 1);
		EXPECT_EQ(info.out[0].tid, c.tid);
		// Only the id of row 0 is written.
		task_info expect = sent;
		// The load and update time of row 0 must keep their filling, so a caller cannot read them
		// after this kind of query.
		expect.out[0].tid = c.tid;
		expect.nr_out = 1;
		EXPECT_EQ(std::memcmp(&info, &expect, sizeof(info)), 0);
	}
	EXPECT_TRUE(log().empty());
}

TEST_F(TidByNameTest, RefusalsLeaveTheBufferUntouched)
{
	task_struct *leader = host::create_process(0, "com.game");
	thread(leader, "worker", 10);

	task_info unterminated = request(plat_task_pid(leader), "");
	// Fills the field to its last byte, leaving no NUL anywhere in it.
	std::memset(unterminated.in.name, 'w', sizeof(unterminated.in.name));
	task_info unterminated_all = unterminated;
	unterminated_all.in.pid = -1;

	struct Case {
		const char *name;
		task_info info;
		long result;
		std::vector<Line> lines;
	};
	// Pid 0 is looked up like any other id and is not a shorthand for the caller. The unterminated
	// names are refused without a log line.
	const Case cases[] = {
		{ "no such thread", request(999999, "worker"), -ESRCH,
		  { { INFO, "perf_ctrl: tavrik: no such process\n" } } },
		{ "pid 0", request(0, "worker"), -ESRCH, { { INFO, "perf_ctrl: tavrik: no such process\n" } } },
		{ "name without NUL, one process", unterminated, -EINVAL, {} },
		{ "name without NUL, whole system", unterminated_all, -EINVAL, {} },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		host::log_clear();
		task_info info = c.info;
		EXPECT_EQ(call(info), c.result);
		EXPECT_EQ(std::memcmp(&info, &c.info, sizeof(info)), 0);
		EXPECT_EQ(log(), c.lines);
	}

	// A record cut short by an unmapped page is refused before anything else.
	task_info info = request(plat_task_pid(leader), "worker");
	host::log_clear();
	// The last 4 bytes are unmapped. The pid and name are valid, so the fault is the only reason
	// to refuse.
	const unsigned long addr = daemon().place_partial(&info, sizeof(info), sizeof(info) - 4);
	EXPECT_EQ(daemon().ioctl(PERF_CTRL_GET_TID_BY_NAME, addr), -EFAULT);
	EXPECT_EQ(log(), (std::vector<Line>{ { ERR, "perf_ctrl: get_tid_by_name: copy_from_user fail\n" } }));
}

} // namespace
} // namespace control_test
