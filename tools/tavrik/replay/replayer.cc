// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/replay/replayer.h"

#include <algorithm>

#include "host/host.h"
#include "tools/tavrik/io/err_name.h"

namespace tavrik::replay {

static_assert(trace::kMaxCpus == PLAT_NR_CPUS, "the readers refuse CPUs the host kernel cannot model");

using trace::Event;
using trace::EventType;
using trace::Mark;

Replayer::Replayer(const Model &m, const Options &o, Info &info, const std::vector<FrameSink *> &sinks)
    : m_(m), o_(o), info_(info), ids_(m), tasks_(m, o.pid_base, info.warnings), daemon_(tasks_, info, sinks, o.max_frames),
      event_consumers_(event_consumers(sinks)), one_pass_(m.one_pass())
{
}

// The host clock never goes back: a trace that starts before it is shifted
// to start at it.
void Replayer::set_time_base(uint64_t first_ts)
{
	based_ = true;
	base_ = first_ts < clock_ ? clock_ - first_ts : 0;
	info_.time_base_ns = base_;
	next_marker_ = first_ts;
}

void Replayer::set_clock(uint64_t trace_ts)
{
	uint64_t t = trace_ts + base_;
	if (t > clock_) {
		clock_ = t;
		host::clock_set(t);
	}
}

// One-pass: a task that is not created by a line exists from its first
// mention on (with its process's leader, when that is new too).
void Replayer::bring_in(const Refs &r)
{
	for (uint32_t t : {r.self, r.a, r.b})
		if (t != kIdle && t != kNoTask && !tasks_.born(t) && m_.tasks[t].created_at < 0)
			tasks_.ensure_start_task(t);
}

// One-pass: the render thread is the first thread of the followed process
// (with the rule's id and name, when it has them) to mark a frame.
void Replayer::choose_render_now(uint32_t task)
{
	if (task == kIdle || task == kNoTask || !tasks_.host_task(task) || m_.tasks[tasks_.process(task)].id != rule_.tgid)
		return;
	if ((rule_.render_tid && m_.tasks[task].id != rule_.render_tid) ||
	    (!rule_.render_comm.empty() && !(tasks_.name(task) == rule_.render_comm)))
		return;
	decide_render(task);
}

void Replayer::decide_render(uint32_t task)
{
	render_ = task;
	info_.render_tid = m_.tasks[task].id;
	info_.tgid = m_.tasks[tasks_.process(task)].id;
	info_.render_name = tasks_.name(task);
	info_.markers = o_.frame_period_ns ? 0 : m_.tasks[task].markers;
}

void Replayer::apply(const Event &e, const Refs &r)
{
	set_clock(e.ts_ns);
	tasks_.apply_names(e, r);
	task_struct *self = tasks_.host_task(r.self);
	const int cpu = e.cpu;
	if (cpu < 0 || cpu >= cpus_) { // readers refuse CPUs the machine lacks
		info_.skipped++;
		return;
	}
	if (explainer_)
		explainer_->event(e, r, clock_);
	if (e.mark == Mark::Vsync)
		vsync_.tick(e, clock_);
	switch (e.type) {
	case EventType::Switch:
		host::walt_switch(cpu, tasks_.host_task(r.b));
		break;
	case EventType::Waking:
		if (self && tasks_.host_task(r.a) && r.a != kIdle)
			host::wake_up(self, tasks_.host_task(r.a), cpu);
		else
			info_.skipped++;
		break;
	case EventType::WakeupNew:
		if (self && tasks_.host_task(r.a) && r.a != kIdle)
			host::wake_up_new_task(self, tasks_.host_task(r.a));
		else
			info_.skipped++;
		break;
	case EventType::NewTask:
		if (r.a != kIdle)
			tasks_.create(r.a);
		break;
	case EventType::ProcessFork:
		if (r.b != kIdle && m_.tasks[r.b].created_at == static_cast<int64_t>(index_))
			tasks_.create(r.b);
		break;
	case EventType::ProcessExit:
		// The exit probe: at a kprobe event on do_exit's entry where the
		// trace has one, else at sched_process_exit; the later of the two
		// finds it done.
		if (!tasks_.exit(r.a))
			info_.skipped++;
		break;
	case EventType::ProcessFree:
		if (r.a != kIdle && !tasks_.free(r.a, e.a))
			info_.skipped++;
		break;
	case EventType::Yield:
		if (self && r.self != kIdle)
			host::yield(self, cpu);
		break;
	case EventType::SliceBegin:
	case EventType::SliceEnd:
		if (r.self != render_)
			break;
		if (e.type == EventType::SliceBegin && e.mark == Mark::Dequeue)
			info_.dequeue_marks++;
		slices_.slice(e, tasks_.host_id(render_), e.ts_ns + base_);
		break;
	default:
		break;
	}
}

void Replayer::event(const Event &e)
{
	if (failed_ || info_.stopped)
		return;
	if (one_pass_) {
		tasks_.grow();
		if (!based_)
			set_time_base(e.ts_ns);
	}
	Refs r;
	if (!ids_.refs(e, index_, r)) {
		failed_ = true;
		return;
	}
	if (one_pass_)
		bring_in(r);
	if (o_.frame_period_ns) {
		while (next_marker_ < e.ts_ns && !info_.stopped) {
			set_clock(next_marker_);
			marker();
			next_marker_ += o_.frame_period_ns;
		}
		if (info_.stopped)
			return;
	}
	for (trace::Consumer *c : event_consumers_)
		c->event(e);
	apply(e, r);
	if (!o_.frame_period_ns && trace::frame_marker(e)) {
		if (one_pass_ && render_ == kNoTask)
			choose_render_now(r.self);
		if (r.self == render_)
			marker();
	}
	index_++;
}

bool Replayer::start(uint32_t render, uint64_t first_ts, std::string &err)
{
	if (!one_pass_)
		render_ = render;
	if (!host::module_loaded()) {
		int r = host::load_module();
		if (r < 0) {
			err = "the module did not load: " + io::err_name(r);
			return false;
		}
	}
	cpus_ = info_.cpus;
	info_.target_mhz = o_.target_mhz;
	if (o_.explain) {
		explainer_ = std::make_unique<Explainer>(m_, tasks_, cpus_);
		daemon_.explain_with(explainer_.get());
	}
	host::set_nr_cpu_ids(static_cast<unsigned int>(cpus_));
	host::walt_reset_switches();

	clock_ = host::clock_now();
	if (first_ts != kUnknownTs)
		set_time_base(first_ts);
	slices_.start();

	// The daemon takes an id above any of the trace's; with one-pass rules
	// the trace's ids are not known ahead, so above any a kernel gives.
	const pid_t daemon_id = (one_pass_ ? trace::kMaxPid : m_.max_id) + 1 + o_.pid_base;
	if (one_pass_) {
		// The tasks known at the start, in their order; the rest come
		// in as they are first mentioned.  With a frame period the
		// render thread is one of them.
		for (uint32_t i = 1; i < m_.tasks.size(); i++)
			if (m_.tasks[i].listed)
				tasks_.ensure_start_task(i);
		for (uint32_t i = 1; rule_.frame_period_ns && render_ == kNoTask && i < m_.tasks.size(); i++)
			if (m_.tasks[i].listed && m_.tasks[i].id == rule_.render_tid)
				decide_render(i);
		if (rule_.frame_period_ns && render_ == kNoTask) {
			err = "the render thread " + std::to_string(rule_.render_tid) + " is not among the tasks known at the start";
			return false;
		}
		daemon_.open(daemon_id);
		return true;
	}

	// Tasks that exist from the start, in order of first appearance (a
	// process's leader before its threads).
	std::vector<uint32_t> start;
	for (uint32_t i = 1; i < m_.tasks.size(); i++)
		if (m_.tasks[i].created_at < 0)
			start.push_back(i);
	std::stable_sort(start.begin(), start.end(),
			 [this](uint32_t a, uint32_t b) { return m_.tasks[a].first_seen < m_.tasks[b].first_seen; });
	for (uint32_t i : start)
		tasks_.ensure_start_task(i);
	daemon_.open(daemon_id);
	return true;
}

void Replayer::finish()
{
	if (o_.frame_period_ns && !failed_ && !info_.stopped && index_ > 0 && next_marker_ == info_.last_ns - base_) {
		set_clock(next_marker_);
		marker();
	}
	info_.vsync_period_ns = vsync_.period_ns();
	info_.vsync_ticks = vsync_.ticks();
	info_.slices_too_deep = slices_.too_deep();
	info_.slice_marks_too_deep = slices_.too_deep_marks();
	// In one pass, with no render thread, there is no answer to report:
	// the caller says why.
	if (!one_pass_ || render_ != kNoTask)
		daemon_.end_sinks();
	release();
}

void Replayer::release()
{
	if (!o_.cleanup || released_)
		return;
	released_ = true;
	daemon_.close(render_);
	tasks_.release();
	daemon_.exit();
	host::rcu_barrier();
}

void take_time_order(Info &info, const trace::TimeOrder &order, uint64_t lost_in)
{
	info.events = order.emitted();
	info.reordered = order.reordered();
	info.outliers = order.outliers();
	info.too_old = order.too_old();
	info.too_old_for_room = order.too_old_for_room();
	info.dropped_first = order.dropped_first();
	info.lost_events = lost_in;
	if (info.read.header_counts && info.read.header_written > info.read.header_in_buffer)
		info.lost_events += info.read.header_written - info.read.header_in_buffer;
}

std::string no_render_thread(const trace::LiveFacts &f)
{
	std::string who = f.render_tid ? "thread " + std::to_string(f.render_tid) + " of process " : "no thread of process ";
	if (f.render_tid)
		return "the render thread (" + who + std::to_string(f.tgid) + ") never marked a frame";
	return who + std::to_string(f.tgid) +
	       (f.render_comm.empty() ? std::string() : " named \"" + std::string(f.render_comm.view()) + "\"") +
	       " marked a frame: no render thread";
}

} // namespace tavrik::replay
