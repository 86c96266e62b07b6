// SPDX-License-Identifier: GPL-2.0
//
// Android's atrace markers: the text a process writes to trace_marker,
// which every format carries in a print event.  One rule reads it for
// every reader.
#ifndef TAVRIK_TOOLS_TRACE_ATRACE_H
#define TAVRIK_TOOLS_TRACE_ATRACE_H

#include <string_view>

#include "tools/tavrik/trace/event.h"

namespace tavrik::trace {

// The text of a print event as an Event's type, `a` and mark (the rule of
// every reader): atrace's "B|tgid|name" begins a slice (a = tgid), "E" or
// "E|..." ends one, the instant "I|tgid|name" is an event named `name`;
// any other text is an event named `event`, the print event's own name,
// and a counter "C|tgid|name|value" of a display's vsync is marked as its
// tick (Mark::Vsync, arg = its VsyncCounter).
// False when a begin or an instant has no valid tgid: the event is
// malformed.
bool read_print(std::string_view text, std::string_view event, const Markers &markers, Event &e);

} // namespace tavrik::trace

#endif // TAVRIK_TOOLS_TRACE_ATRACE_H
