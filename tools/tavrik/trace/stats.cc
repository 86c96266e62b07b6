// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/stats.h"

namespace tavrik::trace {

// Builds one message from the read counts: the first cause that fits, then remarks that can both
// apply, then a fixed hint on accepted input.
std::string no_event(const ReadStats &s, uint64_t bytes)
{
	std::string why;
	// Packets are tested before lines because unused counts stay 0: a packet trace would otherwise
	// read "none of its 0 lines".
	if (bytes == 0)
		why = "the file is empty";
	else if (s.packets)
		why = "its " + std::to_string(s.packets) + " packets hold no scheduler event";
	else if (s.event_lines == 0)
		why = "none of its " + std::to_string(s.lines) + " lines is a scheduler event";
	else
		why = "no event in the trace parsed";
	if (s.cr_only)
		why += " (its line ends are CR alone)";
	if (s.malformed)
		why += " (" + std::to_string(s.malformed) + " malformed " + s.unit + "s)";
	return why +
	       ": a trace is tracefs text (lines such as 'game-4321 (4300) [002] d..2 52.100000: sched_switch: "
	       "prev_comm=game ...'), Android systrace or a Perfetto protobuf trace, plain or gzip; record one "
	       "with 'tavrik-record -- GAME' or 'tavrik live --comm GAME --record FILE'";
}

} // namespace tavrik::trace
