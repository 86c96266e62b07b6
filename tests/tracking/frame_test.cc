// SPDX-License-Identifier: GPL-2.0
//
// Frame timing: the dequeue-duration latch as another module calls it, and
// GET_FRAME_INFO.
#include "tracking/frame.h"
#include "tracking_test.h"

namespace tracking_test {
namespace {

using dequeue_fn = void (*)(pid_t, uint64_t, int32_t);

// Resolves the function by its exported name, as a separate module would, instead of linking to
// it. The cast must match the exported signature, because the lookup carries no type.
dequeue_fn dequeue_time()
{
	return reinterpret_cast<dequeue_fn>(host::lookup_symbol("update_game_dequeue_time", true));
}

struct Event {
	pid_t pid;
	uint64_t ts;
	int32_t state;
};

class FrameTest : public TrackingTest {};

TEST_F(FrameTest, ExportedGplOnly)
{
	EXPECT_NE(dequeue_time(), nullptr);
	// The same name with false as the second argument must not resolve, which is what makes the
	// export GPL-only.
	EXPECT_EQ(host::lookup_symbol("update_game_dequeue_time", false), nullptr);
}

// The start and end codes only store their stamps. QB_START then latches end minus start, and its
// own stamp plays no part: 250 - 100 gives 150 although the queue event carries 9. The subtraction
// is unsigned, so 200 - 500 wraps to UINT64_MAX - 299.
TEST_F(FrameTest, DequeueDurationIsLatchedAtQueueStart)
{
	struct Case {
		const char *name;
		std::vector<Event> events;
		uint64_t dqb_dur, dqb_start, dqb_end;
	};
	const Case cases[] = {
		{ "start, end, queue", { { 300, 100, DQB_START }, { 300, 250, DQB_END }, { 300, 9, QB_START } }, 150,
		  100, 250 },
		{ "the later start is used",
		  { { 300, 100, DQB_START }, { 300, 120, DQB_START }, { 300, 250, DQB_END }, { 300, 0, QB_START } },
		  130, 120, 250 },
		{ "queue start with no stamps since INIT", { { 300, 77, QB_START } }, 0, 0, 0 },
		{ "end below start wraps", { { 300, 500, DQB_START }, { 300, 200, DQB_END }, { 300, 0, QB_START } },
		  UINT64_MAX - 299, 500, 200 },
		{ "other codes change nothing",
		  { { 300, 100, DQB_START },
		    { 300, 5, QB_END },
		    { 300, 6, QB_STATE_MAX },
		    { 300, 7, 0 },
		    { 300, 8, -1 },
		    { 300, 9, 258 } },
		  0, 100, 0 },
		{ "another pid is ignored", { { 301, 100, DQB_START }, { 301, 250, DQB_END }, { 301, 0, QB_START } }, 0,
		  0, 0 },
		{ "a new frame replaces the latch",
		  { { 300, 100, DQB_START }, { 300, 150, DQB_END }, { 300, 0, QB_START }, { 300, 400, DQB_START },
		    { 300, 410, DQB_END }, { 300, 0, QB_START } },
		  10, 400, 410 },
	};
	Game g = make_game(299, { 300, 301 });
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		// INIT has to clear the record between rows; otherwise the third row would still see 120
		// and 250 from the second instead of zeros.
		ASSERT_EQ(init(300, true), 0);
		for (const Event &e : c.events)
			dequeue_time()(e.pid, e.ts, e.state);
		EXPECT_EQ(g_frame_msg.dqb_dur, c.dqb_dur);
		EXPECT_EQ(g_frame_msg.dqb_start, c.dqb_start);
		EXPECT_EQ(g_frame_msg.dqb_end, c.dqb_end);
		upload_frame_msg m;
		// The fill pattern exposes a field that the query fails to write.
		std::memset(&m, 0xA5, sizeof(m));
		EXPECT_EQ(frame_info(m), 0);
		EXPECT_EQ(m.dqb_dur, c.dqb_dur);
	}
	// Destroy leaves the record recording the old render pid.
	ASSERT_EQ(destroy(300), 0);
	dequeue_time()(300, 1, DQB_START);
	dequeue_time()(300, 4, DQB_END);
	dequeue_time()(300, 0, QB_START);
	upload_frame_msg m{};
	EXPECT_EQ(frame_info(m), 0);
	// 4 - 1 gives 3, which differs from the 10 latched by the last row, so a stale duration cannot
	// pass.
	EXPECT_EQ(m.dqb_dur, 3u);
}

// Needs a record no INIT has touched: the stored pid is then still zero, so calls for pid 0 match
// it and latch 30 - 10 = 20.
TEST_F(FrameTest, BeforeAnyInitOnlyPidZeroIsRecorded)
{
	upload_frame_msg m;
	std::memset(&m, 0xA5, sizeof(m));
	ASSERT_EQ(frame_info(m), 0);
	EXPECT_EQ(m.dqb_dur, 0u);
	for (uint64_t u : m.utils)
		EXPECT_EQ(u, 0u);

	for (pid_t pid : { 5, 0 }) {
		dequeue_time()(pid, 10, DQB_START);
		dequeue_time()(pid, 30, DQB_END);
		dequeue_time()(pid, 0, QB_START);
	}
	ASSERT_EQ(frame_info(m), 0);
	EXPECT_EQ(m.dqb_dur, 20u);
	EXPECT_TRUE(log().empty());
}

TEST_F(FrameTest, UnwritableDestinationIsEio)
{
	const upload_frame_msg m{};
	for (size_t mapped : { size_t(0), size_t(40) }) {
		SCOPED_TRACE(mapped);
		// The log is compared as a whole, so the line from the previous size must go first.
		host::log_clear();
		const unsigned long addr = daemon().place_partial(&m, sizeof(m), mapped);
		EXPECT_EQ(daemon().ioctl(PERF_CTRL_GET_FRAME_INFO, addr), -EIO);
		EXPECT_EQ(log(), (std::vector<Line>{ { ERR, fmt("[%s %d] ret=%d\n", "get_frame_info", 531, -5) } }));
	}
}

} // namespace
} // namespace tracking_test
