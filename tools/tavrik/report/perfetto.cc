// SPDX-License-Identifier: GPL-2.0
//
// The Perfetto output (`--perfetto`): one protobuf trace that holds the
// input's own scheduler events and the replay's answers, on the input's own
// clock, written as the replay goes.
//
// The events are the replay's (FrameSink::event_consumers), written by
// trace::SchedWriter in time order, in the compact form where it says the
// same, on packet sequence kSchedSequence: the Perfetto UI derives thread
// states and CPU tracks from them as for any system trace, and the
// project's Perfetto reader reads them back to the same replay.
//
// The answers are track events on sequence kTrackSequence, their packets'
// timestamps on the trace's clock (a host time less Info::time_base_ns),
// which the format takes for the clock of the ftrace events too:
//  - the game's process track (its pid the trace's TGID), and under it a
//    track "frames" with a slice "frame N" per frame over its window, its
//    answers as arguments: the window, the dequeue duration, the results,
//    the related threads' rows (slot, depth, tid, name, util,
//    woken_count), the heavy threads, the CPU loads, lost data, and the
//    per-frame explanation's cause and render thread states where the
//    replay gives one;
//  - a slice "frame N: depth D" on the track of each related thread (the
//    thread's own, merged with its scheduling), over the same window;
//  - the wake tree's edges as flows from the waker's slice to the slice of
//    the thread it woke (the frame's slice for the render thread).  A flow
//    joins its slices in the order they are read, and the slices of a
//    frame begin at one stamp: they are written depth 2 first, then depth
//    1, then the frame's, and the format keeps the order of events of one
//    stamp on a sequence;
//  - a "util" counter on each related thread's track (0 once it is no
//    longer related: a counter holds its value until the next), and a
//    counter per CPU for its load, each set at the window's start;
//  - the daemon's start as an instant on the frames track, and each loss as
//    a slice over where data was lost on a track of its CPU.
// Memory: the writer's open bundles (one a CPU, at most 1024 events each)
// and the names of the threads described so far.
#include <algorithm>
#include <string>

#include "tools/tavrik/io/err_name.h"
#include "tools/tavrik/report/report.h"
#include "tools/tavrik/trace/perfetto/format.h"
#include "tools/tavrik/trace/perfetto/wire.h"

namespace tavrik::report {

namespace pb = trace::pb;
namespace pf = trace::perfetto;
namespace te = trace::perfetto::track_event;
namespace an = trace::perfetto::annotation;

namespace {

// A DebugAnnotation being written: its name, then a value, entries of a
// dictionary or values of an array.
struct Arg {
	std::string b;
	explicit Arg(std::string_view name = {})
	{
		if (!name.empty())
			pb::put_bytes(b, an::kName, name);
	}
	Arg &u(uint64_t v) { return pb::put_uint(b, an::kUintValue, v), *this; }
	Arg &i(int64_t v) { return pb::put_int(b, an::kIntValue, v), *this; }
	Arg &s(std::string_view v) { return pb::put_bytes(b, an::kStringValue, v), *this; }
	Arg &flag(bool v) { return pb::put_uint(b, an::kBoolValue, v), *this; }
	Arg &entry(const Arg &a) { return pb::put_bytes(b, an::kDictEntries, a.b), *this; }
	Arg &element(const Arg &a) { return pb::put_bytes(b, an::kArrayValues, a.b), *this; }
};

// A TrackEvent being written.
struct Ev {
	std::string b;
	Ev(uint64_t type, uint64_t track)
	{
		pb::put_uint(b, te::kType, type);
		pb::put_uint(b, te::kTrackUuid, track);
	}
	Ev &name(std::string_view n) { return pb::put_bytes(b, te::kName, n), *this; }
	Ev &arg(const Arg &a) { return pb::put_bytes(b, te::kDebugAnnotations, a.b), *this; }
	Ev &counter(int64_t v) { return pb::put_int(b, te::kCounterValue, v), *this; }
	Ev &flow(uint64_t id) { return pb::put_fixed64(b, te::kFlowIds, id), *this; }
	Ev &flow_end(uint64_t id) { return pb::put_fixed64(b, te::kTerminatingFlowIds, id), *this; }
};

// Track uuids: a kind and an id (a tgid, a tid, a CPU), never 0.
enum class Track : uint64_t { Process = 1, Frames, Thread, Util, CpuLoad, Lost };
uint64_t uuid(Track kind, int64_t id)
{
	return static_cast<uint64_t>(kind) << 32 | static_cast<uint32_t>(id + 1);
}

// One id per edge over the whole file: its frame and its slot (as the
// trace-event file's flows).
uint64_t flow_id(const replay::Frame &f, int slot) { return static_cast<uint64_t>(f.n) * kSlots + static_cast<uint64_t>(slot); }

std::string thread_label(const trace::Comm &name) { return std::string(name.empty() ? "<...>" : name.view()); }

// A related or heavy thread's row as a dictionary.
Arg row_arg(const replay::Row &row, bool slot)
{
	Arg a;
	if (slot)
		a.entry(Arg("slot").i(row.slot)).entry(Arg("depth").i(depth_of_slot(row.slot)));
	a.entry(Arg("tid").i(row.pid)).entry(Arg("name").s(thread_label(row.name)));
	a.entry(Arg("util").u(row.util)).entry(Arg("woken_count").u(row.woken_count));
	return a;
}

// The per-frame explanation, where the replay gives one: its cause, the
// render thread's time by state (ns of the window) and whether the window's
// history was kept whole.  The path itself is in the thread states the
// Perfetto UI derives from the scheduler events beside it.
void explanation(const replay::Frame &f, Ev &e)
{
	const replay::Explanation &x = f.explained;
	if (!x.made)
		return;
	e.arg(Arg("cause").s(x.cause)).arg(Arg("explanation_complete").flag(x.complete));
	if (x.states.empty())
		return;
	Arg render("render_thread_ns");
	for (size_t k = 0; k < replay::kThreadStates; k++)
		render.entry(Arg(replay::state_name(static_cast<replay::ThreadState>(k))).u(x.states[0].ns[k]));
	e.arg(render);
}

} // namespace

PerfettoReport::PerfettoReport(io::Output &out, const std::string &frame_event)
    : out_(out), markers_(frame_event),
      sched_(true, trace::SchedWriter::Order::Time, markers_,
	     [this](std::string_view piece) {
		     buf_.append(piece);
		     out_.drain(buf_);
	     },
	     written_)
{
}

uint64_t PerfettoReport::trace_ns(const replay::Info &info, uint64_t host_ns)
{
	return host_ns - std::min(host_ns, info.time_base_ns);
}

void PerfettoReport::packet(uint64_t ts, uint32_t field, const std::string &body, bool timed)
{
	pkt_.clear();
	if (timed)
		pb::put_uint(pkt_, pf::packet::kTimestamp, ts);
	pb::put_bytes(pkt_, field, body);
	pb::put_uint(pkt_, pf::packet::kSequenceId, pf::kTrackSequence);
	if (!sequence_started_)
		pb::put_uint(pkt_, pf::packet::kSequenceFlags, pf::kIncrementalStateCleared);
	sequence_started_ = true;
	sched_.packet(pkt_);
}

void PerfettoReport::event(uint64_t ts, const std::string &track_event) { packet(ts, pf::packet::kTrackEvent, track_event, true); }

void PerfettoReport::describe(uint64_t uuid, uint64_t parent, std::string_view name, bool counter)
{
	std::string d;
	pb::put_uint(d, pf::track::kUuid, uuid);
	if (parent)
		pb::put_uint(d, pf::track::kParentUuid, parent);
	pb::put_bytes(d, pf::track::kName, name);
	if (counter)
		pb::put_bytes(d, pf::track::kCounter, {});
	packet(0, pf::packet::kTrackDescriptor, d, false);
}

// A thread's track (merged with its scheduling by its ids) and its util
// counter, once, and again when it is reported with another name.
void PerfettoReport::describe_thread(pid_t tid, const trace::Comm &name)
{
	auto it = described_.find(tid);
	if (it != described_.end() && it->second == name)
		return;
	std::string t, d;
	pb::put_uint(t, pf::track::thread::kPid, static_cast<uint64_t>(tgid_));
	pb::put_uint(t, pf::track::thread::kTid, static_cast<uint64_t>(tid));
	if (!name.empty())
		pb::put_bytes(t, pf::track::thread::kThreadName, name.view());
	pb::put_uint(d, pf::track::kUuid, uuid(Track::Thread, tid));
	pb::put_bytes(d, pf::track::kThread, t);
	packet(0, pf::packet::kTrackDescriptor, d, false);
	if (it == described_.end())
		describe(uuid(Track::Util, tid), uuid(Track::Thread, tid), "util", true);
	described_[tid] = name;
}

void PerfettoReport::begin(const replay::Info &info)
{
	tgid_ = info.tgid;
	std::string p, d;
	pb::put_uint(p, pf::track::process::kPid, static_cast<uint64_t>(tgid_));
	pb::put_bytes(p, pf::track::process::kProcessName,
		      info.process_name.empty() ? info.render_name.view() : std::string_view(info.process_name));
	pb::put_uint(d, pf::track::kUuid, uuid(Track::Process, tgid_));
	pb::put_bytes(d, pf::track::kProcess, p);
	packet(0, pf::packet::kTrackDescriptor, d, false);
	describe(uuid(Track::Frames, tgid_), uuid(Track::Process, tgid_), "frames", false);
	cpus_ = shown_cpus(info);
	for (int c = 0; c < cpus_; c++)
		describe(uuid(Track::CpuLoad, c), 0, "cpu" + std::to_string(c) + " load (GET_FRAME_INFO)", true);
	if (info.tracked) {
		Ev e(te::kInstant, uuid(Track::Frames, tgid_));
		e.name("tracking started: INIT_RENDER_PID ok");
		e.arg(Arg("marker").u(info.init_attempts)).arg(Arg("threads").i(info.threads));
		event(trace_ns(info, info.init_ts_ns), e.b);
	}
}

void PerfettoReport::frame(const replay::Info &info, const replay::Frame &f)
{
	const uint64_t end = trace_ns(info, f.ts_ns), start = end - std::min(end, f.window_ns);
	for (const replay::Row &row : f.rt)
		describe_thread(row.pid, row.name);
	for (const replay::Row &row : f.ht)
		describe_thread(row.pid, row.name);

	// The tree: each edge's flow from the waker's slice (written first) to
	// the slice of the thread it woke.
	const replay::Row *by_slot[kSlots] = {};
	for (const replay::Row &row : f.rt)
		if (row.slot >= 0 && row.slot < kSlots)
			by_slot[row.slot] = &row;
	auto edge = [&](int slot) { return slot > 0 && by_slot[slot] && by_slot[parent_of_slot(slot)]; };
	const std::string frame_name = "frame " + std::to_string(f.n);
	for (int depth : {2, 1}) {
		for (int slot = 1; slot < kSlots; slot++) {
			if (!by_slot[slot] || depth_of_slot(slot) != depth)
				continue;
			const replay::Row &row = *by_slot[slot];
			Ev e(te::kSliceBegin, uuid(Track::Thread, row.pid));
			e.name(frame_name + ": depth " + std::to_string(depth));
			e.arg(Arg("slot").i(slot)).arg(Arg("parent_slot").i(parent_of_slot(slot)));
			e.arg(Arg("util").u(row.util)).arg(Arg("woken_count").u(row.woken_count));
			for (int child = 1; child < kSlots; child++)
				if (edge(child) && parent_of_slot(child) == slot)
					e.flow_end(flow_id(f, child));
			if (edge(slot))
				e.flow(flow_id(f, slot));
			event(start, e.b);
		}
	}

	Ev e(te::kSliceBegin, uuid(Track::Frames, tgid_));
	e.name(frame_name).arg(Arg("frame").u(f.n)).arg(Arg("window_ns").u(f.window_ns)).arg(Arg("dequeue_ns").u(f.dqb_dur));
	e.arg(Arg("related_threads").i(f.related_thread_nr)).arg(Arg("lost_data").flag(f.lost));
	e.arg(Arg("GET_RENDER_RT").s(io::result_name(f.rt_ret))).arg(Arg("GET_FRAME_INFO").s(io::result_name(f.fi_ret)));
	e.arg(Arg("GET_RENDER_HT").s(io::result_name(f.ht_ret)));
	Arg related("related"), heavy("heavy"), loads("cpu_util");
	for (const replay::Row &row : f.rt)
		related.element(row_arg(row, true));
	for (const replay::Row &row : f.ht)
		heavy.element(row_arg(row, false));
	for (int c = 0; c < cpus_; c++)
		loads.element(Arg().u(f.cpu_util[static_cast<size_t>(c)]));
	e.arg(related).arg(heavy).arg(loads);
	explanation(f, e);
	for (int slot = 1; slot < kSlots; slot++)
		if (edge(slot) && parent_of_slot(slot) == 0)
			e.flow_end(flow_id(f, slot));
	event(start, e.b);
	event(end, Ev(te::kSliceEnd, uuid(Track::Frames, tgid_)).b);
	for (const replay::Row &row : f.rt)
		if (row.slot > 0 && row.slot < kSlots)
			event(end, Ev(te::kSliceEnd, uuid(Track::Thread, row.pid)).b);

	// The counters: each related thread's util, 0 for those no longer
	// related, and the CPU loads.
	std::vector<pid_t> now;
	for (const replay::Row &row : f.rt) {
		now.push_back(row.pid);
		event(start, Ev(te::kCounter, uuid(Track::Util, row.pid)).counter(static_cast<int64_t>(row.util)).b);
	}
	for (pid_t gone : last_rows_)
		if (std::find(now.begin(), now.end(), gone) == now.end())
			event(start, Ev(te::kCounter, uuid(Track::Util, gone)).counter(0).b);
	last_rows_ = std::move(now);
	for (int c = 0; c < cpus_; c++)
		event(start, Ev(te::kCounter, uuid(Track::CpuLoad, c)).counter(static_cast<int64_t>(f.cpu_util[static_cast<size_t>(c)])).b);
}

void PerfettoReport::end(const replay::Info &info, const Digest &)
{
	// Where data was lost: a slice over it on a track of its CPU.
	std::vector<int> lost_cpus;
	for (const trace::Loss &l : info.losses) {
		const uint64_t track = uuid(Track::Lost, l.cpu);
		if (std::find(lost_cpus.begin(), lost_cpus.end(), l.cpu) == lost_cpus.end()) {
			lost_cpus.push_back(l.cpu);
			describe(track, 0, l.cpu < 0 ? std::string("lost data (several CPUs)") : "lost data (CPU " + std::to_string(l.cpu) + ")",
				 false);
		}
		const uint64_t from = trace_ns(info, l.from_ns), to = trace_ns(info, l.to_ns);
		Ev e(from == to ? te::kInstant : te::kSliceBegin, track);
		e.name(l.events ? "lost data: " + std::to_string(l.events) + " events" : std::string("lost data: how many not known"));
		e.arg(Arg("cpu").i(l.cpu)).arg(Arg("events").u(l.events));
		event(from, e.b);
		if (from != to)
			event(to, Ev(te::kSliceEnd, track).b);
	}
	sched_.finish(info.cpus);
	out_.drain(buf_, true);
}

} // namespace tavrik::report
