// SPDX-License-Identifier: GPL-2.0
//
// The trace-event file: the replay as the Chrome trace-event JSON format
// has it (an object with a "traceEvents" array, "displayTimeUnit" and
// "otherData"), written as the frames come.
//
// Tracks and events:
//  - the game's process (its pid the trace's TGID) with a track per thread
//    that appears in a frame's tree or heavy list (thread_name metadata);
//  - each frame a complete ("X") slice "frame N" on the render thread's
//    track over its window, and a slice of the same window on the track of
//    every thread of its tree, named for its depth;
//  - the tree's edges as flows ("s" then "f" with "bp":"e", one id each),
//    from the waker's slice to the slice of the thread it woke, both at
//    the middle of the window: a flow event binds to the slice of its
//    thread that encloses it, and the middle is inside both, whatever a
//    reader does with events that share a stamp;
//  - each frame's critical path on a track of its own ("critical path",
//    right under the render thread's): a slice "frame N: critical path"
//    over the window with the cause in its args, and in it a slice per
//    segment of the path, named for its thread and state ("llvmpipe-3/12112
//    running"); where the path goes back through a wake-up, a flow from
//    the waker's segment to the segment of the thread it woke, and one from
//    the path at the window's middle to the render thread's "frame N",
//    both ends of each flow inside their slices as the tree's are;
//  - counters ("C") per related thread, util and woken_count over each
//    frame window (0 once it is no longer related), and CPU loads in a
//    pseudo-process of their own;
//  - the daemon's start and the trace's lost data as instants: "I", the
//    phase Chrome writes and its readers know ("i" is the same event in the
//    format's document, but not every reader takes it).
// Times are microseconds from the reports' one origin, the replay's first
// event (time_origin), as otherData's "time_base" says.
#include <algorithm>
#include <string>

#include "tools/tavrik/io/err_name.h"
#include "tools/tavrik/report/report.h"

namespace tavrik::report {

namespace {

constexpr std::string_view kCat = "tavrik";

double us(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }

std::string label(const trace::Comm &name, pid_t pid)
{
	return std::string(name.empty() ? std::string_view("<...>") : name.view()) + "/" + std::to_string(pid);
}

} // namespace

void TraceJson::event_head(const char *ph, std::string_view name, int64_t pid, int64_t tid, uint64_t ts_ns)
{
	io::Json &j = json_;
	j.object().member("ph", ph).member("name", name).member("cat", kCat).member("pid", pid).member("tid", tid);
	j.key("ts").fixed(us(ts_ns >= origin_ ? ts_ns - origin_ : 0), 3);
}

// Metadata ("M"): the category and time Chrome itself gives them.
void TraceJson::metadata(std::string_view what, int64_t pid, int64_t tid)
{
	json_.object().member("ph", "M").member("name", what).member("cat", "__metadata").member("pid", pid).member("tid", tid);
	json_.member("ts", 0).key("args").object();
}

void TraceJson::thread_name(pid_t tid, const trace::Comm &name)
{
	std::string want = label(name, tid);
	if (tid == render_)
		want += " (render thread)";
	auto it = named_.find(tid);
	if (it != named_.end() && it->second == want)
		return;
	// A thread's track takes its latest name (metadata holds one name).
	io::Json &j = json_;
	metadata("thread_name", tgid_, tid);
	j.member("name", want).end().end();
	if (it == named_.end()) {
		metadata("thread_sort_index", tgid_, tid);
		j.member("sort_index", tid == render_ ? int64_t(-1) : static_cast<int64_t>(named_.size())).end().end();
	}
	named_[tid] = want;
}

void TraceJson::begin(const replay::Info &info)
{
	origin_ = time_origin(info);
	tgid_ = info.tgid;
	render_ = info.render_tid;
	io::Json &j = json_;
	j.object().key("traceEvents").array();
	std::string proc = info.process_name.empty() ? std::string(info.render_name.view()) : info.process_name;
	metadata("process_name", tgid_, 0);
	j.member("name", proc).end().end();
	metadata("process_name", kCpuPid, 0);
	j.member("name", "CPU load (GET_FRAME_INFO)").end().end();
	metadata("process_sort_index", kCpuPid, 0);
	j.member("sort_index", int64_t(1)).end().end();
	thread_name(render_, info.render_name);
	metadata("thread_name", tgid_, kPathTid);
	j.member("name", "critical path").end().end();
	metadata("thread_sort_index", tgid_, kPathTid);
	j.member("sort_index", int64_t(0)).end().end();

	if (info.tracked) {
		event_head("I", "tracking started: INIT_RENDER_PID ok", tgid_, render_, info.init_ts_ns);
		j.member("s", "t").key("args").object().member("marker", info.init_attempts).member("threads", info.threads);
		j.end().end();
	}
	for (const trace::Loss &l : info.losses) {
		std::string name = "lost data: " +
				   (l.events ? std::to_string(l.events) + " events" : std::string("events overwritten")) +
				   (l.cpu < 0 ? std::string(" (several CPUs)") : " (CPU " + std::to_string(l.cpu) + ")");
		event_head("I", name, tgid_, render_, l.from_ns);
		j.member("s", "g").key("args").object().member("cpu", l.cpu).member("events", l.events);
		j.key("from_us").fixed(us(l.from_ns - std::min(l.from_ns, origin_)), 3);
		j.key("to_us").fixed(us(l.to_ns - std::min(l.to_ns, origin_)), 3);
		j.end().end();
	}
	out_.drain(buf_);
}

void TraceJson::counters(const replay::Frame &f, uint64_t start)
{
	io::Json &j = json_;
	std::vector<pid_t> now;
	for (const replay::Row &row : f.rt) {
		now.push_back(row.pid);
		std::string who = label(row.name, row.pid);
		event_head("C", who + " util", tgid_, row.pid, start);
		j.key("args").object().member("value", row.util).end().end();
		event_head("C", who + " woken_count", tgid_, row.pid, start);
		j.key("args").object().member("value", row.woken_count).end().end();
	}
	// A thread that is no longer related drops to 0 (a counter holds its
	// value until the next sample).
	for (pid_t gone : last_rows_) {
		if (std::find(now.begin(), now.end(), gone) != now.end())
			continue;
		auto it = named_.find(gone);
		std::string who = it != named_.end() ? it->second : std::to_string(gone);
		if (gone == render_)
			continue;
		event_head("C", who + " util", tgid_, gone, start);
		j.key("args").object().member("value", 0).end().end();
		event_head("C", who + " woken_count", tgid_, gone, start);
		j.key("args").object().member("value", 0).end().end();
	}
	last_rows_ = std::move(now);
}

void TraceJson::frame(const replay::Info &info, const replay::Frame &f)
{
	io::Json &j = json_;
	const uint64_t start = f.ts_ns - std::min(f.ts_ns, f.window_ns);
	for (const replay::Row &row : f.rt)
		thread_name(row.pid, row.name);
	for (const replay::Row &row : f.ht)
		thread_name(row.pid, row.name);

	event_head("X", "frame " + std::to_string(f.n), tgid_, render_, start);
	j.key("dur").fixed(us(f.window_ns), 3).key("args").object();
	j.key("window_ms").fixed(static_cast<double>(f.window_ns) / 1e6, 3);
	j.key("dequeue_ms").fixed(static_cast<double>(f.dqb_dur) / 1e6, 3);
	j.member("start", "INIT_RENDER_PID " + io::result_name(info.init_ret) + " at marker " + std::to_string(info.init_attempts));
	j.member("GET_RENDER_RT", io::result_name(f.rt_ret)).member("GET_FRAME_INFO", io::result_name(f.fi_ret));
	j.member("GET_RENDER_HT", io::result_name(f.ht_ret)).member("related_threads", f.related_thread_nr);
	j.member("lost_data", f.lost).end().end();

	// The tree: a slice for each related thread, then the edges.
	pid_t by_slot[kSlots] = {};
	for (const replay::Row &row : f.rt) {
		if (row.slot < 0 || row.slot >= kSlots)
			continue;
		by_slot[row.slot] = row.pid;
		if (row.slot == 0)
			continue;
		int depth = depth_of_slot(row.slot);
		event_head("X", "frame " + std::to_string(f.n) + ": depth " + std::to_string(depth), tgid_, row.pid, start);
		j.key("dur").fixed(us(f.window_ns), 3).key("args").object().member("slot", row.slot);
		j.member("parent_slot", parent_of_slot(row.slot)).member("util", row.util).member("woken_count", row.woken_count);
		j.end().end();
	}
	for (const replay::Row &row : f.rt) {
		if (row.slot <= 0 || row.slot >= kSlots || !by_slot[parent_of_slot(row.slot)])
			continue;
		// One id per edge over the whole file: frame and slot.
		uint64_t id = static_cast<uint64_t>(f.n) * kSlots + static_cast<uint64_t>(row.slot);
		event_head("s", "wake", tgid_, row.pid, start + f.window_ns / 2);
		j.member("id", id).end();
		event_head("f", "wake", tgid_, by_slot[parent_of_slot(row.slot)], start + f.window_ns / 2);
		j.member("id", id).member("bp", "e").end();
	}
	if (f.explained.made)
		critical_path(f, start);
	counters(f, start);
	for (int c = 0; c < shown_cpus(info); c++) {
		event_head("C", "cpu" + std::to_string(c) + " load", kCpuPid, 0, start);
		j.key("args").object().member("value", f.cpu_util[c]).end().end();
	}
	out_.drain(buf_);
}

void TraceJson::critical_path(const replay::Frame &f, uint64_t start)
{
	io::Json &j = json_;
	const std::vector<replay::PathSegment> &path = f.explained.path;
	const std::string frame = "frame " + std::to_string(f.n);
	event_head("X", frame + ": critical path", tgid_, kPathTid, start);
	j.key("dur").fixed(us(f.window_ns), 3).key("args").object().member("cause", f.explained.cause);
	j.member("complete", f.explained.complete).member("segments", path.size()).end().end();
	// Flow ids above the tree's (frame x slot), one per flow of the file.
	const uint64_t base = uint64_t(1) << 40;
	auto flow = [&](int64_t from_tid, uint64_t from_ns, int64_t to_tid, uint64_t to_ns) {
		const uint64_t id = base + path_flows_++;
		event_head("s", "critical path", tgid_, from_tid, from_ns);
		j.member("id", id).end();
		event_head("f", "critical path", tgid_, to_tid, to_ns);
		j.member("id", id).member("bp", "e").end();
	};
	// The path to its frame.
	flow(kPathTid, start + f.window_ns / 2, render_, start + f.window_ns / 2);
	for (size_t i = 0; i < path.size(); i++) {
		const replay::PathSegment &p = path[i];
		event_head("X", label(p.who.comm, p.who.pid) + " " + replay::state_name(p.state), tgid_, kPathTid, p.start_ns);
		j.key("dur").fixed(us(p.dur_ns), 3).key("args").object().member("pid", p.who.pid).member("tgid", p.who.tgid);
		j.member("state", replay::state_name(p.state));
		if (p.cpu >= 0)
			j.member("cpu", p.cpu);
		switch (p.woken) {
		case replay::Woken::ByThread:
			if (i > 0) // by the thread of the segment before
				j.member("woken", "by " + label(path[i - 1].who.comm, path[i - 1].who.pid));
			break;
		case replay::Woken::ByInterrupt:
			j.member("woken", "from an interrupt on CPU " + std::to_string(p.wake_cpu));
			break;
		case replay::Woken::ByIdle:
			j.member("woken", "by the idle task of CPU " + std::to_string(p.wake_cpu));
			break;
		case replay::Woken::No:
			break;
		}
		j.end().end();
		// The hand-off at a wake-up by a thread: inside both segments
		// (each at least 2 ns long, so that it has an inside).
		if (i > 0 && p.woken == replay::Woken::ByThread && path[i - 1].dur_ns >= 2 && p.dur_ns >= 2)
			flow(kPathTid, path[i - 1].start_ns + path[i - 1].dur_ns / 2, kPathTid, p.start_ns + p.dur_ns / 2);
	}
}

void TraceJson::end(const replay::Info &info, const Digest &)
{
	io::Json &j = json_;
	j.end(); // traceEvents
	j.member("displayTimeUnit", "ms");
	j.key("otherData").object().member("tool", "tavrik replay").member("input", info.input);
	j.member("render_tid", info.render_tid).member("tgid", info.tgid).member("frames", info.frames);
	j.member("start", info.tracked ? "INIT_RENDER_PID ok" : "INIT_RENDER_PID " + io::result_name(info.init_ret));
	j.member("cpus", info.cpus).member("lost_events", info.lost_events).member("time_base", time_base(info, "us")).end();
	j.end();
	buf_ += '\n';
	out_.drain(buf_, true);
}

} // namespace tavrik::report
