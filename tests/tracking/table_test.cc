// SPDX-License-Identifier: GPL-2.0
//
// The table's pure transitions on small fixture tables: the two searches,
// opening a slot (render_index follows), the waker renumbering and the
// refusals of a birth that need no process.
#include <algorithm>
#include <cstdint>

#include "tracking/ranking.h"
#include "tracking/thread_table.h"
#include "tracking_test.h"

namespace tracking_test {
namespace {

// A fixture table of bare pids (no tasks); the caller holds the lock.
void fill_table(render_related_thread &rt, const std::vector<pid_t> &pids, pid_t render_pid) TA_REQ(g_rt_rwlock)
{
	// The table is refilled from scratch, so one table can serve case after case. The pids have to
	// be given in ascending order, because the searches halve a sorted range.
	rt.pid = render_pid;
	rt.nr_threads = 0;
	for (pid_t p : pids) {
		init_child_rthreadLocked(rt, rt.nr_threads, nullptr);
		rt.ta_child_threads[rt.nr_threads].pid = p;
		// When render_pid is not among the pids, this function leaves render_index as it was.
		// Callers that pass 0 with no such entry must therefore not rely on it.
		if (p == render_pid)
			rt.render_index = rt.nr_threads;
		rt.nr_threads++;
	}
}

// Replaces the list and the bitmap together so that the two agree. The list keeps the given order.
// Index w sets bit w % 64 of word w / 64, so 130 sets bit 2 of word 2. The indices must be
// distinct and below RENDER_RT_MAX_NR.
void set_wakers(child_thread &e, const std::vector<int32_t> &wakers) TA_REQ(g_rt_rwlock)
{
	e.waker_count = 0;
	std::memset(e.waker_bitmap, 0, sizeof(e.waker_bitmap));
	for (int32_t w : wakers) {
		e.waker_array[e.waker_count++] = w;
		e.waker_bitmap[w / 64] |= 1ull << (w % 64);
	}
}

// Returns the wakers in stored order, unsorted, so comparing with it also checks that renumbering
// keeps the order.
std::vector<int32_t> wakers_of(const child_thread &e) TA_REQ(g_rt_rwlock)
{
	return std::vector<int32_t>(e.waker_array, e.waker_array + e.waker_count);
}

// Walks every possible index upwards, so a stray bit anywhere shows up, and expected lists have to
// be ascending.
std::vector<int> bits_of(const child_thread &e) TA_REQ(g_rt_rwlock)
{
	std::vector<int> out;
	for (int i = 0; i < RENDER_RT_MAX_NR; i++)
		if ((e.waker_bitmap[i / 64] >> (i % 64)) & 1)
			out.push_back(i);
	return out;
}

// Inserts a bare pid at k the way a birth does: open, reset, renumber, count.
void insert_pid_at(render_related_thread &rt, int32_t k, pid_t pid) TA_REQ(g_rt_rwlock)
{
	// The count grows last, so opening the slot and renumbering both run with the old nr_threads.
	// A k equal to nr_threads appends.
	open_slotLocked(rt, k);
	init_child_rthreadLocked(rt, k, nullptr);
	rt.ta_child_threads[k].pid = pid;
	fix_child_rthread_wakerLocked(rt, k);
	rt.nr_threads++;
}

class TableTest : public TrackingTest {
protected:
	// Separate from the module's own table: the check at the end of each test takes no table
	// argument, so tests that change this one call check_invariantsLocked on it themselves.
	std::unique_ptr<render_related_thread> rt_{ new render_related_thread{} };
};

// The two searches use RENDER_RT_MAX_NR in opposite ways: the exact search returns it for a
// missing key, the slot search for a key that is already there. A slot is found only strictly
// between two entries, such as 25 in 10, 20, 30, which gives 2, the index of 30. An empty table or
// a key beyond either end gives RENDER_RT_NO_SLOT.
TEST_F(TableTest, SearchesFindPidsAndInteriorSlots)
{
	struct Case {
		const char *name;
		std::vector<pid_t> pids;
		pid_t key;
		int32_t exact;
		int32_t slot;
	};
	const Case cases[] = {
		{ "empty table", {}, 10, RENDER_RT_MAX_NR, RENDER_RT_NO_SLOT },
		{ "present key", { 10, 20, 30 }, 20, 1, RENDER_RT_MAX_NR },
		{ "first key", { 10, 20, 30 }, 10, 0, RENDER_RT_MAX_NR },
		{ "last key", { 10, 20, 30 }, 30, 2, RENDER_RT_MAX_NR },
		{ "between 20 and 30", { 10, 20, 30 }, 25, RENDER_RT_MAX_NR, 2 },
		{ "between 10 and 20", { 10, 20, 30 }, 15, RENDER_RT_MAX_NR, 1 },
		{ "below the first", { 10, 20, 30 }, 5, RENDER_RT_MAX_NR, RENDER_RT_NO_SLOT },
		{ "above the last", { 10, 20, 30 }, 35, RENDER_RT_MAX_NR, RENDER_RT_NO_SLOT },
		{ "single entry, below", { 10 }, 5, RENDER_RT_MAX_NR, RENDER_RT_NO_SLOT },
		{ "single entry, present", { 10 }, 10, 0, RENDER_RT_MAX_NR },
		{ "single entry, above", { 10 }, 15, RENDER_RT_MAX_NR, RENDER_RT_NO_SLOT },
		{ "signed comparison", { -7, 3, 9 }, -1, RENDER_RT_MAX_NR, 1 },
		{ "eight entries, slot near the end", { 1, 2, 3, 4, 5, 6, 7, 9 }, 8, RENDER_RT_MAX_NR, 7 },
	};
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fill_table(*rt_, c.pids, 0);
		EXPECT_EQ(bsearch_child_indexLocked(*rt_, c.key), c.exact);
		EXPECT_EQ(bsearch_insert_indexLocked(*rt_, c.key), c.slot);
	}
}

// The entry search's answer for one key: the index of entry e when it holds
// key, else RENDER_RT_MAX_NR; e must lie inside the table.
int32_t found_index(const render_related_thread &rt, const child_thread *e, pid_t key) TA_REQ_SHARED(g_rt_rwlock)
{
	// The entry search answers with an entry even for a missing key, so the pid comparison below
	// is what tells a hit from a miss.
	const ptrdiff_t i = e - rt.ta_child_threads;
	EXPECT_TRUE(i >= 0 && i < rt.nr_threads) << "entry " << i << " outside the table";
	return e->pid == key ? static_cast<int32_t>(i) : RENDER_RT_MAX_NR;
}

// Every table size, every present pid and every gap around them, against a
// linear scan: a search that halves its range wrongly misses keys only at
// some sizes and positions.
TEST_F(TableTest, ExactSearchAgreesWithALinearScanAtEverySize)
{
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	render_related_thread &rt = *rt_;
	std::vector<pid_t> pids;
	for (int32_t n = 1; n <= RENDER_RT_MAX_NR; n++) {
		// The pids are 2, 4, up to 2n, so every odd key from 1 to 2n + 1 is a gap, including those
		// below the first and above the last entry. At n = 3 the keys 1 to 7 meet 2, 4, 6.
		pids.push_back(2 * n);
		fill_table(rt, pids, 0);
		const auto linear = [&](pid_t key) {
			auto it = std::find(pids.begin(), pids.end(), key);
			return it == pids.end() ? RENDER_RT_MAX_NR : static_cast<int32_t>(it - pids.begin());
		};
		for (pid_t key = 1; key <= 2 * n + 1; key++) {
			ASSERT_EQ(bsearch_child_indexLocked(rt, key), linear(key)) << "size " << n << ", key " << key;
			ASSERT_EQ(found_index(rt, bsearch_child_entryLocked(rt, key), key), linear(key))
				<< "size " << n << ", key " << key;
		}
	}
	// The difference between these extremes does not fit in 32 bits, so a search that compared by
	// subtracting pids would go wrong here.
	fill_table(rt, { INT32_MIN, -1, 0, INT32_MAX }, 0);
	EXPECT_EQ(bsearch_child_indexLocked(rt, INT32_MIN), 0);
	EXPECT_EQ(bsearch_child_indexLocked(rt, INT32_MAX), 3);
	EXPECT_EQ(bsearch_child_indexLocked(rt, INT32_MAX - 1), RENDER_RT_MAX_NR);
}

TEST_F(TableTest, InsertionRenumbersStoredWakersAndRebuildsBitmaps)
{
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	render_related_thread &rt = *rt_;
	fill_table(rt, { 100, 300, 400 }, 300);
	set_wakers(rt.ta_child_threads[0], { 1, 2 }); // 300 and 400: both grow
	set_wakers(rt.ta_child_threads[1], { 0 });    // 100: below the slot
	set_wakers(rt.ta_child_threads[2], { 0, 2 }); // one stays, one grows

	// 200 belongs between 100 and 300. Stored indices of 1 and above must grow by one, while index
	// 0 keeps naming 100.
	insert_pid_at(rt, 1, 200);

	EXPECT_EQ(table_check::check_invariantsLocked(rt, { true, false }), "");
	// An ASSERT, since the checks below read index 3, which is in use only if the count has grown.
	ASSERT_EQ(rt.nr_threads, 4);
	EXPECT_EQ(rt.ta_child_threads[3].pid, 400);
	// 400 has moved from index 2 to 3. Of its wakers 0 and 2, only the 2 lies at or above the
	// slot, which gives 0 and 3.
	EXPECT_EQ(wakers_of(rt.ta_child_threads[3]), (std::vector<int32_t>{ 0, 3 }));
	EXPECT_EQ(bits_of(rt.ta_child_threads[3]), (std::vector<int>{ 0, 3 }));
	// {1, 2} -> {2, 3}: the grown 1 equals the old 2, and no bit is lost.
	EXPECT_EQ(wakers_of(rt.ta_child_threads[0]), (std::vector<int32_t>{ 2, 3 }));
	EXPECT_EQ(bits_of(rt.ta_child_threads[0]), (std::vector<int>{ 2, 3 }));
	EXPECT_EQ(wakers_of(rt.ta_child_threads[2]), (std::vector<int32_t>{ 0 }));
	// The new entry at index 1 must not keep the waker of 300, which occupied that index before.
	EXPECT_EQ(rt.ta_child_threads[1].waker_count, 0);
	EXPECT_EQ(rt.render_index, 2);
}

// The bitmap follows the renumbering across its 64-bit words.
TEST_F(TableTest, RenumberedBitsCrossWordBoundaries)
{
	struct Case {
		const char *name;
		int32_t k;
		std::vector<int32_t> before, after;
	};
	const Case cases[] = {
		{ "insertion at 0 carries bit 63 into the next word", 0, { 63, 0, 127 }, { 64, 1, 128 } },
		{ "insertion at 64 leaves 63 alone", 64, { 63, 64, 130 }, { 63, 65, 131 } },
		{ "insertion inside a word", 70, { 69, 70, 71, 200 }, { 69, 71, 72, 201 } },
		{ "insertion at 128 with a waker right below", 128, { 127, 129 }, { 127, 130 } },
	};
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<pid_t> pids;
		for (pid_t p = 0; p < 300; p++)
			pids.push_back(10 * p + 10);
		// Index i holds pid 10 * i + 10, and the render thread 10 sits at index 0.
		fill_table(*rt_, pids, 10);
		set_wakers(rt_->ta_child_threads[299], c.before);
		// The new pid falls between its neighbours and keeps the order: for k = 64 it is 645,
		// between 640 at index 63 and 650 at index 64.
		insert_pid_at(*rt_, c.k, 10 * c.k + 5);
		// The entry given the wakers was the last, at 299. Each insertion is in front of it, so it
		// is now at 300.
		const child_thread &e = rt_->ta_child_threads[300];
		EXPECT_EQ(wakers_of(e), c.after);
		// The expected wakers are in stored order, such as 64, 1, 128, but bits_of reports
		// ascending indices.
		std::vector<int> sorted(c.after.begin(), c.after.end());
		std::sort(sorted.begin(), sorted.end());
		EXPECT_EQ(bits_of(e), sorted);
		EXPECT_EQ(table_check::check_invariantsLocked(*rt_, { true, false }), "");
	}
}

// The boundary is k equal to render_index: an insertion at 1 takes the render thread's place and
// pushes it to 2, whereas one at 2 leaves it at 1.
TEST_F(TableTest, RenderIndexFollowsOnlyInsertionsInFrontOfIt)
{
	struct Case {
		const char *name;
		int32_t k;
		pid_t pid;
		int32_t render_index;
	};
	// Table 10, 20, 30 with the render thread 20 at index 1.
	const Case cases[] = {
		{ "at the front", 0, 5, 2 },
		{ "right before the render thread", 1, 15, 2 },
		{ "right behind it", 2, 25, 1 },
		{ "appended", 3, 35, 1 },
	};
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fill_table(*rt_, { 10, 20, 30 }, 20);
		set_wakers(rt_->ta_child_threads[2], { 1 }); // 30 was woken by 20
		insert_pid_at(*rt_, c.k, c.pid);
		EXPECT_EQ(rt_->render_index, c.render_index);
		EXPECT_EQ(table_check::check_invariantsLocked(*rt_, { true, false }), "");
		// The stored index still names the render thread's entry.
		const child_thread &woken = rt_->ta_child_threads[rt_->ta_child_threads[3].pid == 30 ? 3 : 2];
		// 30 was last and moves to index 3, except when 35 is appended behind it; then it stays at
		// 2.
		EXPECT_EQ(woken.pid, 30);
		EXPECT_EQ(woken.waker_array[0], c.render_index);
	}
}

// Exited flags and exited_thread_nr are set separately, so the count can be lower than the number
// of flags. In the last case 20, 50 and 70 are flagged but the count is 2: 70 and 50 go, while 20
// stays and loses its flag.
TEST_F(TableTest, EndOfFrameRemovesExitedEntriesInOrderAndClearsTheFrame)
{
	struct Case {
		const char *name;
		std::vector<pid_t> exited;
		int exited_nr; // as counted by the sampling pass
		pid_t render;
		std::vector<pid_t> left;
	};
	const std::vector<pid_t> pids = { 10, 20, 30, 40, 50, 60, 70, 80 };
	const Case cases[] = {
		{ "none", {}, 0, 40, pids },
		{ "first and last", { 10, 80 }, 2, 40, { 20, 30, 40, 50, 60, 70 } },
		{ "a run below the render thread", { 20, 30, 40 }, 3, 70, { 10, 50, 60, 70, 80 } },
		{ "every other", { 10, 30, 50, 70 }, 4, 80, { 20, 40, 60, 80 } },
		{ "all but the render thread", { 10, 20, 30, 50, 60, 70, 80 }, 7, 40, { 40 } },
		{ "only the highest counted ones go", { 20, 50, 70 }, 2, 10, { 10, 20, 30, 40, 60, 80 } },
	};
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		fill_table(*rt_, pids, c.render);
		render_related_thread &rt = *rt_;
		for (int i = 0; i < rt.nr_threads; i++) {
			child_thread &e = rt.ta_child_threads[i];
			// Each entry gets two wakers, wrapping at the end of the table: the entry at 7 gets 0
			// and 1.
			set_wakers(e, { (i + 1) % 8, (i + 2) % 8 });
			e.woken_count = 5;
			// The loads encode the original index, which can be recovered from the pid after the
			// table has closed up: pid 40 started at index 3 and must still carry 103 and 1003.
			e.frame_demand = static_cast<uint32_t>(100 + i);
			e.last_walt_ravg_sum = 1000u + i;
			e.exited = std::count(c.exited.begin(), c.exited.end(), e.pid) > 0;
		}
		rt.exited_thread_nr = static_cast<uint16_t>(c.exited_nr);

		end_frameLocked(rt);

		std::vector<pid_t> left;
		for (int i = 0; i < rt.nr_threads; i++) {
			const child_thread &e = rt.ta_child_threads[i];
			left.push_back(e.pid);
			// Loads travel with their entry; the frame's records are gone.
			EXPECT_EQ(e.frame_demand, 100u + (e.pid / 10 - 1));
			EXPECT_EQ(e.last_walt_ravg_sum, 1000u + (e.pid / 10 - 1));
			EXPECT_EQ(e.waker_count, 0);
			EXPECT_TRUE(bits_of(e).empty());
			EXPECT_EQ(e.woken_count, 0u);
			EXPECT_FALSE(e.exited);
		}
		EXPECT_EQ(left, c.left);
		EXPECT_EQ(rt.exited_thread_nr, 0);
		EXPECT_EQ(table_check::check_invariantsLocked(rt, { true, false }), "");
	}
}

// The two refusals differ in their index as well as their reason: RENDER_RT_MAX_NR for an empty
// table, -1 for a full one. Neither may change the count.
TEST_F(TableTest, BirthIntoAFullOrEmptyTableIsRefusedUnchanged)
{
	task_struct *p = host::create_process(0, "newborn");
	plat::WriteLockIrqSave guard(g_rt_rwlock);
	render_related_thread &rt = *rt_;

	fill_table(rt, {}, 0);
	birth_result r = insert_child_rthreadLocked(rt, p);
	EXPECT_EQ(r.reason, birth_reason::empty_table);
	EXPECT_EQ(r.index, RENDER_RT_MAX_NR);
	EXPECT_EQ(rt.nr_threads, 0);

	// All pids lie above the newborn's, so it is not in the table yet and would sort in front of
	// every entry. A wrongly accepted birth would thus show in entry 0.
	std::vector<pid_t> full;
	for (int i = 0; i < RENDER_RT_MAX_NR; i++)
		full.push_back(plat_task_pid(p) + 1 + i);
	fill_table(rt, full, full[0]);
	r = insert_child_rthreadLocked(rt, p);
	EXPECT_EQ(r.reason, birth_reason::table_full);
	EXPECT_EQ(r.index, -1);
	EXPECT_EQ(rt.nr_threads, RENDER_RT_MAX_NR);
	EXPECT_EQ(rt.ta_child_threads[0].pid, full[0]);
}

} // namespace
} // namespace tracking_test
