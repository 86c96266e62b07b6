// SPDX-License-Identifier: GPL-2.0
//
// SELECT_PIPELINE_CPU: the change test, release, free set, keep pass, pin
// rule and assignment pass, seen through the threads' WALT records, the free
// set left over and the remembered list.
#include <cctype>
#include <climits>
#include <string>

#include "pipeline_world.h"

namespace pipeline_test {
namespace {

struct Req {
	int heavy_nr;
	std::vector<Row> rows;
	int uclamp = 0;
};

// A thread's WALT placement after the command.
struct Placement {
	int task;
	int cpu;
	bool placed;
};

struct Seed {
	int task;
	int cpu;
	bool placed;
};

constexpr int kStoredNone = -1;  // last_pipeline_info still all zero
constexpr int kStoredFinal = -2; // it holds the final request

struct Case {
	const char *name;
	std::vector<Req> before; // issued first, on the default world
	std::vector<Seed> seeds; // then the threads' records are set
	World world;             // then the CPUs change
	Req req;                 // and the request under test is issued
	std::vector<Placement> expect; // threads not named keep -1, flag clear
	uint64_t free_left;            // available_pipeline_mcpus afterwards
	int stored;                    // kStoredNone, kStoredFinal or an index into before
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

pipeline_info rec_of(const Req &r) { return record(r.heavy_nr, r.rows, r.uclamp); }

const std::vector<Row> kRows0To7 = { { 0 }, { 1 }, { 2 }, { 3 }, { 4 }, { 5 }, { 6 }, { 7 } };
const std::vector<Row> kRows0To6And8 = { { 0 }, { 1 }, { 2 }, { 3 }, { 4 }, { 5 }, { 6 }, { 8 } };
const std::vector<Placement> kAll8Placed = { { 0, 0, true }, { 1, 1, true }, { 2, 2, true }, { 3, 3, true },
					     { 4, 4, true }, { 5, 5, true }, { 6, 6, true }, { 7, 7, true } };
// Three threads on CPUs 0, 1 and 2 after the first request.
const Req kThreeOnCpus012 = { 3, { { 0 }, { 1 }, { 2 } } };

// GCC 12 at -O2 and above warns falsely that the vectors of this table may
// be used uninitialized when it is destroyed (a table of aggregates with
// defaulted members); clang and GCC at -O0 see nothing.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Cluster ids with the default three clusters: 0 any, 1 keeps, 2 pins.
const Case kCases[] = {
	{ "first list fills the lowest CPUs in row order, rows past heavy_nr too",
	  {}, {}, {}, { 2, { { 0 }, { 1 }, { 2 } } },
	  { { 0, 0, true }, { 1, 1, true }, { 2, 2, true } }, 0xf8, kStoredFinal },
	{ "empty rows are skipped by every pass",
	  {}, {}, {}, { 3, { { 0 }, { kEmpty, 1 }, { 1 } } },
	  { { 0, 0, true }, { 1, 1, true } }, 0xfc, kStoredFinal },
	{ "heavy_nr 0 is never a change",
	  {}, {}, {}, { 0, { { 0 }, { 1 } } },
	  {}, 0, kStoredNone },
	{ "negative heavy_nr is never a change",
	  {}, {}, {}, { INT_MIN, { { 0 }, { 1 } } },
	  {}, 0, kStoredNone },
	{ "heavy_nr above 8 compares all eight rows and no more",
	  { { 8, kRows0To7 } }, {}, {}, { 100, kRows0To6And8 },
	  { { 0, 0, true }, { 1, 1, true }, { 2, 2, true }, { 3, 3, true },
	    { 4, 4, true }, { 5, 5, true }, { 6, 6, true }, { 8, 7, true } }, 0, kStoredFinal },
	{ "a change only past heavy_nr does nothing",
	  { { 1, { { 0 }, { 1 } } } }, {}, {}, { 1, { { 0 }, { 2 } } },
	  { { 0, 0, true }, { 1, 1, true } }, 0xfc, 0 },
	{ "a change only in heavy_nr and uclamp_value does nothing",
	  { { 2, { { 0 }, { 1 } }, 10 } }, {}, {}, { 3, { { 0 }, { 1 } }, 90 },
	  { { 0, 0, true }, { 1, 1, true } }, 0xfc, 0 },
	{ "an all-empty list releases nobody",
	  { { 2, { { 0 }, { 1 } } } }, {}, {}, { 8, {} },
	  { { 0, 0, true }, { 1, 1, true } }, 0xfc, 0 },
	{ "swapped heavy rows go through the passes again",
	  { { 2, { { 0 }, { 1 } } } }, {}, {}, { 2, { { 1 }, { 0 } } },
	  { { 1, 0, true }, { 0, 1, true } }, 0xfc, kStoredFinal },
	{ "cluster 1 keeps a free CPU; dropped threads are released",
	  { kThreeOnCpus012 }, {}, {}, { 2, { { 3 }, { 2, 1 } } },
	  { { 2, 2, true }, { 3, 0, true } }, 0xfa, kStoredFinal },
	{ "a kept CPU gone offline is given up and replaced",
	  { kThreeOnCpus012 }, {}, { .offline = 0x04 }, { 2, { { 3 }, { 2, 1 } } },
	  { { 3, 0, true }, { 2, 1, true } }, 0xf8, kStoredFinal },
	{ "a kept CPU halted is given up and replaced",
	  { kThreeOnCpus012 }, {}, { .halted = 0x04 }, { 2, { { 3 }, { 2, 1 } } },
	  { { 3, 0, true }, { 2, 1, true } }, 0xf8, kStoredFinal },
	{ "a kept CPU no longer offered for pipelines is given up",
	  { kThreeOnCpus012 }, {}, { .pipeline_cpus = 0xfb }, { 2, { { 3 }, { 2, 1 } } },
	  { { 3, 0, true }, { 2, 1, true } }, 0xf8, kStoredFinal },
	{ "a cluster other than 1 gives its CPU up for the lowest free one",
	  {}, { { 0, 5, true } }, {}, { 1, { { 0, 0 } } },
	  { { 0, 0, true } }, 0xfe, kStoredFinal },
	{ "a kept CPU keeps the flag state it had",
	  {}, { { 0, 5, false } }, {}, { 1, { { 0, 1 } } },
	  { { 0, 5, false } }, 0xdf, kStoredFinal },
	{ "a CPU number out of range is never kept",
	  {}, { { 0, 8, true }, { 1, -7, false } }, {}, { 2, { { 0, 1 }, { 1, 1 } } },
	  { { 0, 0, true }, { 1, 1, true } }, 0xfc, kStoredFinal },
	{ "the last cluster pins to CPU 7 and leaves it in the free set",
	  {}, {}, {}, { 2, { { 0, 2 }, { 1 } } },
	  { { 0, 7, true }, { 1, 0, true } }, 0xfe, kStoredFinal },
	{ "CPU 7 may be pinned and handed out in one selection",
	  {}, {}, { .pipeline_cpus = 0x80 }, { 3, { { 0, 2 }, { 1 }, { 2 } } },
	  { { 0, 7, true }, { 1, 7, true }, { 2, -1, false } }, 0, kStoredFinal },
	{ "the pin ignores CPU 7 being offline, halted and not offered",
	  {}, {}, { .pipeline_cpus = 0x0f, .offline = 0x80, .halted = 0x80 }, { 2, { { 0, 2 }, { 1 } } },
	  { { 0, 7, true }, { 1, 0, true } }, 0x0e, kStoredFinal },
	{ "two clusters: cluster 1 keeps its CPU, then is pinned, and the CPU stays unused",
	  {}, { { 0, 3, true } }, { .clusters = 2 }, { 2, { { 0, 1 }, { 1 } } },
	  { { 0, 7, true }, { 1, 0, true } }, 0xf6, kStoredFinal },
	{ "more threads than free CPUs: kept CPUs hold, the rest served in row order",
	  {}, { { 3, 3, true }, { 1, -1, true } }, { .pipeline_cpus = 0x0c },
	  { 4, { { 0 }, { 1 }, { 2 }, { 3, 1 } } },
	  { { 3, 3, true }, { 0, 2, true }, { 1, -1, false }, { 2, -1, false } }, 0, kStoredFinal },
	{ "a missing pid is skipped but stored",
	  {}, {}, {}, { 3, { { 0 }, { kMissing }, { 1 } } },
	  { { 0, 0, true }, { 1, 1, true } }, 0xfc, kStoredFinal },
	{ "a dropped pid that names no thread any more is skipped",
	  { { 2, { { kMissing }, { 0 } } } }, {}, {}, { 1, { { 1 } } },
	  { { 1, 0, true } }, 0xfe, kStoredFinal },
	{ "six CPUs: a last-cluster row is not pinned but assigned",
	  {}, {}, { .nr_cpus = 6 }, { 2, { { 0, 2 }, { 1 } } },
	  { { 0, 0, true }, { 1, 1, true } }, 0x3c, kStoredFinal },
	{ "six CPUs: a last-cluster row without a free CPU goes without",
	  {}, { { 1, 4, true } }, { .nr_cpus = 6, .pipeline_cpus = 0x01 }, { 2, { { 0 }, { 1, 2 } } },
	  { { 0, 0, true }, { 1, -1, false } }, 0, kStoredFinal },
};

// Each case runs in a process of its own, on a freshly loaded module.
class SelectPipelineCpuCase : public PipelineWorld, public ::testing::WithParamInterface<Case> {};

TEST_P(SelectPipelineCpuCase, Placement)
{
	const Case &c = GetParam();
	SCOPED_TRACE(c.name);
	for (const Req &r : c.before)
		ASSERT_EQ(select(rec_of(r)), 0);
	for (const Seed &s : c.seeds)
		seed(s.task, s.cpu, s.placed);
	apply_world(c.world);

	const pipeline_info sent = rec_of(c.req);
	pipeline_info echoed = sent;
	ASSERT_EQ(daemon().call(SELECT_PIPELINE_CPU, echoed), 0);
	EXPECT_TRUE(same_record(echoed, sent)) << "the record comes back as sent";

	for (int i = 0; i < kThreads; i++) {
		Placement want = { i, -1, false };
		for (const Placement &p : c.expect)
			if (p.task == i)
				want = p;
		SCOPED_TRACE("thread " + std::to_string(i));
		EXPECT_EQ(walt(i)->pipeline_cpu, want.cpu);
		EXPECT_EQ(walt(i)->placement_flags, (uint8_t)(kWaltFlags | (want.placed ? PIPELINE_PLACED : 0)));
		EXPECT_EQ(walt(i)->rtg_high_prio, kRtgHighPrio);
	}
	EXPECT_EQ(stored_free_set(), c.free_left);

	pipeline_info want_stored;
	std::memset(&want_stored, 0, sizeof(want_stored));
	if (c.stored == kStoredFinal)
		want_stored = sent;
	else if (c.stored >= 0)
		want_stored = rec_of(c.before.at((size_t)c.stored));
	EXPECT_TRUE(same_record(stored_pipeline_info(), want_stored));
}

std::string case_name(const ::testing::TestParamInfo<Case> &info)
{
	std::string name;
	bool up = true;
	for (const char *p = info.param.name; *p; p++) {
		if (std::isalnum((unsigned char)*p)) {
			name += up ? (char)std::toupper((unsigned char)*p) : *p;
			up = false;
		} else {
			up = true;
		}
	}
	return name;
}

INSTANTIATE_TEST_SUITE_P(Selection, SelectPipelineCpuCase, ::testing::ValuesIn(kCases), case_name);

class SelectPipelineCpu : public PipelineWorld {};

// The record goes back exactly as it came, in exactly 72 bytes (the byte
// after it is unmapped), whether or not the request was a change.
TEST_F(SelectPipelineCpu, WritesBackExactlyTheRecordItRead)
{
	pipeline_info rec = record(2, { { 0, 5 }, { 1, -9 }, { kMissing, 77 } }, -31);
	rec.pipeline_tasks_info[7] = { 0, 0x5a5a5a5a }; // an empty row's cluster_id is the caller's
	for (const char *pass : { "change", "no change" }) {
		SCOPED_TRACE(pass);
		const unsigned long addr = daemon().place_partial(&rec, sizeof(rec), sizeof(rec));
		ASSERT_EQ(daemon().ioctl(PERF_CTRL_SELECT_PIPELINE_CPU, addr), 0);
		pipeline_info back;
		daemon().read_back(addr, &back, sizeof(back));
		EXPECT_TRUE(same_record(back, rec));
	}
	EXPECT_EQ(walt(0)->pipeline_cpu, 0);
}

TEST_F(SelectPipelineCpu, RefusesANullAddress)
{
	host::Current as(daemon().task());
	EXPECT_EQ(select_pipeline_cpu(0), -EINVAL);
}

// A record that cannot be read in full changes nothing.
TEST_F(SelectPipelineCpu, UnreadableRecordChangesNothing)
{
	const pipeline_info rec = record(2, { { 0 }, { 1 } });
	for (size_t mapped : { (size_t)0, (size_t)8, sizeof(rec) - 1 }) {
		SCOPED_TRACE("mapped " + std::to_string(mapped));
		const unsigned long addr = daemon().place_partial(&rec, sizeof(rec), mapped);
		EXPECT_EQ(daemon().ioctl(PERF_CTRL_SELECT_PIPELINE_CPU, addr), -EFAULT);
		EXPECT_EQ(walt(0)->pipeline_cpu, -1);
		EXPECT_EQ(walt(0)->placement_flags, kWaltFlags);
		EXPECT_TRUE(same_record(stored_pipeline_info(), record(0, {})));
		EXPECT_EQ(stored_free_set(), 0u);
	}
}

// A write-back that fails after the selection ran reports -EFAULT and leaves
// the selection in force.
TEST_F(SelectPipelineCpu, FailedWriteBackKeepsTheSelection)
{
	ASSERT_EQ(select(record(1, { { 0 } })), 0);
	const pipeline_info rec = record(2, { { 1 }, { 2 } });
	const long ret = issue_losing_record_after_read(daemon(), SELECT_PIPELINE_CPU, g_pipeline_lock, rec,
						       [&] { return same_record(stored_pipeline_info(), rec); });
	EXPECT_EQ(ret, -EFAULT);
	EXPECT_EQ(walt(0)->pipeline_cpu, -1);
	EXPECT_EQ(walt(0)->placement_flags, kWaltFlags);
	EXPECT_EQ(walt(1)->pipeline_cpu, 0);
	EXPECT_EQ(walt(2)->pipeline_cpu, 1);
	EXPECT_EQ(walt(2)->placement_flags, kWaltFlags | PIPELINE_PLACED);
}

} // namespace
} // namespace pipeline_test
