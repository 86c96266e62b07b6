/* SPDX-License-Identifier: GPL-2.0 */
/* Fails to compile when tracefs_api.h differs from libtracefs's own header. */
#include <tracefs.h>

#include "tools/tavrik/live/tracefs_api.h"

_Static_assert((int)TAVRIK_TRACEFS_DYNEVENT_UPROBE == (int)TRACEFS_DYNEVENT_UPROBE, "the uprobe type");
