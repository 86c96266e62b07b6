// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/replay/replay.h"

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

#include "host/host.h"
#include "platform/platform.h"
#include "tavrik/client.h"
#include "tavrik/host_transport.h"
#include "tools/tavrik/io/err_name.h"
#include "tools/tavrik/replay/model.h"
#include "tools/tavrik/trace/read.h"
#include "tools/tavrik/trace/time_order.h"

namespace tavrik::replay {

static_assert(trace::kMaxCpus == PLAT_NR_CPUS, "the readers refuse CPUs the host kernel cannot model");

namespace {

using trace::Comm;
using trace::Event;
using trace::EventType;
using trace::Mark;

using DequeueFn = void (*)(int32_t pid, uint64_t ts, int32_t state);

// The indexing pass's end of the pipeline.  A live recording's header
// switches the model to the one-pass rules, unless the command line chose
// the render thread or the markers itself (`honour_live` false).
class Indexer : public trace::Consumer {
public:
	Indexer(Model &m, bool honour_live) : m_(m), honour_live_(honour_live) {}
	void event(const Event &e) override { m_.add(e); }
	void dump_thread(pid_t tid, pid_t tgid, const Comm &name) override { m_.dump_thread(tid, tgid, name); }
	void dump_process(pid_t pid, std::string_view name) override { m_.dump_process(pid, name); }
	void live_facts(const trace::LiveFacts &f) override
	{
		// A period below the shortest is refused as on the command
		// line: the file is then replayed as an ordinary trace.
		if (f.frame_period_ns && f.frame_period_ns < kMinFramePeriodNs)
			return;
		if (honour_live_ && !m_.one_pass() && m_.events == 0) {
			m_.set_one_pass();
			facts = f;
		}
	}
	void live_task(pid_t tid, pid_t tgid, const Comm &name) override
	{
		if (m_.one_pass() && m_.events == 0)
			m_.list_task(tid, tgid, name);
	}
	trace::LiveFacts facts;

private:
	Model &m_;
	bool honour_live_;
};

// One pass over the input: reader, time order, then `sink`.  `stop` is asked
// after every chunk.  False when the reader refused the file.
template <class Stop>
bool read_pass(io::Input &in, trace::Consumer &sink, const trace::Markers &markers, int pass, const Options &o,
	       uint64_t total, trace::ReadStats &stats, trace::TimeOrder *&order_out,
	       std::unique_ptr<trace::TimeOrder> &order_keep, Stop &&stop)
{
	order_keep = std::make_unique<trace::TimeOrder>(sink);
	order_out = order_keep.get();
	uint64_t next_report = 0;
	stats = trace::read_through(in, *order_out, markers, [&] {
		if (stop())
			return true;
		if (o.progress && in.text_bytes() >= next_report) {
			o.progress(pass, in.text_bytes(), total);
			next_report = in.text_bytes() + (uint64_t(8) << 20);
		}
		return false;
	});
	const bool refused = !stats.refused.empty();
	if (!refused)
		order_out->finish();
	if (o.progress && !refused)
		o.progress(pass, in.text_bytes(), total ? total : in.text_bytes());
	return !refused;
}

class Replayer : public trace::Consumer {
public:
	Replayer(const Model &m, const Options &o, Info &info, const std::vector<FrameSink *> &sinks)
	    : m_(m), o_(o), info_(info), sinks_(sinks), ids_(m), names_(m.tasks, m.one_pass()), one_pass_(m.one_pass())
	{
		grow();
	}
	// With one-pass rules: how the render thread is chosen (before start()).
	void set_rule(const trace::LiveFacts &f) { rule_ = f; }
	bool render_known() const { return render_ != kNoTask; }
	uint32_t render() const { return render_; }
	bool based() const { return based_; }
	// first_ts kUnknownTs: taken from the first event (one-pass).
	static constexpr uint64_t kUnknownTs = UINT64_MAX;
	bool start(uint32_t render, uint64_t first_ts, std::string &err);
	void event(const Event &e) override;
	void dump_thread(pid_t, pid_t, const Comm &) override {}
	void dump_process(pid_t, std::string_view) override {}
	// Ends the frames' sinks; with `cleanup`, releases the host world too.
	void finish();
	// Whatever way the replay ends (a refused file, an answer that
	// cannot be given), the tasks, the tracking and the daemon it made
	// leave the host world with it.
	~Replayer() { release(); }
	bool failed() const { return failed_; }
	bool stopped() const { return info_.stopped; }
	uint64_t index() const { return index_; }

private:
	pid_t host_id(uint32_t task) const { return m_.tasks[task].id + o_.pid_base; }
	// The task as events reach it: null unless it exists.
	task_struct *host_task(uint32_t task) const
	{
		return task == kIdle ? host::init_task() : alive_[task] ? host_[task] : nullptr;
	}
	void set_comm(task_struct *t, const Comm &c)
	{
		char s[Comm::kMax + 1];
		c.c_str(s);
		host::set_comm(t, s);
	}
	void grow();
	void set_time_base(uint64_t first_ts);
	void bring_in(const Refs &r);
	void choose_render_now(uint32_t task);
	void decide_render(uint32_t task);
	void create(uint32_t task);
	void ensure_start_task(uint32_t task);
	void finish_task(uint32_t task);
	void set_clock(uint64_t trace_ts);
	void apply(const Event &e, const Refs &r);
	void slice(const Event &e);
	void marker();
	void init_daemon();
	void begin_sinks();
	void release();
	void query();
	bool window_lost(uint64_t from, uint64_t to);
	std::vector<Row> rows_of(const ThreadLoad *rows, size_t n, bool with_slots);

	const Model &m_;
	const Options &o_;
	Info &info_;
	const std::vector<FrameSink *> &sinks_;
	TaskIds ids_;
	NameTracker names_;
	uint64_t index_ = 0;    // events applied
	bool failed_ = false;   // an event did not match the index
	std::vector<task_struct *> host_;   // the host task; kept for a zombie leader
	std::vector<bool> alive_;           // exists and events reach it
	std::vector<bool> exiting_;         // its exit probe has run
	std::vector<uint32_t> proc_;        // the leader it was created under
	std::unordered_map<pid_t, uint32_t> by_host_id_; // live tasks by host id
	std::unordered_map<pid_t, uint32_t> named_;      // the last task created with a host id
	std::unordered_map<pid_t, int> owed_frees_; // frees of ids whose task was finished early
	std::vector<uint32_t> live_members_; // per leader: tasks of the process not yet finished
	std::vector<bool> born_;            // created in the host (alive or finished since)
	// One-pass rules: tasks are created at their first mention, and the
	// render thread is chosen as the markers come (rule_).
	bool one_pass_ = false;
	trace::LiveFacts rule_;
	bool based_ = false; // the time base is set

	int cpus_ = 0;

	uint64_t clock_ = 0;
	uint64_t base_ = 0;
	uint32_t render_ = kNoTask;
	// The render thread's open atrace slices (bounded: deeper nesting is
	// only counted, so that its ends still pair up).
	static constexpr size_t kMaxSlices = 256;
	std::vector<Mark> slices_;
	uint64_t slices_beyond_ = 0;
	DequeueFn dequeue_ = nullptr;

	task_struct *daemon_ = nullptr;
	std::unique_ptr<HostTransport> transport_;
	std::unique_ptr<Client> client_;
	bool begun_ = false;
	bool released_ = false;
	uint64_t last_marker_clock_ = 0;
	uint64_t next_marker_ = 0; // with a frame period: the next marker's trace time
	size_t loss_from_ = 0;     // the first loss that may touch a later window
};

void Replayer::grow()
{
	size_t n = m_.tasks.size();
	if (n == host_.size())
		return;
	host_.resize(n, nullptr);
	alive_.resize(n, false);
	proc_.resize(n, kNoTask);
	exiting_.resize(n, false);
	live_members_.resize(n, 0);
	born_.resize(n, false);
	names_.grow_from(m_.tasks);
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

// One-pass: a task that is not created by a line exists from its first
// mention on (with its process's leader, when that is new too).
void Replayer::bring_in(const Refs &r)
{
	for (uint32_t t : {r.self, r.a, r.b})
		if (t != kIdle && t != kNoTask && !born_[t] && m_.tasks[t].created_at < 0)
			ensure_start_task(t);
}

// One-pass: the render thread is the first thread of the followed process
// (with the rule's id and name, when it has them) to mark a frame.
void Replayer::choose_render_now(uint32_t task)
{
	if (task == kIdle || task == kNoTask || !alive_[task] || m_.tasks[proc_[task]].id != rule_.tgid)
		return;
	if ((rule_.render_tid && m_.tasks[task].id != rule_.render_tid) ||
	    (!rule_.render_comm.empty() && !(names_[task] == rule_.render_comm)))
		return;
	decide_render(task);
}

void Replayer::decide_render(uint32_t task)
{
	render_ = task;
	info_.render_tid = m_.tasks[task].id;
	info_.tgid = m_.tasks[proc_[task]].id;
	info_.render_name = names_[task];
	info_.markers = o_.frame_period_ns ? 0 : m_.tasks[task].markers;
}

void Replayer::create(uint32_t task)
{
	const TaskModel &tm = m_.tasks[task];
	// An earlier task with this id that the trace never finished (lost
	// lines) is gone by now: a new task has its id.
	if (auto it = by_host_id_.find(host_id(task)); it != by_host_id_.end()) {
		uint32_t old = it->second;
		if (!exiting_[old])
			host::exit_probe(host_[old]);
		finish_task(old);
		owed_frees_[m_.tasks[old].id]++;
	}
	char name[Comm::kMax + 1];
	names_[task].c_str(name);
	uint32_t leader = tm.leader;
	task_struct *t;
	if (leader != task && host_[leader] && live_members_[leader] > 0) {
		t = host::create_thread(host_[leader], host_id(task), name);
	} else {
		if (leader != task)
			info_.warnings.add("task " + std::to_string(tm.id) + ": its process " +
					   std::to_string(m_.tasks[leader].id) +
					   " no longer exists when it is created; it becomes a process of its own");
		leader = task;
		t = host::create_process(host_id(task), name);
	}
	host_[task] = t;
	alive_[task] = true;
	born_[task] = true;
	proc_[task] = leader;
	by_host_id_[host_id(task)] = task;
	named_[host_id(task)] = task;
	live_members_[leader]++;
}

void Replayer::ensure_start_task(uint32_t task)
{
	if (born_[task])
		return;
	uint32_t leader = m_.tasks[task].leader; // leads itself: no deeper chain
	if (leader != task)
		ensure_start_task(leader);
	create(task);
}

// The end of do_exit: the task leaves its process and its id is free again.
// A leader stays with its process, as a zombie that no event reaches, until
// its last thread has gone.
void Replayer::finish_task(uint32_t task)
{
	if (!alive_[task])
		return;
	host::exit_finish(host_[task]);
	alive_[task] = false;
	exiting_[task] = true;
	if (auto it = by_host_id_.find(host_id(task)); it != by_host_id_.end() && it->second == task)
		by_host_id_.erase(it);
	uint32_t leader = proc_[task];
	live_members_[leader]--;
	if (task != leader)
		host_[task] = nullptr;
	if (live_members_[leader] == 0)
		host_[leader] = nullptr;
}

void Replayer::set_clock(uint64_t trace_ts)
{
	uint64_t t = trace_ts + base_;
	if (t > clock_) {
		clock_ = t;
		host::clock_set(t);
	}
}

std::vector<Row> Replayer::rows_of(const ThreadLoad *rows, size_t n, bool with_slots)
{
	std::vector<Row> v;
	for (size_t i = 0; i < n; i++) {
		if (rows[i].pid == 0)
			continue;
		Row r;
		r.slot = with_slots ? static_cast<int>(i) : 0;
		r.pid = rows[i].pid - o_.pid_base;
		// A thread that exited in this frame is still named.
		if (auto it = named_.find(rows[i].pid); it != named_.end())
			r.name = names_[it->second];
		r.util = rows[i].util;
		r.woken_count = rows[i].woken_count;
		v.push_back(r);
	}
	return v;
}

void Replayer::init_daemon()
{
	// With one-pass rules the trace's ids are not known ahead: the daemon
	// takes an id above any a kernel gives.
	pid_t id = (one_pass_ ? trace::kMaxPid : m_.max_id) + 1 + o_.pid_base;
	info_.next_pid_base = id + 1;
	daemon_ = host::create_process(id, "tavrikd");
	auto t = HostTransport::open(daemon_);
	if (!t.ok()) {
		info_.warnings.add("cannot open the control device: " + io::err_name(t.error()));
		return;
	}
	transport_ = t.take();
	client_ = std::make_unique<Client>(*transport_);
}

void Replayer::begin_sinks()
{
	if (begun_)
		return;
	begun_ = true;
	for (FrameSink *s : sinks_)
		s->begin(info_);
}

// A daemon starts tracking at the first marker at which INIT_RENDER_PID
// works (the render thread may be born after the trace starts) and asks
// for the frame's answers at every marker after that one.
void Replayer::marker()
{
	if (!client_)
		return;
	if (!info_.tracked) {
		info_.init_attempts++;
		info_.init_ret = client_->init_render_pid(host_id(render_), false);
		if (info_.init_ret != 0)
			return;
		info_.tracked = true;
		info_.init_ts_ns = clock_;
		info_.render_name = names_[render_];
		// What INIT_RENDER_PID loads: the process's threads that are
		// not exiting, at most the table's 512.
		uint32_t leader = proc_[render_];
		int n = 0;
		for (uint32_t i = 1; i < m_.tasks.size(); i++)
			if (alive_[i] && !exiting_[i] && proc_[i] == leader)
				n++;
		info_.threads = std::min(n, 512);
		last_marker_clock_ = clock_;
		begin_sinks();
		return;
	}
	query();
}

// Whether data was lost within (from, to]; windows come in time order.
bool Replayer::window_lost(uint64_t from, uint64_t to)
{
	return window_has_loss(info_.losses, loss_from_, from, to);
}

void Replayer::query()
{
	Frame f;
	f.n = static_cast<uint32_t>(++info_.frames);
	f.ts_ns = clock_;
	f.window_ns = clock_ - last_marker_clock_;
	f.lost = window_lost(last_marker_clock_, clock_);
	last_marker_clock_ = clock_;
	pid_t rpid = host_id(render_);
	auto rt = client_->get_render_rt(rpid);
	f.rt_ret = rt.error();
	if (rt.ok() && !rt->paused) {
		f.related_thread_nr = rt->related_thread_nr;
		f.rt = rows_of(rt->slots.data(), rt->slots.size(), true);
	}
	auto fi = client_->get_frame_info();
	f.fi_ret = fi.error();
	if (fi.ok()) {
		f.dqb_dur = fi->dqb_dur;
		std::copy(fi->cpu_util.begin(), fi->cpu_util.end(), f.cpu_util.begin());
	}
	auto ht = client_->get_render_ht(rpid);
	f.ht_ret = ht.error();
	if (ht.ok())
		f.ht = rows_of(ht->data(), ht->size(), false);
	for (FrameSink *s : sinks_)
		s->frame(info_, f);
	if (o_.max_frames && info_.frames >= o_.max_frames)
		info_.stopped = true;
}

// The render thread's atrace slices feed the buffer-queue timing:
// dequeueBuffer's begin and end, queueBuffer's begin and end.
void Replayer::slice(const Event &e)
{
	if (!dequeue_)
		return;
	int32_t pid = host_id(render_);
	uint64_t ts = e.ts_ns + base_;
	if (e.type == EventType::SliceBegin) {
		if (slices_.size() >= kMaxSlices) {
			slices_beyond_++;
			return;
		}
		slices_.push_back(e.mark);
		if (e.mark == Mark::Dequeue)
			dequeue_(pid, ts, DQB_START);
		else if (e.mark == Mark::Queue)
			dequeue_(pid, ts, QB_START);
		return;
	}
	if (slices_beyond_) {
		slices_beyond_--;
		return;
	}
	if (slices_.empty())
		return;
	Mark m = slices_.back();
	slices_.pop_back();
	if (m == Mark::Dequeue)
		dequeue_(pid, ts, DQB_END);
	else if (m == Mark::Queue)
		dequeue_(pid, ts, QB_END);
}

void Replayer::apply(const Event &e, const Refs &r)
{
	set_clock(e.ts_ns);
	names_.apply(e, r, [this](uint32_t task) {
		if (task_struct *t = host_task(task); t && !names_[task].empty())
			set_comm(t, names_[task]);
	});
	task_struct *self = host_task(r.self);
	const int cpu = e.cpu;
	if (cpu < 0 || cpu >= cpus_) { // readers refuse CPUs the machine lacks
		info_.skipped++;
		return;
	}
	switch (e.type) {
	case EventType::Switch:
		host::walt_switch(cpu, host_task(r.b));
		break;
	case EventType::Waking:
		if (self && host_task(r.a) && r.a != kIdle)
			host::wake_up(self, host_task(r.a), cpu);
		else
			info_.skipped++;
		break;
	case EventType::WakeupNew:
		if (self && host_task(r.a) && r.a != kIdle)
			host::wake_up_new_task(self, host_task(r.a));
		else
			info_.skipped++;
		break;
	case EventType::NewTask:
		if (r.a != kIdle)
			create(r.a);
		break;
	case EventType::ProcessFork:
		if (r.b != kIdle && m_.tasks[r.b].created_at == static_cast<int64_t>(index_))
			create(r.b);
		break;
	case EventType::ProcessExit:
		// The exit probe: at a kprobe event on do_exit's entry where the
		// trace has one, else at sched_process_exit; the later of the two
		// finds it done.
		if (r.a == kIdle || !host_task(r.a)) {
			info_.skipped++;
		} else if (!exiting_[r.a]) {
			host::exit_probe(host_[r.a]);
			exiting_[r.a] = true;
			// From its exit line on the task is exiting (INIT skips it).
			host::set_flags(host_[r.a], plat_task_flags(host_[r.a]) | PLAT_PF_EXITING);
		}
		break;
	case EventType::ProcessFree:
		if (r.a == kIdle)
			break;
		if (auto it = owed_frees_.find(e.a); it != owed_frees_.end() && it->second > 0) {
			it->second--;
			break;
		}
		if (host_task(r.a)) {
			if (!exiting_[r.a]) // its exit line was lost
				host::exit_probe(host_[r.a]);
			finish_task(r.a);
		} else {
			info_.skipped++;
		}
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
		slice(e);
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
		grow();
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
	apply(e, r);
	if (!o_.frame_period_ns && e.mark == Mark::Frame && (e.type == EventType::Named || e.type == EventType::SliceBegin)) {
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
	host::set_nr_cpu_ids(static_cast<unsigned int>(cpus_));
	host::walt_reset_switches();

	clock_ = host::clock_now();
	if (first_ts != kUnknownTs)
		set_time_base(first_ts);
	dequeue_ = reinterpret_cast<DequeueFn>(host::lookup_symbol("update_game_dequeue_time"));

	if (one_pass_) {
		// The tasks known at the start, in their order; the rest come
		// in as they are first mentioned.  With a frame period the
		// render thread is one of them.
		for (uint32_t i = 1; i < m_.tasks.size(); i++)
			if (m_.tasks[i].listed)
				ensure_start_task(i);
		for (uint32_t i = 1; rule_.frame_period_ns && render_ == kNoTask && i < m_.tasks.size(); i++)
			if (m_.tasks[i].listed && m_.tasks[i].id == rule_.render_tid)
				decide_render(i);
		if (rule_.frame_period_ns && render_ == kNoTask) {
			err = "the render thread " + std::to_string(rule_.render_tid) + " is not among the tasks known at the start";
			return false;
		}
		init_daemon();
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
		ensure_start_task(i);
	init_daemon();
	return true;
}

void Replayer::finish()
{
	if (o_.frame_period_ns && !failed_ && !info_.stopped && index_ > 0 && next_marker_ == info_.last_ns - base_) {
		set_clock(next_marker_);
		marker();
	}
	// In one pass, with no render thread, there is no answer to report:
	// the caller says why.
	if (!one_pass_ || render_ != kNoTask) {
		begin_sinks(); // when tracking never started
		for (FrameSink *s : sinks_)
			s->end(info_);
	}
	release();
}

void Replayer::release()
{
	if (!o_.cleanup || released_)
		return;
	released_ = true;
	if (client_ && render_ != kNoTask)
		(void)client_->destroy_render_rt(host_id(render_));
	client_.reset();
	transport_.reset();
	for (uint32_t i = 1; i < m_.tasks.size() && i < host_.size(); i++) {
		if (host_task(i) && !exiting_[i])
			host::exit_probe(host_[i]);
		finish_task(i);
	}
	if (daemon_)
		host::exit_task(daemon_);
	host::rcu_barrier();
}

// What a run's time order tells of it once all its events are through:
// the counts, and every event lost (`lost_in`, those the input itself
// reported, and those a trace's header says its buffers held no room for).  A two-pass
// replay and a live run fill these alike, so that the replay of a live
// run's recording reports what the live run did.
void take_time_order(Info &info, const trace::TimeOrder &order, uint64_t lost_in)
{
	info.events = order.emitted();
	info.reordered = order.reordered();
	info.outliers = order.outliers();
	info.too_old = order.too_old();
	info.dropped_first = order.dropped_first();
	info.lost_events = lost_in;
	if (info.read.header_counts && info.read.header_written > info.read.header_in_buffer)
		info.lost_events += info.read.header_written - info.read.header_in_buffer;
}

RenderPick pick_of(const Options &o)
{
	RenderPick p;
	p.tid = o.render_tid;
	p.by_comm = !o.render_comm.empty();
	p.comm = Comm(o.render_comm);
	p.every_event = o.frame_period_ns != 0;
	return p;
}

} // namespace

bool run(io::Input &in, const Options &o, const std::vector<FrameSink *> &sinks, Info &info, std::string &err)
{
	info = Info{};
	info.input = in.name();
	if (o.render_comm.size() > Comm::kMax) {
		err = "--render-comm: \"" + o.render_comm + "\" is longer than a thread name can be (15 bytes)";
		return false;
	}
	if (o.frame_period_ns && o.frame_period_ns < kMinFramePeriodNs) {
		err = "--frame-period: below the shortest period (100 us)";
		return false;
	}
	if (o.pid_base < 0 || o.pid_base > 0x7fffffff - trace::kMaxPid - 2) {
		err = "pid base out of range";
		return false;
	}
	const trace::Markers markers(o.frame_event);

	// Pass 1: the task model and the render thread.  A live run's
	// recording is indexed with the run's own (one-pass) rules, unless
	// the command line chose the render thread or the markers.
	Model m(pick_of(o));
	Indexer indexer(m, !o.render_tid && o.render_comm.empty() && o.frame_event.empty() && !o.frame_period_ns);
	trace::TimeOrder *order = nullptr;
	std::unique_ptr<trace::TimeOrder> keep;
	bool read_ok = read_pass(in, indexer, markers, 1, o, 0, info.read, order, keep, [&] { return !m.ok(); });
	info.gzip = in.gzip();
	info.complete = in.complete();
	info.input_problem = in.problem();
	if (!info.read.damaged.empty()) { // a binary trace that ends early or breaks
		info.input_problem += (info.input_problem.empty() ? "" : "; ") + info.read.damaged;
		info.complete = false;
	}
	if (!read_ok) {
		err = info.read.refused;
		return false;
	}
	if (!m.ok()) {
		err = m.error();
		return false;
	}
	m.finish();
	if (!m.ok()) {
		err = m.error();
		return false;
	}
	const uint64_t text_size = in.text_bytes();
	if (!order->any()) {
		err = "no event in the trace parsed";
		if (info.read.cr_only)
			err += " (its line ends are CR alone)";
		if (info.read.malformed)
			err += " (" + std::to_string(info.read.malformed) + " malformed " + info.read.unit + "s)";
		if (!info.complete)
			err += "; " + info.input_problem;
		return false;
	}
	if (info.read.header_cpus > trace::kMaxCpus) {
		err = "the trace is of a machine with more CPUs than the replay models (" + std::to_string(trace::kMaxCpus) + ")";
		return false;
	}
	// The header's #P, else the highest CPU seen plus one (a line before a
	// header can name a higher CPU: the reader checks lines against #P only
	// once it has seen it).
	info.cpus = std::clamp(std::max(info.read.header_cpus, info.read.max_cpu + 1), 1, trace::kMaxCpus);
	// With one-pass rules the replay's pass chooses the render thread as
	// the live run did; its frame period is the run's.
	Options one_pass_options = o;
	one_pass_options.frame_period_ns = indexer.facts.frame_period_ns;
	const Options &ro = m.one_pass() ? one_pass_options : o;
	uint32_t render = kNoTask;
	if (!m.one_pass()) {
		render = m.choose_render(err);
		if (render == kNoTask)
			return false;
		info.render_tid = m.tasks[render].id;
		info.tgid = m.tasks[m.tasks[render].leader].id;
		info.render_name = m.tasks[render].first_name;
		if (auto it = m.process_names.find(info.tgid); it != m.process_names.end())
			info.process_name = it->second;
		info.markers = o.frame_period_ns ? 0 : m.tasks[render].markers;
	}
	info.frame_period_ns = ro.frame_period_ns;
	info.warnings = m.warnings;
	take_time_order(info, *order, info.read.lost_events);
	const uint64_t first_ts = order->first_ns(), last_ts = order->last_ns();
	std::vector<trace::Loss> losses = order->losses();

	// Pass 2: the replay.
	if (!in.rewind(err))
		return false;
	Replayer r(m, ro, info, sinks);
	r.set_rule(indexer.facts);
	if (!r.start(render, first_ts, err))
		return false;
	info.first_ns = first_ts + info.time_base_ns;
	info.last_ns = last_ts + info.time_base_ns;
	for (trace::Loss &l : losses) {
		l.from_ns += info.time_base_ns;
		l.to_ns += info.time_base_ns;
	}
	info.losses = std::move(losses);
	trace::ReadStats again;
	bool again_ok =
		read_pass(in, r, markers, 2, o, text_size, again, order, keep, [&] { return r.failed() || r.stopped(); });
	if (!again_ok || r.failed() || (!r.stopped() && r.index() != m.events)) {
		err = in.name() + ": the file changed while it was read";
		return false;
	}
	r.finish();
	if (!r.render_known()) {
		err = no_render_thread(indexer.facts);
		return false;
	}
	return true;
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

namespace tavrik::replay {

// Time order's output, indexed and replayed event by event.
struct OnePass::Impl : trace::Consumer {
	Options o;
	trace::LiveFacts facts;
	std::vector<FrameSink *> sinks;
	Info info;
	Model m{RenderPick{}};
	trace::TimeOrder order{*this};
	std::unique_ptr<Replayer> r;
	uint64_t in = 0, lost_in = 0;
	std::string err;

	void event(const Event &e) override
	{
		if (!m.ok() || r->failed() || r->stopped())
			return;
		m.add(e);
		if (!m.ok()) {
			err = m.error();
			return;
		}
		sync_losses();
		r->event(e);
	}
	void dump_thread(pid_t, pid_t, const Comm &) override {}
	void dump_process(pid_t, std::string_view) override {}
	// The losses known so far, on the host clock, for the frames'
	// marks while the run goes on (DeferredSinks marks them again from
	// all of them).
	void sync_losses()
	{
		const auto &l = order.losses();
		if (!r->based() || l.size() == info.losses.size())
			return;
		for (size_t i = info.losses.size(); i < l.size(); i++) {
			trace::Loss x = l[i];
			x.from_ns += info.time_base_ns;
			x.to_ns += info.time_base_ns;
			info.losses.push_back(x);
		}
	}
};

OnePass::OnePass(const Options &o, const trace::LiveFacts &facts, const std::vector<FrameSink *> &sinks)
    : impl_(std::make_unique<Impl>())
{
	impl_->o = o;
	impl_->o.frame_period_ns = facts.frame_period_ns;
	impl_->facts = facts;
	impl_->sinks = sinks;
	impl_->m.set_one_pass();
}

OnePass::~OnePass() = default;

void OnePass::live_task(pid_t tid, pid_t tgid, const Comm &name)
{
	if (!impl_->r)
		impl_->m.list_task(tid, tgid, name);
}

bool OnePass::start(int cpus, std::string &err)
{
	Impl &p = *impl_;
	if (!p.m.ok()) {
		err = p.m.error();
		return false;
	}
	p.info.cpus = std::clamp(cpus, 1, trace::kMaxCpus);
	p.info.read.header_cpus = p.info.cpus;
	p.info.read.live_recording = true;
	p.r = std::make_unique<Replayer>(p.m, p.o, p.info, p.sinks);
	p.r->set_rule(p.facts);
	return p.r->start(kNoTask, Replayer::kUnknownTs, err);
}

void OnePass::event(const Event &e)
{
	Impl &p = *impl_;
	if (!p.r)
		return; // not started
	p.in++;
	p.lost_in += e.lost;
	p.order.event(e);
}

bool OnePass::failed() const { return !impl_->err.empty(); }
const std::string &OnePass::error() const { return impl_->err; }
Info &OnePass::info() { return impl_->info; }
uint64_t OnePass::events_in() const { return impl_->in; }

bool OnePass::finish(std::string &err)
{
	Impl &p = *impl_;
	p.order.finish();
	Info &info = p.info;
	// What the replay of the recording knows after its first pass.
	take_time_order(info, p.order, p.lost_in);
	info.first_ns = p.order.first_ns() + info.time_base_ns;
	info.last_ns = p.order.last_ns() + info.time_base_ns;
	info.losses.clear();
	p.sync_losses();
	if (p.r->render_known() && !p.o.frame_period_ns)
		info.markers = p.m.tasks[p.r->render()].markers;
	trace::Notes warnings = p.m.warnings;
	for (const std::string &w : info.warnings.kept())
		warnings.add(w);
	info.warnings = warnings;
	if (!p.order.any()) {
		err = "no event came in";
		return false;
	}
	p.r->finish();
	if (!p.r->render_known()) {
		err = no_render_thread(p.facts);
		return false;
	}
	return true;
}

} // namespace tavrik::replay
