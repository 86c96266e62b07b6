// SPDX-License-Identifier: GPL-2.0
/*
 * The module's metadata and exports, which the kernel reads from its own
 * sections (the freestanding objects' PLAT_MODULE_INFO and
 * PLAT_EXPORT_SYMBOL_GPL are empty in a kernel build).
 *
 * There is deliberately no module_exit: without an exit function the
 * kernel refuses to unload the module, which keeps the hooks' code alive.
 */
#include <linux/module.h>

#include "shim.h"
#include "control/gpu.h"

/* Defined by the module's frame timing; the module declares it nowhere else in C. */
void update_game_dequeue_time(s32 pid, u64 ts, s32 state);

MODULE_LICENSE("GPL v2");
MODULE_DESCRIPTION("tavrik: scheduling assistance for a game-tuning daemon");
#ifdef TAVRIK_GKI
/*
 * Built with the Android kernel it ships in.  Elsewhere the module is what
 * it is, out of tree, and the kernel taints itself as such on loading.
 */
MODULE_INFO(intree, "Y");
MODULE_SOFTDEP("pre: sched-walt");
#endif

EXPORT_SYMBOL_GPL(get_gpu_load);
EXPORT_SYMBOL_GPL(update_game_dequeue_time);
