// SPDX-License-Identifier: GPL-2.0
//
// The control device's dispatcher: the order of its checks, their log
// lines, the handler table and the pass-through of handler results.
#include "control/dispatch.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "control/commands.h"
#include "control/gpu.h"
#include "control_test.h"
#include "tracking/commands.h"

namespace control_test {
namespace {

// A lookup of this pid fails, so a -ESRCH answer proves that the request got through to the
// handler.
constexpr pid_t NO_SUCH_PID = 999999;

// A request word with any type byte and any bits 16-31.
constexpr unsigned int request(unsigned int high, unsigned int type, unsigned int nr)
{
	// type and nr are cut to one byte each, while high is not masked and should stay within 16
	// bits. For example, request(0xffff, 'x', 44) gives 0xffff782c.
	return (high << 16) | ((type & 0xffu) << 8) | (nr & 0xffu);
}

class DispatchTest : public ControlTest {};

TEST_F(DispatchTest, RefusesMalformedRequestsInOrderWithOneLine)
{
	// A record for GET_TASK_YIELD_TIME naming no thread: the handler, once
	// reached, answers -ESRCH and logs nothing.
	sched_task_config rec = { NO_SUCH_PID, 0 };
	// All bytes of the record are mapped, so a failure below cannot come from copying it.
	const unsigned long addr = daemon().place_partial(&rec, sizeof(rec), sizeof(rec));
	// The argument, type and bounds checks log with this prefix. The line for an empty slot does
	// not have it.
	const std::string ioctl_fn = "perf_ctrl: perf_ctrl_ioctl: ";

	struct Case {
		const char *name;
		unsigned int cmd;
		// Passes address 0 in place of the record's address.
		bool zero_arg;
		long result;
		std::vector<Line> lines;
	};
	// Rows with two faults pin the order: argument, then type, then bounds, then empty slot. The
	// type is logged in decimal, so 'y' appears as 121. The table has slots 0 to 43, which makes
	// 44 the first number out of bounds.
	const Case cases[] = {
		{ "arg 0 with a valid request", PERF_CTRL_GET_TASK_YIELD_TIME, true, -EINVAL,
		  { { ERR, ioctl_fn + "invalid user uarg\n" } } },
		{ "arg 0 before a wrong type", request(0, 'y', GET_TASK_YIELD_TIME), true, -EINVAL,
		  { { ERR, ioctl_fn + "invalid user uarg\n" } } },
		{ "arg 0 before a number past the table", request(0, 'x', 200), true, -EINVAL,
		  { { ERR, ioctl_fn + "invalid user uarg\n" } } },
		{ "type y", request(0, 'y', GET_TASK_YIELD_TIME), false, -EINVAL,
		  { { ERR, ioctl_fn + "PERF_CTRL_MAGIC fail, TYPE=121\n" } } },
		{ "type 0", request(0, 0, GET_TASK_YIELD_TIME), false, -EINVAL,
		  { { ERR, ioctl_fn + "PERF_CTRL_MAGIC fail, TYPE=0\n" } } },
		{ "type 255", request(0, 0xff, GET_TASK_YIELD_TIME), false, -EINVAL,
		  { { ERR, ioctl_fn + "PERF_CTRL_MAGIC fail, TYPE=255\n" } } },
		{ "magic in bits 16-23 is not the type", request(0x78, 0, GET_TASK_YIELD_TIME), false, -EINVAL,
		  { { ERR, ioctl_fn + "PERF_CTRL_MAGIC fail, TYPE=0\n" } } },
		{ "type checked before bounds", request(0, 'y', 44), false, -EINVAL,
		  { { ERR, ioctl_fn + "PERF_CTRL_MAGIC fail, TYPE=121\n" } } },
		{ "nr 44", request(0, 'x', 44), false, -EINVAL,
		  { { ERR, ioctl_fn + "PERF_CTRL_MAX_NR fail, _IOC_NR(cmd)=44, MAX_NR=44\n" } } },
		{ "nr 255", request(0xffff, 'x', 255), false, -EINVAL,
		  { { ERR, ioctl_fn + "PERF_CTRL_MAX_NR fail, _IOC_NR(cmd)=255, MAX_NR=44\n" } } },
		{ "nr 0 is an empty slot", request(0, 'x', 0), false, -EINVAL,
		  { { ERR, "perf_ctrl: no such ioctl=0\n" } } },
		{ "handler's -ESRCH unchanged, nothing logged", PERF_CTRL_GET_TASK_YIELD_TIME, false, -ESRCH, {} },
		{ "bits 16-31 all ones still reach the handler", request(0xffff, 'x', GET_TASK_YIELD_TIME), false,
		  -ESRCH, {} },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// Cleared for each row, because the comparison below is with the whole log, and an empty
		// list means that nothing was logged.
		host::log_clear();
		EXPECT_EQ(daemon().ioctl(c.cmd, c.zero_arg ? 0 : addr), c.result);
		EXPECT_EQ(log(), c.lines);
	}
}

TEST_F(DispatchTest, EveryEmptySlotIsRefusedAndEveryHandlerIsReached)
{
	// Large enough for any command's record, zeroed: each handler gets a
	// record it can refuse on its own terms.
	std::vector<unsigned char> zeros(sizeof(task_info), 0);
	const unsigned long addr = daemon().place_partial(zeros.data(), zeros.size(), zeros.size());

	// Value-initialised, so a slot not assigned below stays null and is expected to be refused. A
	// new command needs its line here.
	std::array<perf_ctrl_func, PERF_CTRL_MAX_NR> expected{};
	expected[GET_SCHED_STAT] = perf_ctrl_get_sched_stat;
	expected[INIT_RENDER_PID] = init_render_rthread;
	expected[GET_RENDER_RT] = get_render_rthread;
	expected[STOP_RENDER_RT] = stop_render_rthread;
	expected[GET_RENDER_HT] = get_render_hrthread;
	expected[DESTROY_RENDER_RT] = destroy_render_rthread;
	expected[SET_VIP_PRIO] = perf_ctrl_set_vip_prio;
	expected[GET_TASK_YIELD_TIME] = perf_ctrl_get_task_yield_time;
	expected[GET_TID_BY_NAME] = get_tid_by_name;
	expected[GET_FRAME_INFO] = get_frame_info;
	expected[SELECT_PIPELINE_CPU] = select_pipeline_cpu;
	expected[PIPELINE_TASK_BOOST] = pipeline_task_boost;
	expected[GET_GPU_DATA] = get_gpu_data;
	for (unsigned int nr = 0; nr < PERF_CTRL_MAX_NR; nr++) {
		SCOPED_TRACE(fmt("slot %u", nr));
		// Checks the table entry itself. The ioctl below then checks that the dispatcher acts on
		// it.
		EXPECT_EQ(g_func_array[nr], expected[nr]);
		host::log_clear();
		// Each slot is given the same size, 8, although the real records differ. This works
		// because the dispatcher does not look at those bits.
		const long ret = daemon().ioctl(PERF_CTRL_IOC(3u, nr, 8u), addr);
		const std::vector<Line> lines = log();
		const Line refusal = { ERR, fmt("perf_ctrl: no such ioctl=%u\n", nr) };
		if (!expected[nr]) {
			EXPECT_EQ(ret, -EINVAL);
			EXPECT_EQ(lines, std::vector<Line>{ refusal });
		} else {
			// A handler may refuse the zeroed record and log lines of its own, so its result is
			// not checked. Only lines from the dispatcher are ruled out.
			for (const Line &l : lines)
				EXPECT_EQ(l.text.rfind("perf_ctrl: perf_ctrl_ioctl", 0), std::string::npos) << l;
			// The empty-slot line lacks the prefix searched for above and needs its own check.
			EXPECT_EQ(std::count(lines.begin(), lines.end(), refusal), 0);
		}
	}
}

TEST_F(DispatchTest, BitsSixteenToThirtyOneAreNotExamined)
{
	// GPU data is a visible handler result: each read returns the level and
	// restarts the sums, so every request word must see the same record.
	const unsigned int words[] = {
		PERF_CTRL_GET_GPU_DATA,
		request(0, 'x', GET_GPU_DATA),
		request(0xffff, 'x', GET_GPU_DATA),
		request(0x8000, 'x', GET_GPU_DATA),
		request(0x0123, 'x', GET_GPU_DATA),
	};
	for (unsigned int cmd : words) {
		SCOPED_TRACE(fmt("cmd %#x", cmd));
		// Reported again for each word, because the read in the previous round restarted the sums
		// and would leave 0 for this one.
		get_gpu_load(3, 4, 7000000);
		gpu_info rec;
		// The filler makes the checks below fail for a field the handler does not write.
		std::memset(&rec, 0x5a, sizeof(rec));
		const unsigned long addr = daemon().place_partial(&rec, sizeof(rec), sizeof(rec));
		EXPECT_EQ(daemon().ioctl(cmd, addr), 0);
		daemon().read_back(addr, &rec, sizeof(rec));
		// The level is the reported value divided by 1000000, so 7000000 reads as 7.
		EXPECT_EQ(rec.cur_level, 7);
		EXPECT_EQ(rec.total_b, 4);
		EXPECT_EQ(rec.total_a, 3);
	}
	EXPECT_TRUE(log().empty());
}

TEST_F(DispatchTest, OpensCoexistAndThirtyTwoBitCallersAreNotServed)
{
	host::OpenFile *second = nullptr;
	{
		// The open runs as the daemon, which is the current task only until the end of this block.
		host::Current as(daemon().task());
		ASSERT_EQ(host::open_device(PERF_CTRL_DEVICE_NAME, &second), 0);
	}
	sched_task_config rec = { NO_SUCH_PID, 0 };
	const unsigned long addr = daemon().place_partial(&rec, sizeof(rec), sizeof(rec));
	{
		host::Current as(daemon().task());
		EXPECT_EQ(host::ioctl(second, PERF_CTRL_GET_TASK_YIELD_TIME, addr), -ESRCH);
		// Same open file, request and address as the line above, so only the 32-bit entry makes
		// the difference.
		EXPECT_EQ(host::compat_ioctl(second, PERF_CTRL_GET_TASK_YIELD_TIME, addr), -ENOTTY);
		host::close(second);
	}
	// Closing one open leaves the other working.
	EXPECT_EQ(daemon().ioctl(PERF_CTRL_GET_TASK_YIELD_TIME, addr), -ESRCH);
}

TEST_F(DispatchTest, HandlersRefuseANullAddressOnTheirOwn)
{
	// These are called directly, since the dispatcher refuses address 0 before any handler sees
	// it.
	const struct {
		const char *name;
		perf_ctrl_func f;
	} handlers[] = {
		{ "GET_SCHED_STAT", perf_ctrl_get_sched_stat },
		{ "GET_TASK_YIELD_TIME", perf_ctrl_get_task_yield_time },
		{ "GET_TID_BY_NAME", get_tid_by_name },
		{ "GET_GPU_DATA", get_gpu_data },
	};
	host::Current as(daemon().task());
	for (const auto &h : handlers) {
		SCOPED_TRACE(h.name);
		EXPECT_EQ(h.f(0), -EINVAL);
	}
	// The dispatcher would have logged a line for the null address; the handlers refuse it
	// silently.
	EXPECT_TRUE(log().empty());
}

} // namespace
} // namespace control_test
