/* SPDX-License-Identifier: GPL-2.0 */
/* GPU load reported by another kernel module, read by GET_GPU_DATA. */
#ifndef TAVRIK_CONTROL_GPU_H
#define TAVRIK_CONTROL_GPU_H

#include "platform/platform.h"

PLAT_BEGIN_DECLS
/*
 * Exported GPL-only.  Records one report: the level (raw_level / 1000000,
 * truncated toward zero) and adds delta_a and delta_b to their sums (which
 * wrap).  Callable from any context: takes only a raw spinlock with
 * interrupts saved, never sleeps or allocates.
 */
void get_gpu_load(s64 delta_a, s64 delta_b, s32 raw_level);
PLAT_END_DECLS

/* Sets the record's lock up; start-up calls it before anything can report. */
void gpu_init_lock(void);

#endif /* TAVRIK_CONTROL_GPU_H */
