// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/trace/atrace.h"

namespace tavrik::trace {

bool read_print(std::string_view text, std::string_view event, const Markers &markers, Event &e)
{
	std::string_view p = text;
	if (p.starts_with("tracing_mark_write:"))
		p = io::trim(p.substr(19));
	// "B|tgid|name" and "I|tgid|name": the tgid, then the name.
	auto tgid_and_name = [&](std::string_view &name) {
		std::string_view r = p.substr(2);
		size_t bar = r.find('|');
		if (bar == std::string_view::npos || !parse_pid(r.substr(0, bar), e.a))
			return false;
		name = r.substr(bar + 1);
		return true;
	};
	std::string_view name;
	if (p.starts_with("B|")) {
		e.type = EventType::SliceBegin;
		if (!tgid_and_name(name))
			return false;
		e.mark = markers.of_slice(name);
	} else if (p == "E" || p.starts_with("E|")) {
		e.type = EventType::SliceEnd;
	} else if (p.starts_with("I|")) {
		// An instant is an event of its own name (what a uprobe marker
		// becomes in a trace format without uprobe events); its tgid
		// claims nothing.
		e.type = EventType::Named;
		if (!tgid_and_name(name))
			return false;
		e.a = 0;
		e.mark = markers.of_event(name);
	} else {
		e.type = EventType::Named;
		e.mark = markers.of_event(event);
		// A counter claims no process either.
		if (std::string_view r; e.mark == Mark::None && p.starts_with("C|") && tgid_and_name(r)) {
			const VsyncCounter v = vsync_counter(r.substr(0, r.find('|')));
			e.a = 0;
			if (v != VsyncCounter::None) {
				e.mark = Mark::Vsync;
				e.arg = static_cast<uint64_t>(v);
			}
		}
	}
	return true;
}

VsyncCounter vsync_counter(std::string_view name)
{
	if (name == "VSYNC-app")
		return VsyncCounter::App;
	if (name == "VSYNC-sf")
		return VsyncCounter::Compositor;
	// "HW_VSYNC_0", one per display ("HW_VSYNC_ON_0" is whether it is on).
	constexpr std::string_view hw = "HW_VSYNC_";
	if (name.size() > hw.size() && name.starts_with(hw) &&
	    name.find_first_not_of("0123456789", hw.size()) == std::string_view::npos)
		return VsyncCounter::Hardware;
	return VsyncCounter::None;
}

} // namespace tavrik::trace
