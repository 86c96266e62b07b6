/* SPDX-License-Identifier: GPL-2.0 */
/* GET_SCHED_STAT: a thread's scheduler totals and its "game" group membership. */
#ifndef TAVRIK_CONTROL_SCHED_STAT_H
#define TAVRIK_CONTROL_SCHED_STAT_H

#include "platform/platform.h"

/*
 * css id of the cpu cgroup named "game", or -1 while not learnt.  Learnt
 * once, by the first query that meets a thread of that group, and never
 * changed afterwards.
 */
extern s32 g_game_id;

/*
 * Learns g_game_id from css when css's cgroup is named exactly "game" and
 * the id is not learnt yet.  Returns -ENOENT for a null css, else 0, whether
 * or not the name matched.  Called under the RCU read lock, which keeps css
 * and its name valid.
 */
int get_game_group_id(struct cgroup_subsys_state *css) TA_REQ_SHARED(plat_rcu);

#endif /* TAVRIK_CONTROL_SCHED_STAT_H */
