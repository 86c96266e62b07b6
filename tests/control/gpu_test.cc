// SPDX-License-Identifier: GPL-2.0
//
// GPU load accounting: get_gpu_load reports and GET_GPU_DATA reads, and
// that no report is lost or counted twice when both race.
#include "control/gpu.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <thread>

#include "control_test.h"

namespace control_test {
namespace {

// The reply's fields by byte offset, as a daemon reads them.
struct Reply {
	int32_t cur_level;
	uint32_t pad;
	int64_t at8;  // total_b
	int64_t at16; // total_a
};

class GpuTest : public ControlTest {
protected:
	// Returns the ioctl's result and fills r in either case, so after a failure r does not hold a
	// valid reply.
	long read(Reply *r)
	{
		unsigned char bytes[sizeof(gpu_info)];
		// The handler has to overwrite this filler. A pad of 0 in the reply therefore shows that
		// the padding is written too.
		std::memset(bytes, 0x5a, sizeof(bytes));
		const unsigned long addr = daemon().place_partial(bytes, sizeof(bytes), sizeof(bytes));
		const long ret = daemon().ioctl(PERF_CTRL_GET_GPU_DATA, addr);
		daemon().read_back(addr, bytes, sizeof(bytes));
		// Fixed offsets are used instead of the fields of gpu_info, so a changed layout makes the
		// tests fail.
		std::memcpy(&r->cur_level, bytes + 0, 4);
		std::memcpy(&r->pad, bytes + 4, 4);
		std::memcpy(&r->at8, bytes + 8, 8);
		std::memcpy(&r->at16, bytes + 16, 8);
		return ret;
	}

	Reply read_ok()
	{
		Reply r;
		EXPECT_EQ(read(&r), 0);
		return r;
	}

	// A read whose record is cut short after `mapped` bytes.
	long read_faulting(size_t mapped)
	{
		gpu_info rec = {};
		return daemon().ioctl(PERF_CTRL_GET_GPU_DATA, daemon().place_partial(&rec, sizeof(rec), mapped));
	}
};

TEST_F(GpuTest, ZeroBeforeAnyReport)
{
	// Holds only if no earlier test in this process has reported, because the module is loaded
	// once and a read does not reset the level.
	const Reply r = read_ok();
	EXPECT_EQ(r.cur_level, 0);
	EXPECT_EQ(r.pad, 0u);
	EXPECT_EQ(r.at8, 0);
	EXPECT_EQ(r.at16, 0);
}

TEST_F(GpuTest, SumsRunFromReadToReadAndTheLevelStays)
{
	get_gpu_load(5, 7, 3000000);
	get_gpu_load(1, 2, 4000000);
	Reply r = read_ok();
	// The level comes from the last report alone, 4000000 / 1000000, while the deltas of both
	// reports are added up.
	EXPECT_EQ(r.cur_level, 4);
	EXPECT_EQ(r.pad, 0u);
	EXPECT_EQ(r.at16, 6) << "delta_a sums at byte 16";
	EXPECT_EQ(r.at8, 9) << "delta_b sums at byte 8";

	r = read_ok();
	EXPECT_EQ(r.cur_level, 4);
	EXPECT_EQ(r.at8, 0);
	EXPECT_EQ(r.at16, 0);

	// The sums wrap modulo 2^64.
	get_gpu_load(LLONG_MAX, -1, 0);
	// LLONG_MAX + 1 wraps to LLONG_MIN, and -1 + LLONG_MIN wraps to LLONG_MAX.
	get_gpu_load(1, LLONG_MIN, 0);
	r = read_ok();
	EXPECT_EQ(r.at16, LLONG_MIN);
	EXPECT_EQ(r.at8, LLONG_MAX);
	EXPECT_TRUE(log().empty());
}

TEST_F(GpuTest, LevelIsTruncatedTowardZero)
{
	const struct {
		int32_t raw;
		int32_t level;
	} cases[] = {
		{ 2500000, 2 },   { -1500000, -1 }, { 999999, 0 },         { -999999, 0 },
		{ 1000000, 1 },   { -1000000, -1 }, { INT32_MAX, 2147 },   { INT32_MIN, -2147 },
	};
	// Negative values tell truncation from rounding down: -1500000 gives -1, not -2.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.raw);
		get_gpu_load(0, 0, c.raw);
		EXPECT_EQ(read_ok().cur_level, c.level);
	}
}

TEST_F(GpuTest, FailedReadKeepsEverything)
{
	get_gpu_load(10, 20, 5000000);
	// Nothing mapped, a cut inside the field at byte 8, and one byte short of the full 24.
	for (size_t mapped : { 0, 12, 23 }) {
		SCOPED_TRACE(mapped);
		EXPECT_EQ(read_faulting(mapped), -EFAULT);
	}
	// The sums must carry on across the failed reads: 10 + 1 is 11 and 20 + 2 is 22.
	get_gpu_load(1, 2, 6000000);
	const Reply r = read_ok();
	EXPECT_EQ(r.cur_level, 6);
	EXPECT_EQ(r.at16, 11);
	EXPECT_EQ(r.at8, 22);
	EXPECT_TRUE(log().empty());
}

TEST_F(GpuTest, RacingReportsAndReadsLoseNothing)
{
	constexpr int REPORTERS = 8;
	constexpr int REPORTS = 4000;
	daemon(); // before the threads: it is created on first use
	task_struct *reporter_task = host::create_process(0, "gpu-driver");

	std::atomic<int> running{ REPORTERS };
	// Written only by the reader thread and read here after its join, so they need no lock.
	int64_t read_a = 0, read_b = 0;
	std::thread reader([&] {
		// Reads until every report is in, every third one failing.
		for (int i = 0; running.load() > 0; i++) {
			// Failing reads are mixed in because one that restarted the sums would lose reports
			// from the total.
			if (i % 3 == 2) {
				EXPECT_EQ(read_faulting(10), -EFAULT);
				continue;
			}
			Reply r;
			EXPECT_EQ(read(&r), 0);
			read_a += r.at16;
			read_b += r.at8;
		}
	});
	std::vector<std::thread> reporters;
	for (int t = 0; t < REPORTERS; t++) {
		reporters.emplace_back([&, t] {
			host::Current as(reporter_task, t % 8);
			for (int i = 0; i < REPORTS; i++)
				get_gpu_load(t + 1, 2 * (t + 1), 1000000 * t);
			// Counted down after the thread's last report, so the reader goes on while reports can
			// still arrive.
			running.fetch_sub(1);
		});
	}
	for (std::thread &t : reporters)
		t.join();
	reader.join();

	// Picks up what was reported after the reader's last successful read.
	const Reply rest = read_ok();
	int64_t total_a = 0;
	for (int t = 0; t < REPORTERS; t++)
		total_a += static_cast<int64_t>(t + 1) * REPORTS;
	// The deltas 1 to 8 add up to 36, times 4000 reports is 144000, and the b side is twice that.
	EXPECT_EQ(read_a + rest.at16, total_a);
	EXPECT_EQ(read_b + rest.at8, 2 * total_a);
}

} // namespace
} // namespace control_test
