// SPDX-License-Identifier: GPL-2.0
//
// What the harness asks of the related-thread table, answered by the shared
// invariant checker.
#ifndef TAVRIK_FUZZ_TABLE_GLUE_H
#define TAVRIK_FUZZ_TABLE_GLUE_H

#include <string>

#include "platform/types.h"

namespace tavrik_fuzz {

// True when the table's invariants hold; otherwise false with the reason.
// Takes the table lock itself, so it may run at any time in process context.
bool table_invariants_hold(std::string *why);
// True while tracking is active, with the tracked render pid.
bool tracked_render_pid(pid_t *pid);

} // namespace tavrik_fuzz

#endif // TAVRIK_FUZZ_TABLE_GLUE_H
