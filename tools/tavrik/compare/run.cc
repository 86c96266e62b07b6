// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/compare/run.h"

#include <algorithm>

#include "tools/tavrik/compare/lines.h"

namespace tavrik::compare {

namespace {

// Equal windows: the earlier frame counts as slower (as the text report's).
bool slower(const SlowFrame &a, const SlowFrame &b) { return a.window_ns != b.window_ns ? a.window_ns > b.window_ns : a.n < b.n; }

} // namespace

void Run::frame(const replay::Info &i, const replay::Frame &f)
{
	digest.frame(i, f);
	if (!digest.times.took_last())
		return;
	windows.push_back(f.window_ns);
	jump.push_back(digest.times.last_jump());
	SlowFrame s;
	s.n = f.n;
	s.window_ns = f.window_ns;
	if (slowest.size() == kSlowest && !slower(s, slowest.front()))
		return;
	s.lost = f.lost;
	s.rt = f.rt;
	s.cause = f.explained.made ? f.explained.cause : std::string();
	// A min-heap of the kSlowest slowest: the fastest of them on top.
	slowest.push_back(std::move(s));
	std::push_heap(slowest.begin(), slowest.end(), slower);
	if (slowest.size() > kSlowest) {
		std::pop_heap(slowest.begin(), slowest.end(), slower);
		slowest.pop_back();
	}
}

void Run::end(const replay::Info &i)
{
	info = i;
	if (!info.target_mhz)
		info.target_mhz = target_mhz;
	digest.finish(info);
	times = digest.time_stats();
	std::sort(slowest.begin(), slowest.end(), slower);
}

bool load(io::Input &in, const replay::Options &o, Run &run, std::string &err)
{
	std::string_view head;
	if (in.peek(head) && is_json_lines(head)) {
		run.json_lines = true;
		run.target_mhz = o.target_mhz;
		replay::Info info;
		return read_json_lines(in, info, run, err);
	}
	replay::Info info;
	if (!replay::run(in, o, {&run}, info, err))
		return false;
	run.info.next_pid_base = info.next_pid_base; // known only at the end
	return true;
}

} // namespace tavrik::compare
