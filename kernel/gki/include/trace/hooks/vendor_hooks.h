/* SPDX-License-Identifier: GPL-2.0 */
/*
 * Stand-in for the Android common kernel's <trace/hooks/vendor_hooks.h>,
 * for compiling the GKI flavour against a mainline tree (scripts/lanes/
 * kernel-gki-arm64); never part of a build that runs.  It declares what a
 * module sees of a restricted vendor hook: the registration of a probe that
 * takes the data pointer and then the hook's arguments.  A restricted hook
 * has no unregistration.  The real header also defines the hook's call
 * site for the kernel itself, which a module never uses.
 */
#ifndef TAVRIK_GKI_STANDIN_VENDOR_HOOKS_H
#define TAVRIK_GKI_STANDIN_VENDOR_HOOKS_H

#include <linux/tracepoint.h>

#define DECLARE_RESTRICTED_HOOK(name, proto, args, cond)                          \
	extern int register_trace_##name(void (*probe)(void *__data, proto), void *data)

#endif
