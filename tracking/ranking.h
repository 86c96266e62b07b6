/* SPDX-License-Identifier: GPL-2.0 */
/*
 * GET_RENDER_RT: close the frame, sample threads and CPUs, walk the
 * recorded wake-ups from the render thread into a tree of 21 slots, trim
 * exited threads and clear the frame's records.
 */
#ifndef TAVRIK_TRACKING_RANKING_H
#define TAVRIK_TRACKING_RANKING_H

#include "tracking/thread_table.h"

/* Slots 0 .. g_bfs_thread_nr-1 are expanded; children of h: 4h+1 .. 4h+4. */
inline constexpr int g_bfs_thread_nr = 5;
inline constexpr int g_bfs_related_thread_nr = RENDER_RT_RESULT_ROWS;
static_assert(g_bfs_related_thread_nr == 1 + 4 * g_bfs_thread_nr, "four children per expanded slot");

/* Highest frame_demand first; reaches the table through g_ta_render_ptr. */
int cmp_waker(const void *a, const void *b) TA_REQ(g_rt_rwlock);

/*
 * Samples every entry over `window` ns (entries without a task become
 * exited) and stores the exited count in exited_thread_nr.
 */
void sample_threadsLocked(struct render_related_thread &rt, u64 window) TA_REQ(g_rt_rwlock);

/*
 * The walk: fills slots[0 .. 20] with entry indexes, -1 for an empty slot.
 * Sets visted on every placed entry.  The table must be the active one (the
 * waker sort compares through g_ta_render_ptr).
 */
void walk_related_threadsLocked(struct render_related_thread &rt, s32 slots[RENDER_RT_RESULT_ROWS])
	TA_REQ(g_rt_rwlock);

/* Rows from slots; empty rows get only pid 0.  Returns the filled count. */
int build_rowsLocked(const struct render_related_thread &rt, const s32 slots[RENDER_RT_RESULT_ROWS],
		     struct render_rt &rec) TA_REQ(g_rt_rwlock);

/*
 * The end of a frame: removes the exited entries (dropping their task
 * references, keeping pid order and render_index), then clears the waker
 * data, woken_count, visted and exited of every remaining entry.
 */
void end_frameLocked(struct render_related_thread &rt) TA_REQ(g_rt_rwlock);

/*
 * The whole locked pass of one GET_RENDER_RT over the active table rt:
 * closes the window, samples threads and CPUs, walks and fills rec's rows
 * (unless the table is stopped) and ends the frame.  Returns true when the
 * table is stopped, so that rec is not to be written back.
 */
bool rank_frameLocked(struct render_related_thread &rt, struct render_rt &rec) TA_REQ(g_rt_rwlock);

#endif /* TAVRIK_TRACKING_RANKING_H */
