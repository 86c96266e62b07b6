/* SPDX-License-Identifier: GPL-2.0 */
/*
 * The related-thread table: the whole state of render related-thread
 * tracking.
 *
 * One record describes the tracked game process and holds one entry per
 * thread, sorted by kernel thread id.  INIT_RENDER_PID fills it; the birth,
 * exit and wake-up hooks keep it up to date; GET_RENDER_RT reads it, closes
 * the frame and trims it; GET_RENDER_HT reads it.
 *
 * Locking.  g_rt_rwlock, a per-CPU rwlock (platform/locks.h), guards
 * g_ta_render_ptr, every field of the table and the CPUs' wake-up records
 * (g_rt_cpus, below).  Writers: births, exits and every command, each with
 * interrupts saved.  Readers: the wake-up recordings, on every CPU at once,
 * and render_rt_inited(), all with interrupts off (most recordings run
 * under a pi_lock, which interrupts take too: see record_wakeup).  Order:
 * g_rt_rwlock (rank 20), then one entry lock (rank 30).
 *
 * Readers against writers.  Every writer excludes every reader, of either
 * read form.  A CPU-local reader counted itself in its CPU's word before
 * the writer passed that CPU, and the writer waits for it, or it sees the
 * writer's mark and waits on the embedded rwlock, which the writer holds;
 * a shared reader holds that rwlock's read side, or runs nested in a
 * counted reader of its CPU, for which the writer waits.  So no reader sees
 * a writer's change half done (a birth's moved entries and renumbered
 * wakers, a frame's compaction, INIT's rebuild, an exit's mark, the active
 * pointer), and no writer sees a reader's record half done.  What a writer
 * must see of the readers' work is in the table by then: their stored
 * wakers and atomic counts directly, and their CPU-local counts because the
 * lock has every writer collect them first (collect_cpu_wakeupsLocked);
 * the release that ends each read section and the acquire with which the
 * writer passes its CPU order all of it before the writer.
 *
 * Readers against readers.  They run at once and write three things:
 *  - a CPU's record: only CPU-local readers of that CPU, one at a time (an
 *    interrupt's nested reader is never CPU-local);
 *  - an entry's waker fields: under the entry's `lock`, and published to
 *    the lock-free lookup by the release of waker_count (record_wakerLocked);
 *  - an entry's woken_count: atomic adds only.
 * The gate word (g_tracked_signal), which the hooks read with no lock at
 * all, is written only by writers.  An entry's lock is only ever taken
 * inside the read side, so the write side excludes it too.
 *
 * Invariants whenever g_rt_rwlock is free:
 *  1. entries 0 .. nr_threads-1 have strictly ascending, unique pids;
 *  2. while tracking is active, nr_threads >= 1 and render_index names the
 *     render thread's entry;
 *  3. waker_count <= 8, waker_array[0 .. waker_count-1] are distinct valid
 *     entry indexes and waker_bitmap has exactly their bits set;
 *  4. a stored waker index keeps naming the entry of the pid it named when
 *     stored, until the end of the frame (insertions renumber; removals
 *     happen only at the end of a frame, when all waker data is cleared);
 *  5. task references: every entry below nr_threads whose `task` is
 *     non-null holds one counted reference on it, and so does a non-null
 *     `ta_grp_task`.  Entries at and above nr_threads hold no task.
 *
 * Task references.  A thread that has already passed the exit probe, but is
 * not yet flagged exiting, when INIT_RENDER_PID walks the process is loaded
 * unmarked and its exit is never reported; the same holds for the group
 * leader.  A bare pointer would then outlive the task.  So the table holds a
 * counted reference (plat_get_task_struct: never sleeps or allocates, so
 * births in the scheduler may take it) on each entry's task and on
 * ta_grp_task, for as long as they are in the table.  The reference is
 * dropped where the task leaves: compaction of exited entries, reuse of an
 * exited entry by a new thread, the next INIT_RENDER_PID, and the end of
 * tracking (DESTROY_RENDER_RT, a failed INIT_RENDER_PID, the exit of the
 * render thread or of the group leader).  The pointer is cleared as the
 * reference goes, so the table never keeps a stale pointer.
 */
#ifndef TAVRIK_TRACKING_THREAD_TABLE_H
#define TAVRIK_TRACKING_THREAD_TABLE_H

#include "platform/platform.h"
#include "tavrik/perf_ctrl.h"

#define RENDER_RT_MAX_NR 512
#define RENDER_RT_MAX_WAKERS 8
#define RENDER_RT_BITMAP_WORDS (RENDER_RT_MAX_NR / 64)
/* bsearch_insert_index(): no interior insertion slot. */
#define RENDER_RT_NO_SLOT 2147483647

extern const struct plat_lock_class g_rt_rwlock_class;
extern const struct plat_lock_class g_rt_entry_lock_class;
extern struct plat_percpu_rwlock g_rt_rwlock;

/*
 * A CPU's wake-up record: the read side of g_rt_rwlock for that CPU, and
 * the last few pairs (woken thread, waker) its CPU-local recordings met,
 * with the wake-ups counted for each that are not yet in the woken entry's
 * woken_count.
 *
 * A pair is kept only when one more wake-up of `woken` by `waker` would
 * change nothing in the table but woken_count: `woken` has the entry at
 * `index`, and `waker` is in the table and either stored among that
 * entry's wakers or not stored because the entry holds 8 already.  A
 * recording that finds its pair only counts (no search, no shared write);
 * one that does not records the full way and then keeps its pair in the
 * slot the pair hashes to, first adding what the slot counted for the pair
 * it held to that pair's woken_count (atomically: recordings on other CPUs
 * may add to it at once).
 *
 * Why a kept pair stays right, and who may touch a record:
 *  - its CPU's CPU-local recordings read and write it: only one runs on a
 *    CPU at a time (a recording that interrupts one gets a shared section,
 *    which never touches the record), and writers exclude them;
 *  - every writer, before anything else, runs collect_cpu_wakeupsLocked()
 *    on every CPU's record (the lock calls it once no reader of any CPU is
 *    left): each kept pair's count goes into its entry's woken_count and
 *    the pair is dropped.  So no pair outlives a change of the table: a
 *    pair found by a recording was kept since the last writer, in the same
 *    table, by a recording that checked every condition above (the
 *    tracking gate, both searches, the stored wakers) in that table;
 *  - the count of a pair is what woken_count would have gained: the entry's
 *    woken_count plus its CPUs' counts is the count of the recordings so
 *    far, and writers only ever see the folded sum.
 * The records are not annotated as guarded: the analysis cannot tell a
 * CPU's own record from another's.  Only the recording (its CPU's record,
 * under the read side) and collect_cpu_wakeupsLocked() touch them.
 */
#define RT_CPU_PAIRS 4
struct rt_wake_pair {
	pid_t woken; /* 0 for a free slot (no thread of a process has pid 0) */
	pid_t waker;
	u32 count;
	u32 index; /* the woken thread's entry */
};
/* Two cache lines: the reader's word, then the pairs. */
struct alignas(64) rt_cpu {
	struct plat_percpu_reader reader;
	struct rt_wake_pair pair[RT_CPU_PAIRS] __attribute__((aligned(64)));
};
static_assert(sizeof(struct rt_cpu) == 128, "two cache lines per CPU");
extern struct rt_cpu g_rt_cpus[PLAT_NR_CPUS];

/* The record whose reader r is (the reader is its first member). */
static inline struct rt_cpu &cpu_of(struct plat_percpu_reader *r)
{
	return *reinterpret_cast<struct rt_cpu *>(r);
}

/* The slot of a pair in its CPU's record. */
static inline u32 pair_slot(pid_t woken, pid_t waker)
{
	return ((u32)woken + 2u * (u32)waker) % RT_CPU_PAIRS;
}


/*
 * g_rt_rwlock's collect: folds CPU r's kept pairs into the table and drops
 * them.  Called by the lock for every writer.
 */
void collect_cpu_wakeupsLocked(struct plat_percpu_reader *r) TA_REQ(g_rt_rwlock);

/* One tracked thread.  Every field but `lock` is guarded by g_rt_rwlock. */
struct child_thread {
	pid_t pid TA_GUARDED(g_rt_rwlock);
	/* Holds a counted reference while the entry is below nr_threads. */
	struct task_struct *task TA_GUARDED(g_rt_rwlock);
	/*
	 * Serialises wake-up recordings that store a waker, which run under
	 * the read side, possibly with interrupts on: it is taken with
	 * interrupts saved.  Writers never take it.  Entries only move under
	 * the write side, so a copied lock word is always unlocked.
	 */
	struct plat_raw_spinlock lock;
	bool visted TA_GUARDED(g_rt_rwlock);
	bool exited TA_GUARDED(g_rt_rwlock);
	u32 frame_demand TA_GUARDED(g_rt_rwlock);
	u64 last_walt_ravg_sum TA_GUARDED(g_rt_rwlock);
	/*
	 * The waker fields are written by the wake-up recording under the
	 * read side plus `lock` (waker_count and waker_array also read by it
	 * under the read side alone), woken_count by its atomic adds under the
	 * read side; every writer writes them under the write side alone
	 * (see record_wakerLocked).  woken_count does not include the counts
	 * of the CPUs' kept pairs (g_rt_cpus) until the next writer collects
	 * them, which is before it reads it.
	 */
	u64 waker_bitmap[RENDER_RT_BITMAP_WORDS] TA_GUARDED(g_rt_rwlock);
	s32 waker_count TA_GUARDED(g_rt_rwlock);
	s32 waker_array[RENDER_RT_MAX_WAKERS] TA_GUARDED(g_rt_rwlock);
	u32 woken_count TA_GUARDED(g_rt_rwlock);
};

struct render_related_thread {
	pid_t pid TA_GUARDED(g_rt_rwlock);
	/* Group leader of the tracked process; a counted reference when set. */
	struct task_struct *ta_grp_task TA_GUARDED(g_rt_rwlock);
	s32 render_index TA_GUARDED(g_rt_rwlock);
	u64 window_start TA_GUARDED(g_rt_rwlock);
	s32 nr_threads TA_GUARDED(g_rt_rwlock);
	u16 exited_thread_nr TA_GUARDED(g_rt_rwlock);
	bool stop TA_GUARDED(g_rt_rwlock);
	struct child_thread ta_child_threads[RENDER_RT_MAX_NR] TA_GUARDED(g_rt_rwlock);
};

/* The one table (cleared by every INIT_RENDER_PID) and the active pointer. */
extern struct render_related_thread g_ta_render;
extern struct render_related_thread *g_ta_render_ptr TA_GUARDED(g_rt_rwlock);

/*
 * The signal structure of the tracked process while tracking is active,
 * null otherwise.  Written only under the write side of g_rt_rwlock (by
 * publish_tracking_gateLocked()), read with READ_ONCE and no lock by the
 * hooks to rule out, before any lock, events that cannot change the table.
 * It is only a filter: every event that passes it is decided under the lock.
 * The table's reference on ta_grp_task keeps the signal structure, and so
 * the pointer's identity, alive while it is published.
 */
extern const void *g_tracked_signal;
/* The gate word, as the hooks read it: no lock. */
static inline const void *tracking_gate(void)
{
	return READ_ONCE(g_tracked_signal);
}

/*
 * Tracking is active: an active table with a group leader (stop ignored).
 * The small helpers below are inline: the wake-up recording runs them on
 * every wake-up inside the tracked process.
 */
bool render_rt_inited(void) TA_EXCL(g_rt_rwlock);
static inline bool table_activeLocked(void) TA_REQ_SHARED(g_rt_rwlock)
{
	const struct render_related_thread *rt = g_ta_render_ptr;

	return rt && rt->ta_grp_task;
}
/* t belongs to the tracked process; tracking must be active. */
static inline bool same_processLocked(const struct task_struct *t) TA_REQ_SHARED(g_rt_rwlock)
{
	return plat_task_signal(t) == plat_task_signal(g_ta_render_ptr->ta_grp_task);
}
/* Refresh g_tracked_signal from the table state; call after every change. */
void publish_tracking_gateLocked(void) TA_REQ(g_rt_rwlock);

/*
 * Searches over a table.  bsearch_child_indexLocked: the index of pid, or
 * RENDER_RT_MAX_NR when absent.  bsearch_insert_indexLocked: the interior
 * slot for an absent pid that lies strictly between the first and the last
 * pid; RENDER_RT_MAX_NR when the pid is present; RENDER_RT_NO_SLOT when
 * there is no interior slot (empty table, pid below the first or above the
 * last).  Signed 32-bit comparisons throughout.
 */
static inline s32 bsearch_child_indexLocked(const struct render_related_thread &rt, pid_t key)
	TA_REQ_SHARED(g_rt_rwlock)
{
	const struct child_thread *t = rt.ta_child_threads;
	u32 lo = 0;
	u32 n;

	if (rt.nr_threads <= 0)
		return RENDER_RT_MAX_NR;
	n = (u32)rt.nr_threads;
	/*
	 * The pid, if present, lies in [lo, lo + n).  Each step halves the
	 * range on one comparison, without an early exit: that is
	 * ceil(log2(nr_threads)) steps whatever the key, and a loop body the
	 * compiler turns into a conditional move instead of a second branch.
	 */
	while (n > 1) {
		const u32 half = n / 2;

		if (t[lo + half].pid <= key)
			lo += half;
		n -= half;
	}
	return t[lo].pid == key ? (s32)lo : RENDER_RT_MAX_NR;
}

/*
 * The woken thread's search of a wake-up recording, in a table of at least
 * one entry: the same halvings as bsearch_child_indexLocked(), on entry
 * pointers, so that the caller gets the entry without scaling an index.
 * The result is the only entry where key can be: key is present exactly
 * when that entry's pid equals it, which the caller tests (it needs the
 * entry anyway).
 */
static inline struct child_thread *bsearch_child_entryLocked(struct render_related_thread &rt, pid_t key)
	TA_REQ_SHARED(g_rt_rwlock)
{
	struct child_thread *t = rt.ta_child_threads;
	u32 n = (u32)rt.nr_threads;

	while (n > 1) {
		const u32 half = n / 2;

		if (t[half].pid <= key)
			t += half;
		n -= half;
	}
	return t;
}
s32 bsearch_insert_indexLocked(const struct render_related_thread &rt, pid_t key)
	TA_REQ_SHARED(g_rt_rwlock);
/* The same two over the active table, keyed by the task's pid. */
s32 bsearch_child_index(const struct task_struct *t) TA_REQ_SHARED(g_rt_rwlock);
s32 bsearch_insert_index(const struct task_struct *t) TA_REQ_SHARED(g_rt_rwlock);

/*
 * Resets entry `index` for `t` (pid taken from t).  The entry adopts one
 * counted reference on t that the caller holds (t may be null in fixtures);
 * whatever the entry held before must already have been released.
 * waker_array is left as it is; nr_threads is the caller's to count.
 */
void init_child_rthreadLocked(struct render_related_thread &rt, s32 index, struct task_struct *t)
	TA_REQ(g_rt_rwlock);
void init_child_rthread(s32 index, struct task_struct *t) TA_REQ(g_rt_rwlock);

/*
 * Opens slot k in a table of n = nr_threads entries: entries n-1 down to k
 * move one index up, whole; render_index follows the render thread's entry.
 * Requires 0 <= k <= n < RENDER_RT_MAX_NR.  The slot at k keeps a copy of its
 * old contents (and no reference) until the caller resets it.
 */
void open_slotLocked(struct render_related_thread &rt, s32 k) TA_REQ(g_rt_rwlock);

/*
 * Renumbers stored waker indexes after one entry was inserted at k: visits
 * entries 0 .. nr_threads (the grown table, before nr_threads is counted
 * up), adds 1 to every stored index >= k and rebuilds each changed bitmap.
 */
void fix_child_rthread_wakerLocked(struct render_related_thread &rt, s32 k) TA_REQ(g_rt_rwlock);
void fix_child_rthread_waker(s32 k) TA_REQ(g_rt_rwlock);

/*
 * Outcome of a birth.  The values are the reason numbers that a refusal's
 * warning prints, so they are fixed.
 */
enum class birth_reason : int {
	inserted = 0,
	table_full = 1,  /* 512 entries: index -1 */
	pid_present = 2, /* a live entry has the pid: its index */
	empty_table = 3, /* no entry at all (a broken invariant): index 512 */
	no_slot = 4,     /* no interior slot found (a broken invariant): index 512 */
};

struct birth_result {
	enum birth_reason reason;
	/* The entry used, or the index the refusal's warning prints. */
	int index;
};

/*
 * Inserts a new thread t of the tracked process in pid order (or reuses an
 * exited entry of the same pid).  On success the entry holds a new counted
 * reference on t; a refusal changes nothing.
 */
struct birth_result insert_child_rthreadLocked(struct render_related_thread &rt, struct task_struct *t)
	TA_REQ(g_rt_rwlock);

/*
 * Recording a waker into an entry.
 *
 * Under the read side the stored wakers only grow: a recording appends to
 * waker_array, and only writers, which exclude every recording, clear it.
 * So the recording first looks for the waker among those already stored,
 * without the entry's lock: once a frame is under way nearly every waker is
 * found there, in at most 8 comparisons and usually the first, where the
 * search would halve the whole table.  A stored index names the waker's entry
 * exactly when that entry's pid is the waker's, pids being unique in the
 * table, so the outcome is the search's.  Only a waker not found there is
 * searched for and, while the entry has room, stored under the entry's
 * lock, which makes the test of the bitmap again (another CPU may have
 * stored it meanwhile).
 *
 * The lock-free reads see waker_count with acquire ordering, paired with
 * the release that publishes it after the index it counts has been
 * written, so every index below the count read is complete.  woken_count
 * is counted with an atomic add by every recording.
 *
 * The waker fields are guarded by the write side alone, or by the read side
 * together with the entry's lock (for the lock-free reads: the read side and
 * the ordering above); the analysis cannot express the second form, so the
 * bodies are exempt.  Their callers are still checked for the capabilities
 * the declarations name.
 */
static inline s32 stored_waker_countLocked(const struct child_thread &e) TA_REQ_SHARED(g_rt_rwlock);
static inline s32 stored_waker_countLocked(const struct child_thread &e) TA_NO_ANALYSIS
{
	return smp_load_acquire(&e.waker_count);
}

/*
 * Stored waker index `stored` names the entry of pid waker, in the array of
 * entries at table, each size bytes.  Writers only ever store indexes of
 * the table's entries; a corrupted one is still kept inside the array
 * (reduced modulo its length), so that nothing beyond it is read.
 */
static inline bool stored_index_is_wakerLocked(const char *table, u64 size, s32 stored, pid_t waker)
	TA_REQ_SHARED(g_rt_rwlock)
{
	const u64 i = (u32)stored % RENDER_RT_MAX_NR;

	return ((const struct child_thread *)(table + i * size))->pid == waker;
}

/* The waker pid is among the first n wakers stored in e, n as read above. */
static inline bool waker_storedLocked(const struct render_related_thread &rt, const struct child_thread &e,
				      s32 n, pid_t waker) TA_REQ_SHARED(g_rt_rwlock);
static inline bool waker_storedLocked(const struct render_related_thread &rt, const struct child_thread &e,
				      s32 n, pid_t waker) TA_NO_ANALYSIS
{
	const char *table = (const char *)rt.ta_child_threads;
	/*
	 * Entries are addressed with one multiply: left to itself the
	 * compiler builds i * sizeof(struct child_thread) from four shifts
	 * and adds.
	 */
	u64 size = sizeof(struct child_thread);

	OPTIMIZER_HIDE_VAR(size);
	/*
	 * The first stored waker apart: it is the usual match, and the
	 * compiler then tests it without setting up the loop.
	 */
	if (n <= 0)
		return false;
	if (stored_index_is_wakerLocked(table, size, e.waker_array[0], waker))
		return true;
	for (s32 j = 1; j < n; j++)
		if (stored_index_is_wakerLocked(table, size, e.waker_array[j], waker))
			return true;
	return false;
}

/* Stores waker index k in e unless it is stored or e already holds 8. */
static inline void record_wakerLocked(struct child_thread &e, s32 k) TA_REQ_SHARED(g_rt_rwlock) TA_REQ(e.lock);
static inline void record_wakerLocked(struct child_thread &e, s32 k) TA_NO_ANALYSIS
{
	/* k is an entry index, 0 <= k < RENDER_RT_MAX_NR: unsigned arithmetic. */
	const u32 word = (u32)k / 64;
	const u64 bit = 1ull << ((u32)k % 64);
	const s32 n = e.waker_count;

	if (!(e.waker_bitmap[word] & bit) && n < RENDER_RT_MAX_WAKERS) {
		e.waker_array[n] = k;
		e.waker_bitmap[word] |= bit;
		smp_store_release(&e.waker_count, n + 1);
	}
}

/* Counts n wake-ups of e; recordings on other CPUs may count at once. */
static inline void count_wakeupsLocked(struct child_thread &e, u32 n) TA_REQ_SHARED(g_rt_rwlock);
static inline void count_wakeupsLocked(struct child_thread &e, u32 n) TA_NO_ANALYSIS
{
	__atomic_fetch_add(&e.woken_count, n, __ATOMIC_RELAXED);
}

/* Drops and clears the task reference of one entry. */
void release_entry_taskLocked(struct child_thread &e) TA_REQ(g_rt_rwlock);
/* Drops every reference the table holds (entries and group leader). */
void release_table_refsLocked(struct render_related_thread &rt) TA_REQ(g_rt_rwlock);
/*
 * Ends tracking: every reference is dropped, the active pointer cleared and
 * the gate closed.  The table's other contents stay until the next INIT.
 */
void end_trackingLocked(void) TA_REQ(g_rt_rwlock);

#endif /* TAVRIK_TRACKING_THREAD_TABLE_H */
