// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/replay.h"

#include <algorithm>
#include <memory>
#include <string>

#include "host/host.h"
#include "platform/platform.h"
#include "tavrik/client.h"
#include "tavrik/host_transport.h"
#include "tools/tavrik/model.h"

namespace tavrik::replay {

namespace {

using trace::Event;
using trace::EventType;
using trace::kNoName;

using DequeueFn = void (*)(int32_t pid, uint64_t ts, int32_t state);

// Which events are frame markers of a task.
class MarkerMatch {
public:
	// With no frame_event given, named events are matched against "swap" and slices against
	// "eglSwapBuffers"; a given one serves for both. Every name in the table is compared once
	// here, so the test per event is a lookup by name index.
	MarkerMatch(const trace::Names &names, const std::string &frame_event)
	{
		std::string_view ev = frame_event.empty() ? std::string_view("swap") : std::string_view(frame_event);
		std::string_view slice = frame_event.empty() ? std::string_view("eglSwapBuffers") : std::string_view(frame_event);
		named_.resize(names.size());
		slice_.resize(names.size());
		for (uint32_t i = 0; i < names.size(); i++) {
			named_[i] = names[i] == ev;
			// Slices match by prefix, so "eglSwapBuffersWithDamageKHR" counts as well, while a
			// named event has to match in full.
			slice_[i] = names[i].starts_with(slice);
		}
	}
	bool operator()(const Event &e) const
	{
		// kNoName is not an index into the two tables, so it is turned away before they are read.
		if (e.name_a == kNoName)
			return false;
		return (e.type == EventType::Named && named_[e.name_a]) || (e.type == EventType::SliceBegin && slice_[e.name_a]);
	}

private:
	std::vector<bool> named_, slice_;
};

// When no thread could be chosen, task is kNoTask and the caller's err holds the message.
struct RenderChoice {
	uint32_t task = kNoTask;
	uint64_t markers = 0;
};

// The render thread: --render-tid, or the thread bearing --render-comm with
// the most markers while it bears it, or else the thread with the most
// markers; a tie goes to the earliest first marker.  With a frame period,
// "markers" are the lines the thread heads.
RenderChoice choose_render(const Model &m, const Options &o, const MarkerMatch &match, std::string &err)
{
	const trace::Trace &t = m.trace;
	uint32_t want_name = kNoName;
	if (!o.render_comm.empty()) {
		for (uint32_t i = 0; i < t.names.size(); i++)
			if (t.names[i] == o.render_comm)
				want_name = i;
		if (want_name == kNoName) {
			err = "no thread is named \"" + o.render_comm + "\"";
			return {};
		}
	}
	// all counts a thread's markers under any name; count takes just those that also pass the
	// --render-tid and --render-comm tests. The choice rests on count and first, while the report
	// gets the figure from all.
	std::vector<uint64_t> count(m.tasks.size(), 0), all(m.tasks.size(), 0);
	std::vector<uint32_t> first(m.tasks.size(), UINT32_MAX);
	NameTracker names(m);
	auto nothing = [](uint32_t) {};
	for (uint32_t i = 0; i < t.events.size(); i++) {
		const Event &e = t.events[i];
		const Refs &r = m.refs[i];
		// Applied before the tests below, so a line that renames its own task is already judged by
		// the new name.
		if (want_name != kNoName) // names matter only for --render-comm
			names.apply(e, r, nothing);
		if (r.self == kIdle)
			continue;
		bool is_marker = o.frame_period_ns ? true : match(e);
		if (!is_marker)
			continue;
		all[r.self]++;
		if (o.render_tid && m.tasks[r.self].id != o.render_tid)
			continue;
		if (want_name != kNoName && names[r.self] != want_name)
			continue;
		count[r.self]++;
		if (first[r.self] == UINT32_MAX)
			first[r.self] = i;
	}
	RenderChoice best;
	for (uint32_t i = 1; i < m.tasks.size(); i++) {
		if (!count[i])
			continue;
		// With counts 40, 60 and 60 and first markers at events 5, 90 and 70, the third task wins:
		// 60 beats 40, then 70 comes before 90. The same rule picks among several tasks that bore
		// a reused --render-tid.
		if (best.task == kNoTask || count[i] > count[best.task] ||
		    (count[i] == count[best.task] && first[i] < first[best.task]))
			best.task = i;
	}
	if (best.task == kNoTask && o.render_tid) {
		// A render thread named by id needs no marker of its own (a
		// frame period, or a trace without markers: INIT never comes).
		for (uint32_t i = 1; i < m.tasks.size(); i++)
			if (m.tasks[i].id == o.render_tid && best.task == kNoTask)
				best.task = i;
	}
	if (best.task == kNoTask) {
		err = o.render_tid ? "no task " + std::to_string(o.render_tid) + " in the trace"
				   : o.frame_period_ns ? "a frame period needs --render-tid or --render-comm"
						       : "no frame markers in the trace (see --frame-event, --frame-period)";
		if (o.frame_period_ns && o.render_tid == 0 && o.render_comm.empty())
			return {};
		if (best.task == kNoTask)
			return {};
	}
	if (o.frame_period_ns && o.render_tid == 0 && o.render_comm.empty()) {
		err = "a frame period needs --render-tid or --render-comm";
		return {};
	}
	best.markers = o.frame_period_ns ? 0 : all[best.task];
	return best;
}

// Holds the state of one replay, indexed by the model's task numbers rather than by ids, since ids
// are reused. run() creates the starting tasks and the daemon, then feeds each event to apply()
// and calls marker() at the frame markers.
class Replayer {
public:
	Replayer(const Model &m, const Options &o, Report &out) : m_(m), o_(o), out_(out), names_(m)
	{
		size_t n = m.tasks.size();
		host_.assign(n, nullptr);
		alive_.assign(n, false);
		proc_.assign(n, kNoTask);
		exiting_.assign(n, false);
		sum_.assign(n, 0);
		dirty_.assign(n, false);
		live_members_.assign(n, 0);
	}
	bool run(uint32_t render, const MarkerMatch &match, std::string &err);

private:
	pid_t host_id(uint32_t task) const { return m_.tasks[task].id + o_.pid_base; }
	// The task as events reach it: null unless it exists.
	task_struct *host_task(uint32_t task) const
	{
		// A finished task gives null even while host_ still keeps it as a zombie leader, so lines
		// that name it are passed over instead of reaching the host.
		return task == kIdle ? host::init_task() : alive_[task] ? host_[task] : nullptr;
	}
	std::string name_text(uint32_t task) const { return std::string(m_.trace.names[names_[task]]); }
	void create(uint32_t task);
	void ensure_start_task(uint32_t task);
	void finish(uint32_t task);
	void set_clock(uint64_t trace_ts);
	void settle(int cpu);
	void settle_all();
	void apply(uint32_t i);
	void marker();
	void init_daemon();
	void query();
	std::vector<Row> rows_of(const ThreadLoad *rows, size_t n, bool with_slots);

	const Model &m_;
	const Options &o_;
	Report &out_;
	NameTracker names_;
	std::vector<task_struct *> host_;   // the host task; kept for a zombie leader
	std::vector<bool> alive_;           // exists and events reach it
	std::vector<bool> exiting_;         // its exit probe has run
	std::vector<uint32_t> proc_;        // the leader it was created under
	std::unordered_map<pid_t, uint32_t> by_host_id_;
	std::unordered_map<pid_t, int> owed_frees_; // frees of ids whose task was finished early
	std::vector<uint32_t> live_members_; // per leader: tasks of the process not yet finished

	// sched-walt model
	int cpus_ = 0;
	std::vector<uint32_t> cpu_cur_;
	std::vector<uint64_t> cpu_since_;
	std::vector<bool> cpu_started_;
	std::vector<uint64_t> cpu_sum_;
	std::vector<bool> cpu_dirty_;
	// Running totals per task, not amounts since the last settling; the host is handed the whole
	// total each time.
	std::vector<uint64_t> sum_;
	std::vector<bool> dirty_;
	std::vector<uint32_t> dirty_list_;

	uint64_t clock_ = 0;
	uint64_t base_ = 0;
	uint32_t render_ = kNoTask;
	std::vector<uint32_t> slices_; // the render thread's open atrace slices
	DequeueFn dequeue_ = nullptr;

	task_struct *daemon_ = nullptr;
	std::unique_ptr<HostTransport> transport_;
	std::unique_ptr<Client> client_;
	bool inited_ = false;
	uint64_t last_marker_clock_ = 0;
	uint32_t dequeue_name_ = kNoName, queue_name_ = kNoName;
};

void Replayer::create(uint32_t task)
{
	const TaskModel &tm = m_.tasks[task];
	// For a task born in the trace, apply() has already put the creating line's name into names_,
	// so the host task starts with it.
	std::string name = name_text(task);
	// An earlier task with this id that the trace never finished (lost
	// lines) is gone by now: a new task has its id.
	if (auto it = by_host_id_.find(host_id(task)); it != by_host_id_.end()) {
		uint32_t old = it->second;
		// An exit line may already have run the probe for the old task; the flag keeps it from
		// running twice.
		if (!exiting_[old]) {
			settle_all();
			host::exit_probe(host_[old]);
		}
		finish(old);
		// The old task's free line may still come late. Say id 70 is reused while its first task
		// is alive: the count for 70 becomes 1, and the next free line for 70 is used up by it
		// instead of finishing the new task.
		owed_frees_[m_.tasks[old].id]++;
	}
	uint32_t leader = tm.leader;
	task_struct *t;
	// The test is on the process's living members, not on the leader being alive: a thread can
	// still join under a zombie leader as long as some other thread remains.
	if (leader != task && host_[leader] && live_members_[leader] > 0) {
		t = host::create_thread(host_[leader], host_id(task), name.c_str());
	} else {
		if (leader != task)
			out_.warnings.push_back("task " + std::to_string(tm.id) + " (line " +
						std::to_string(tm.created_at < 0 ? 0 : m_.trace.events[tm.created_at].line) +
						"): its process no longer exists; it becomes a process of its own");
		// From here on proc_ can differ from the model's leader, so membership is counted and
		// looked up through proc_.
		leader = task;
		t = host::create_process(host_id(task), name.c_str());
	}
	host_[task] = t;
	alive_[task] = true;
	proc_[task] = leader;
	by_host_id_[host_id(task)] = task;
	live_members_[leader]++;
}

// Creates the leader first, because a thread needs its leader's host task. A leader made this way
// is met again later in run()'s loop, where the first test makes the call do nothing.
void Replayer::ensure_start_task(uint32_t task)
{
	if (alive_[task])
		return;
	uint32_t leader = m_.tasks[task].leader;
	if (leader != task)
		ensure_start_task(leader);
	create(task);
}

// The end of do_exit: the task leaves its process and its id is free again.
// A leader stays with its process, as a zombie that no event reaches, until
// its last thread has gone.
void Replayer::finish(uint32_t task)
{
	if (!alive_[task])
		return;
	host::exit_finish(host_[task]);
	alive_[task] = false;
	exiting_[task] = true;
	// The entry is removed only while it still points to this task, so a newer holder of the id
	// would keep its own.
	if (auto it = by_host_id_.find(host_id(task)); it != by_host_id_.end() && it->second == task)
		by_host_id_.erase(it);
	uint32_t leader = proc_[task];
	live_members_[leader]--;
	// Take leader 10 with thread 11. If 10 finishes first, one member is left and host_ keeps 10
	// for later threads; when 11 finishes the count reaches 0 and the leader's pointer is dropped
	// too.
	if (task != leader)
		host_[task] = nullptr;
	if (live_members_[leader] == 0)
		host_[leader] = nullptr;
}

void Replayer::set_clock(uint64_t trace_ts)
{
	// A line older than the clock leaves it where it is, so time differences taken from clock_
	// cannot go below zero.
	uint64_t t = trace_ts + base_;
	if (t > clock_) {
		clock_ = t;
		host::clock_set(t);
	}
}

// Credits the time since the CPU's last settling to the CPU and to its current task. If task 5 is
// switched in at 100 and settled at 130, both sums grow by 30. Before a CPU's first switch line
// nobody knows what ran there, so nothing is credited; idle time counts for neither sum.
void Replayer::settle(int cpu)
{
	if (!cpu_started_[cpu])
		return;
	uint64_t dt = clock_ - cpu_since_[cpu];
	cpu_since_[cpu] = clock_;
	uint32_t cur = cpu_cur_[cpu];
	if (dt == 0 || cur == kIdle)
		return;
	cpu_sum_[cpu] += dt;
	cpu_dirty_[cpu] = true;
	sum_[cur] += dt;
	if (!dirty_[cur]) {
		dirty_[cur] = true;
		dirty_list_.push_back(cur);
	}
}

// Brings each CPU up to the present clock, then sends the host just the sums that changed since
// the last call.
void Replayer::settle_all()
{
	for (int c = 0; c < cpus_; c++)
		settle(c);
	for (uint32_t task : dirty_list_) {
		dirty_[task] = false;
		// A task can be finished while it is still some CPU's current one. Its sum goes on growing
		// until the next switch, but there is no host task left to receive it.
		if (task_struct *ht = host_task(task))
			host::walt_set_task_sum(ht, sum_[task]);
	}
	dirty_list_.clear();
	for (int c = 0; c < cpus_; c++) {
		if (cpu_dirty_[c]) {
			cpu_dirty_[c] = false;
			host::walt_set_cpu_sum(c, cpu_sum_[c]);
		}
	}
}

std::vector<Row> Replayer::rows_of(const ThreadLoad *rows, size_t n, bool with_slots)
{
	std::vector<Row> v;
	for (size_t i = 0; i < n; i++) {
		// A zero pid marks an empty entry. It is skipped, but i still advances, so the slot
		// numbers keep their place in the table.
		if (rows[i].pid == 0)
			continue;
		Row r;
		r.slot = with_slots ? static_cast<int>(i) : 0;
		r.pid = rows[i].pid - o_.pid_base;
		// Finished tasks have left by_host_id_, so a row for one keeps kNoName unless a new task
		// has taken the id.
		if (auto it = by_host_id_.find(rows[i].pid); it != by_host_id_.end())
			r.name = names_[it->second];
		r.util = rows[i].util;
		r.woken_count = rows[i].woken_count;
		v.push_back(r);
	}
	return v;
}

void Replayer::init_daemon()
{
	// One above the highest id of the trace, so the daemon cannot collide with a task. With max_id
	// 4000 and pid_base 0 it gets 4001 and the next base is 4002, which puts that replay's ids
	// from 4003 up.
	pid_t id = m_.max_id + 1 + o_.pid_base;
	out_.next_pid_base = id + 1;
	daemon_ = host::create_process(id, "tavrikd");
	auto t = HostTransport::open(daemon_);
	if (!t.ok()) {
		out_.warnings.push_back("cannot open the control device: " + errno_name(t.error()));
		// Without client_ marker() returns at once: the events are still replayed, but no frames
		// are made.
		return;
	}
	transport_ = t.take();
	client_ = std::make_unique<Client>(*transport_);
}

void Replayer::marker()
{
	if (!client_)
		return;
	if (!inited_) {
		// Set before the call and whatever its result: INIT is tried once, and later markers go on
		// to query(), where each frame records the return codes.
		inited_ = true;
		out_.initialised = true;
		out_.render_name = names_[render_];
		out_.init_ret = client_->init_render_pid(host_id(render_), false);
		if (out_.init_ret == 0) {
			// What INIT_RENDER_PID loads: the process's threads that are
			// not exiting, at most the table's 512.
			uint32_t leader = proc_[render_];
			int n = 0;
			for (uint32_t i = 1; i < m_.tasks.size(); i++)
				if (alive_[i] && !exiting_[i] && proc_[i] == leader)
					n++;
			out_.threads = std::min(n, 512);
		}
		last_marker_clock_ = clock_;
		return;
	}
	query();
}

void Replayer::query()
{
	// The sums have to reach the host before the first request, or the module would answer from
	// the state of an earlier settling.
	settle_all();
	Frame f;
	f.n = static_cast<uint32_t>(out_.frames.size() + 1);
	f.ts_ns = clock_;
	f.window_ns = clock_ - last_marker_clock_;
	last_marker_clock_ = clock_;
	pid_t rpid = host_id(render_);
	auto rt = client_->get_render_rt(rpid);
	f.rt_ret = rt.error();
	// A paused answer leaves the rows empty although rt_ret shows success.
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
	out_.frames.push_back(std::move(f));
}

void Replayer::apply(uint32_t i)
{
	const Event &e = m_.trace.events[i];
	const Refs &r = m_.refs[i];
	set_clock(e.ts_ns);
	// A task this line creates has no host task yet, so the callback skips it and create() picks
	// the name up from names_ further down.
	names_.apply(e, r, [this](uint32_t task) {
		if (host_task(task) && names_[task] != kNoName)
			host::set_comm(host_task(task), std::string(m_.trace.names[names_[task]]).c_str());
	});
	task_struct *self = host_task(r.self);
	// A CPU number past the range kept here is treated as CPU 0, so the per-CPU tables are not
	// read beyond their end.
	int cpu = e.cpu < cpus_ ? e.cpu : 0;
	switch (e.type) {
	case EventType::Switch:
		// Must come before cpu_cur_ changes, or the elapsed time would be credited to the incoming
		// task instead of the one that ran.
		settle(cpu);
		cpu_cur_[cpu] = r.b;
		if (!cpu_started_[cpu]) {
			cpu_started_[cpu] = true;
			cpu_since_[cpu] = clock_;
		}
		break;
	case EventType::Waking:
		// The idle task has a host task as well, so it needs its own test to be ruled out as the
		// one woken.
		if (self && host_task(r.a) && r.a != kIdle)
			host::wake_up(self, host_task(r.a), cpu);
		else
			out_.skipped++;
		break;
	case EventType::WakeupNew:
		if (self && host_task(r.a) && r.a != kIdle)
			host::wake_up_new_task(self, host_task(r.a));
		else
			out_.skipped++;
		break;
	case EventType::NewTask:
		if (r.a != kIdle)
			create(r.a);
		break;
	case EventType::ProcessFork:
		// A child announced by a task_newtask line was created there, and its created_at is that
		// earlier event; testing for this index keeps the fork line from creating it again.
		if (r.b != kIdle && m_.tasks[r.b].created_at == static_cast<int64_t>(i))
			create(r.b);
		break;
	case EventType::ProcessExit:
		if (r.a != kIdle && host_task(r.a) && !exiting_[r.a]) {
			// Settling first brings the host's sums up to this line's time before the probe runs.
			settle_all();
			host::exit_probe(host_[r.a]);
			exiting_[r.a] = true;
			// From its exit line on the task is exiting (INIT skips it).
			host::set_flags(host_[r.a], plat_task_flags(host_[r.a]) | PLAT_PF_EXITING);
		} else {
			out_.skipped++;
		}
		break;
	case EventType::ProcessFree:
		if (r.a == kIdle)
			break;
		// Looked up by the trace's id, without pid_base, which is also how create() files the
		// debt.
		if (auto it = owed_frees_.find(e.a); it != owed_frees_.end() && it->second > 0) {
			it->second--;
			break;
		}
		if (host_task(r.a)) {
			if (!exiting_[r.a]) { // its exit line was lost
				settle_all();
				host::exit_probe(host_[r.a]);
			}
			finish(r.a);
		} else {
			out_.skipped++;
		}
		break;
	case EventType::Yield:
		if (self && r.self != kIdle)
			host::yield(self, cpu);
		break;
	case EventType::SliceBegin:
	case EventType::SliceEnd:
		// Slices matter only on the render thread, and only when the module offers the symbol that
		// run() looks up.
		if (r.self == render_ && dequeue_) {
			int32_t pid = host_id(render_);
			if (e.type == EventType::SliceBegin) {
				slices_.push_back(e.name_a);
				if (e.name_a == dequeue_name_)
					dequeue_(pid, e.ts_ns + base_, DQB_START);
				else if (e.name_a == queue_name_)
					dequeue_(pid, e.ts_ns + base_, QB_START);
			} else if (!slices_.empty()) {
				// The name is taken from the stack of open slices: with dequeueBuffer opened
				// inside another slice, the first end closes dequeueBuffer and the second the
				// outer one. An end with nothing open is ignored.
				uint32_t n = slices_.back();
				slices_.pop_back();
				if (n == dequeue_name_)
					dequeue_(pid, e.ts_ns + base_, DQB_END);
				else if (n == queue_name_)
					dequeue_(pid, e.ts_ns + base_, QB_END);
			}
		}
		break;
	default:
		break;
	}
	out_.events++;
}

bool Replayer::run(uint32_t render, const MarkerMatch &match, std::string &err)
{
	const trace::Trace &t = m_.trace;
	render_ = render;
	if (!host::module_loaded()) {
		int r = host::load_module();
		if (r < 0) {
			err = "the module did not load: " + errno_name(r);
			return false;
		}
	}
	// At least one CPU is kept, since apply() falls back on CPU 0.
	cpus_ = std::clamp(t.nr_cpu_ids(), 1, PLAT_NR_CPUS);
	host::set_nr_cpu_ids(static_cast<unsigned int>(cpus_));
	out_.cpus = cpus_;
	cpu_cur_.assign(cpus_, kIdle);
	cpu_since_.assign(cpus_, 0);
	cpu_started_.assign(cpus_, false);
	cpu_sum_.assign(cpus_, 0);
	cpu_dirty_.assign(cpus_, false);
	for (int c = 0; c < cpus_; c++)
		host::walt_set_cpu_sum(c, 0);

	// The host clock never goes back: a trace that starts before it is
	// shifted to start at it.
	uint64_t first = t.events.front().ts_ns;
	clock_ = host::clock_now();
	// If the host clock is at 5000 and the trace starts at 1000, base_ is 4000 and the first event
	// lands at 5000. A trace that starts later is not shifted.
	base_ = first < clock_ ? clock_ - first : 0;
	out_.time_base_ns = base_;

	for (uint32_t i = 0; i < t.names.size(); i++) {
		if (t.names[i] == "dequeueBuffer")
			dequeue_name_ = i;
		else if (t.names[i] == "queueBuffer")
			queue_name_ = i;
	}
	dequeue_ = reinterpret_cast<DequeueFn>(host::lookup_symbol("update_game_dequeue_time"));

	// Tasks that exist from the start, in order of first appearance (a
	// process's leader before its threads).
	std::vector<uint32_t> start;
	for (uint32_t i = 1; i < m_.tasks.size(); i++)
		if (m_.tasks[i].created_at < 0)
			start.push_back(i);
	std::stable_sort(start.begin(), start.end(),
			 [this](uint32_t a, uint32_t b) { return m_.tasks[a].first_seen < m_.tasks[b].first_seen; });
	// All of these exist before the first event is applied, even those the trace mentions late.
	for (uint32_t i : start)
		ensure_start_task(i);
	init_daemon();

	const uint64_t period = o_.frame_period_ns;
	uint64_t next_marker = first;
	size_t n = t.events.size();
	for (uint32_t i = 0; i < n; i++) {
		const Event &e = t.events[i];
		if (period) {
			// Markers fall between events. With a first event at 100, a period of 50 and the next
			// event at 160, the markers at 100 and 150 both run before 160 is applied. Events at
			// exactly a marker's time are applied before it.
			while (next_marker < e.ts_ns) {
				set_clock(next_marker);
				marker();
				next_marker += period;
			}
		}
		apply(i);
		// Comes after apply(), so the clock and names of the marker's own line already count for
		// the query.
		if (!period && m_.refs[i].self == render_ && match(e))
			marker();
		if (o_.progress && (i & 0xffff) == 0)
			o_.progress(i, n);
	}
	// The loop fires a marker only once a later event arrives, so one that falls exactly on the
	// last event's time is still due here.
	if (period && next_marker == t.events.back().ts_ns) {
		set_clock(next_marker);
		marker();
	}
	if (o_.progress)
		o_.progress(n, n);

	if (o_.cleanup) {
		// The order matters: the tracking is ended while the client still exists, the client goes
		// before the transport it was built on, and the daemon's process exits after both.
		if (client_)
			(void)client_->destroy_render_rt(host_id(render_));
		client_.reset();
		transport_.reset();
		for (uint32_t i = 1; i < m_.tasks.size(); i++) {
			if (host_task(i) && !exiting_[i])
				host::exit_probe(host_[i]);
			finish(i);
		}
		if (daemon_)
			host::exit_task(daemon_);
		host::rcu_barrier();
	}
	return true;
}

} // namespace

bool run(const trace::Trace &t, const Options &o, Report &out, std::string &err)
{
	// Whatever an earlier run left in the report is cleared, so the caller has to copy
	// next_pid_base into the options before reusing it.
	out = Report{};
	if (t.events.empty()) {
		err = "no event in the trace parsed";
		return false;
	}
	Model m(t);
	out.warnings = m.warnings;
	MarkerMatch match(t.names, o.frame_event);
	RenderChoice rc = choose_render(m, o, match, err);
	if (rc.task == kNoTask)
		return false;
	out.render_tid = m.tasks[rc.task].id;
	out.tgid = m.tasks[m.tasks[rc.task].leader].id;
	out.markers = rc.markers;
	Replayer r(m, o, out);
	if (!r.run(rc.task, match, err))
		return false;
	// No marker ever set the name, so it comes from a fresh tracker, as it stands before any event
	// is applied.
	if (!out.initialised)
		out.render_name = NameTracker(m)[rc.task];
	return true;
}

} // namespace tavrik::replay
