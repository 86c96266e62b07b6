// SPDX-License-Identifier: GPL-2.0
//
// The try-to-wake-up hook, in an object of its own: the kernel build
// compiles it with sibling calls (kernel/Kbuild).  Every wake-up of the
// system runs it, and every wake-up inside the tracked process runs the
// recording inlined into it; the recording's rare paths are calls in tail
// position.  Where the kernel keeps frame pointers it otherwise turns
// tail calls into calls, and a function that calls needs a frame, set up
// before the common path that the calls branch off from.  With the calls
// made jumps the hook is a leaf whatever path it takes.
#include "control/startup.h"

#include "tracking/hooks.h"

// Untraced, like the recording it calls: every wake-up of the system runs
// it, mostly to be turned away by the gate's first test, and a traced
// entry is a patched call site each of them would execute.  The scheduler's
// own wake-up tracepoint shows when it runs; a kprobe still reaches it.
PLAT_NOTRACE void android_rvh_try_to_wake_up(void *, struct task_struct *p)
{
	add_waker_to_render_rthread(p);
}
