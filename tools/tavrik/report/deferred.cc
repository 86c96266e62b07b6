// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/report/deferred.h"

#include <type_traits>

#include "tools/tavrik/io/spool.h"

namespace tavrik::report {

namespace {

// A frame's fixed part as spooled; its rows follow it.
struct Spooled {
	uint32_t n;
	uint32_t rt_rows, ht_rows;
	int32_t rt_ret, related_thread_nr, fi_ret, ht_ret;
	uint64_t ts_ns, window_ns, dqb_dur;
	std::array<uint64_t, 8> cpu_util;
};
static_assert(std::is_trivially_copyable_v<Spooled> && std::is_trivially_copyable_v<replay::Row>);
// Every field of a frame is spooled: a field added to Frame must be added
// here too (the sizes tell).
static_assert(sizeof(replay::Frame) == 128 + 2 * sizeof(std::vector<replay::Row>),
	      "Frame changed: spool its new fields in DeferredSinks");

} // namespace

void DeferredSinks::frame(const replay::Info &, const replay::Frame &f)
{
	Spooled s{};
	s.n = f.n;
	s.rt_rows = static_cast<uint32_t>(f.rt.size());
	s.ht_rows = static_cast<uint32_t>(f.ht.size());
	s.rt_ret = f.rt_ret;
	s.related_thread_nr = f.related_thread_nr;
	s.fi_ret = f.fi_ret;
	s.ht_ret = f.ht_ret;
	s.ts_ns = f.ts_ns;
	s.window_ns = f.window_ns;
	s.dqb_dur = f.dqb_dur;
	s.cpu_util = f.cpu_util;
	if (spool_.put(&s, sizeof(s)) && spool_.put(f.rt.data(), f.rt.size() * sizeof(replay::Row)) &&
	    spool_.put(f.ht.data(), f.ht.size() * sizeof(replay::Row)))
		frames_++;
}

// The replay of the recording hands its sinks the whole run's Info at
// begin(), with the frame count still 0, and counts the frames up as they
// come; the frames' loss marks come from every loss of the run.
void DeferredSinks::end(const replay::Info &info)
{
	replay::Info now = info;
	now.frames = 0;
	now.stopped = false;
	for (replay::FrameSink *s : sinks_)
		s->begin(now);
	spool_.rewind();
	size_t cursor = 0;
	for (uint64_t i = 0; i < frames_ && !spool_.failed(); i++) {
		Spooled s;
		replay::Frame f;
		if (!spool_.get(&s, sizeof(s)))
			break;
		f.rt.resize(s.rt_rows);
		f.ht.resize(s.ht_rows);
		if (!spool_.get(f.rt.data(), f.rt.size() * sizeof(replay::Row)) ||
		    !spool_.get(f.ht.data(), f.ht.size() * sizeof(replay::Row)))
			break;
		f.n = s.n;
		f.rt_ret = s.rt_ret;
		f.related_thread_nr = s.related_thread_nr;
		f.fi_ret = s.fi_ret;
		f.ht_ret = s.ht_ret;
		f.ts_ns = s.ts_ns;
		f.window_ns = s.window_ns;
		f.dqb_dur = s.dqb_dur;
		f.cpu_util = s.cpu_util;
		f.lost = replay::window_has_loss(info.losses, cursor, f.ts_ns - f.window_ns, f.ts_ns);
		now.frames = f.n;
		for (replay::FrameSink *sink : sinks_)
			sink->frame(now, f);
	}
	for (replay::FrameSink *s : sinks_)
		s->end(info);
}

} // namespace tavrik::report
