// SPDX-License-Identifier: GPL-2.0
#include "fuzz/table_glue.h"

#include "table_check.h"

namespace tavrik_fuzz {

bool table_invariants_hold(std::string *why)
{
	*why = table_check::check_table();
	// An empty reason means success, so *why is overwritten either way.
	return why->empty();
}

bool tracked_render_pid(pid_t *pid)
{
	table_check::TableView v = table_check::snapshot();
	// When tracking is inactive, *pid is left unwritten.
	if (!v.active)
		return false;
	*pid = v.pid;
	return true;
}

} // namespace tavrik_fuzz
