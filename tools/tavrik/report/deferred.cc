// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/report/deferred.h"

#include <type_traits>

#include "tools/tavrik/io/spool.h"

namespace tavrik::report {

namespace {

// A frame's fixed part as spooled; its rows follow it, then its
// explanation's states, path segments and cause.
struct Spooled {
	uint32_t n;
	uint32_t rt_rows, ht_rows;
	int32_t rt_ret, related_thread_nr, fi_ret, ht_ret;
	uint64_t ts_ns, window_ns, dqb_dur;
	std::array<uint64_t, 8> cpu_util;
	uint32_t states, segments, cause_len;
	bool made, complete;
};
static_assert(std::is_trivially_copyable_v<Spooled> && std::is_trivially_copyable_v<replay::Row> &&
	      std::is_trivially_copyable_v<replay::ThreadStates> && std::is_trivially_copyable_v<replay::PathSegment>);
// Every field of a frame is spooled: a field added to Frame or its
// explanation must be added here too (the sizes tell).
static_assert(sizeof(replay::Frame) == 128 + 2 * sizeof(std::vector<replay::Row>) + sizeof(replay::Explanation),
	      "Frame changed: spool its new fields in DeferredSinks");
static_assert(sizeof(replay::Explanation) ==
		      8 + sizeof(std::vector<replay::ThreadStates>) + sizeof(std::vector<replay::PathSegment>) + sizeof(std::string),
	      "Explanation changed: spool its new fields in DeferredSinks");

template <class T> bool put_all(io::Spool &s, const std::vector<T> &v) { return s.put(v.data(), v.size() * sizeof(T)); }
template <class T> bool get_all(io::Spool &s, std::vector<T> &v, uint32_t n)
{
	v.resize(n);
	return s.get(v.data(), v.size() * sizeof(T));
}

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
	const replay::Explanation &x = f.explained;
	s.states = static_cast<uint32_t>(x.states.size());
	s.segments = static_cast<uint32_t>(x.path.size());
	s.cause_len = static_cast<uint32_t>(x.cause.size());
	s.made = x.made;
	s.complete = x.complete;
	if (spool_.put(&s, sizeof(s)) && put_all(spool_, f.rt) && put_all(spool_, f.ht) && put_all(spool_, x.states) &&
	    put_all(spool_, x.path) && spool_.put(x.cause.data(), x.cause.size()))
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
		replay::Explanation &x = f.explained;
		x.cause.resize(s.cause_len);
		if (!get_all(spool_, f.rt, s.rt_rows) || !get_all(spool_, f.ht, s.ht_rows) ||
		    !get_all(spool_, x.states, s.states) || !get_all(spool_, x.path, s.segments) ||
		    !spool_.get(x.cause.data(), x.cause.size()))
			break;
		x.made = s.made;
		x.complete = s.complete;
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
