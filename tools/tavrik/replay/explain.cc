// SPDX-License-Identifier: GPL-2.0
#include "tools/tavrik/replay/explain.h"

#include <algorithm>
#include <cinttypes>
#include <memory>

#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/trace/event_table.h"

namespace tavrik::replay {

using trace::Event;
using trace::EventType;
using trace::Slot;

ThreadState state_after_switch(uint16_t prev_state)
{
	const uint16_t letters = prev_state & static_cast<uint16_t>(trace::kStatePreempted - 1);
	if (letters == 0)
		return ThreadState::Runnable; // R, or R+ (preempted)
	if (letters & 2)                      // D: kStateLetters' second
		return ThreadState::Blocked;
	return ThreadState::Sleeping;
}

namespace {

bool asleep(ThreadState s) { return s == ThreadState::Sleeping || s == ThreadState::Blocked || s == ThreadState::Unknown; }

} // namespace

Explainer::Explainer(const Model &m, const HostTasks &tasks, int cpus, size_t history)
    : m_(m), tasks_(tasks), cpus_(cpus), cap_(std::max<size_t>(history, 1)), cpu_last_(static_cast<size_t>(cpus), 0), runner_(static_cast<size_t>(cpus), kNoTask),
      runner_open_(static_cast<size_t>(cpus), kNoTask), runs_(static_cast<size_t>(cpus))
{
	grow();
}

// With one-pass rules the model grows as the events come.
void Explainer::grow()
{
	if (live_.size() < m_.tasks.size())
		live_.resize(m_.tasks.size());
}

void Explainer::record(const Rec &r)
{
	if (!window_)
		return; // no window is open before tracking starts: only the states are kept
	const uint64_t at = count_ % cap_;
	if (at / kChunk == chunks_.size())
		chunks_.push_back(std::make_unique<Rec[]>(kChunk));
	chunks_[at / kChunk][at % kChunk] = r;
	count_++;
}

void Explainer::set(uint32_t task, ThreadState to, int16_t cpu, uint64_t now, Woken woken, uint32_t waker, int16_t wake_cpu)
{
	Live &l = live(task);
	if (l.state == to && l.cpu == cpu && woken == Woken::No)
		return;
	if (window_) {
		// The distance back to its previous record; one beyond what is
		// kept says that record is gone.
		uint32_t prev = 0;
		if (l.window == window_ && l.last)
			prev = static_cast<uint32_t>(std::min<uint64_t>(count_ + 1 - l.last, cap_ + 1));
		record(Rec{now, prev, task, waker, cpu, l.cpu, wake_cpu, l.state, to, woken, to == ThreadState::Running});
		l.last = count_;
		l.window = window_;
	}
	l.state = to;
	l.cpu = cpu;
}

// CPU `cpu` runs its idle task from now, or kNoTask: what it runs is no
// longer known.  (A task's switch onto it is the task's own record.)
void Explainer::runner(int cpu, uint32_t task, uint64_t now)
{
	if (runner_[static_cast<size_t>(cpu)] == task)
		return;
	runner_[static_cast<size_t>(cpu)] = task;
	record(Rec{now, 0, task, kNoTask, static_cast<int16_t>(cpu), -1, -1, ThreadState::Running, ThreadState::Running,
		   Woken::No, true});
}

void Explainer::event(const Event &e, const Refs &r, uint64_t now)
{
	grow();
	uint64_t &cpu_last = cpu_last_[static_cast<size_t>(e.cpu)];
	if (e.lost || e.lost_unknown || e.buffer_started)
		lost(e.cpu, std::max(cpu_last, from_));
	cpu_last = now;
	// The line's task ran on after a waking found it still running (in its
	// own context, not an interrupt's): that waking met it before it went
	// to sleep, so its next switch off is a sleep of its own.
	if (e.type != EventType::Switch && r.self != kIdle && !(e.has(Slot::Context) && e.context))
		live(r.self).woken_early = false;
	switch (e.type) {
	case EventType::Switch:
		switched(e, r, now);
		break;
	case EventType::Waking:
	case EventType::Wakeup:
	case EventType::WakeupNew:
		woken(e, r, now);
		break;
	default:
		break;
	}
}

// Data was lost on the CPU since its previous event (at `since`, or the
// window's start): what it ran from then on is not known.
void Explainer::lost(int cpu, uint64_t since)
{
	uint32_t was = runner_[static_cast<size_t>(cpu)];
	if (was != kIdle && was != kNoTask && live(was).state == ThreadState::Running && live(was).cpu == cpu)
		set(was, ThreadState::Unknown, -1, since);
	if (was != kNoTask)
		runner(cpu, kNoTask, since);
}

void Explainer::switched(const Event &e, const Refs &r, uint64_t now)
{
	const int cpu = e.cpu;
	const uint32_t prev = r.a, next = r.b;
	if (prev != kIdle) {
		Live &l = live(prev);
		ThreadState s = e.has(Slot::PrevState) ? state_after_switch(e.prev_state) : ThreadState::Unknown;
		int16_t at = s == ThreadState::Runnable ? static_cast<int16_t>(cpu) : -1;
		if (l.woken_early && now - l.early_ts <= kEarlyWakeNs && (s == ThreadState::Sleeping || s == ThreadState::Blocked)) {
			s = ThreadState::Runnable;
			at = -1; // where it waits: the CPU it runs on next
		}
		l.woken_early = false;
		set(prev, s, at, now);
	}
	// A task the CPU ran that is not the one switched off: its switch off
	// was lost, so what it did since is not known.
	const uint32_t was = runner_[static_cast<size_t>(cpu)];
	if (was != prev && was != kIdle && was != kNoTask && live(was).state == ThreadState::Running && live(was).cpu == cpu)
		set(was, ThreadState::Unknown, -1, now);
	if (next != kIdle) {
		Live &n = live(next);
		// It ran on another CPU, whose switch off of it was lost.
		if (n.state == ThreadState::Running && n.cpu >= 0 && n.cpu != cpu &&
		    runner_[static_cast<size_t>(n.cpu)] == next)
			runner(n.cpu, kNoTask, now);
		n.woken_early = false;
		set(next, ThreadState::Running, static_cast<int16_t>(cpu), now);
		runner_[static_cast<size_t>(cpu)] = next;
	} else {
		runner(cpu, kIdle, now);
	}
}

void Explainer::woken(const Event &e, const Refs &r, uint64_t now)
{
	const uint32_t task = r.a;
	if (task == kIdle || task == kNoTask)
		return;
	// Where it waits: a sched_wakeup's or sched_wakeup_new's target_cpu
	// is the CPU it was queued on.  A sched_waking's is only the CPU it
	// last ran on (the kernel chooses where it runs after the event: a
	// fifth of the default trace's wakings move it), so where it waited
	// is told by the CPU it runs on next (each_stretch, path_of).
	int16_t target = -1;
	if (e.type != EventType::Waking && e.has(Slot::TargetCpu) && e.target_cpu >= 0 && e.target_cpu < cpus_)
		target = e.target_cpu;
	Live &l = live(task);
	if (l.state == ThreadState::Running) {
		// A sched_waking while it is still on its CPU: it has set its
		// sleep state and is on its way off, and the kernel finishes the
		// wake-up once its switch off is done, which then leaves it
		// runnable.  A sched_wakeup while it runs says the wake-up was
		// finished on its CPU: it never went to sleep.
		l.woken_early = e.type == EventType::Waking;
		l.early_ts = now;
		return;
	}
	if (l.state == ThreadState::Runnable)
		return; // woken already (sched_waking, then its sched_wakeup)
	Woken how = Woken::ByThread;
	if (e.has(Slot::Context) && e.context)
		how = Woken::ByInterrupt;
	else if (r.self == kIdle)
		how = Woken::ByIdle;
	set(task, ThreadState::Runnable, target, now, how, how == Woken::ByThread ? r.self : kNoTask, static_cast<int16_t>(e.cpu));
}

void Explainer::open(uint64_t at)
{
	window_++;
	from_ = at;
	count_ = 0;
	runner_open_ = runner_;
}

// ---- explaining a window ----------------------------------------------------

const Explainer::History &Explainer::history(uint32_t task)
{
	auto [it, made] = histories_.try_emplace(task);
	History &h = it->second;
	if (!made)
		return h;
	const Live &l = live(task);
	const uint64_t kept = first_kept();
	if (l.window == window_ && l.last) {
		uint64_t n = l.last - 1;
		for (;;) {
			if (n < kept) {
				h.cut = true;
				break;
			}
			h.recs.push_back(n);
			const uint32_t back = at(n).prev;
			if (!back)
				break;
			if (back > n) {
				h.cut = true;
				break;
			}
			n -= back;
		}
		std::reverse(h.recs.begin(), h.recs.end());
	}
	if (h.cut) {
		h.start = ThreadState::Unknown;
	} else if (!h.recs.empty()) {
		h.start = at(h.recs.front()).from;
		h.start_cpu = at(h.recs.front()).from_cpu;
	} else {
		h.start = l.state;
		h.start_cpu = l.cpu;
	}
	return h;
}

// fn(stretch) for each stretch of the task's window, in time order; a
// runnable stretch whose CPU is not known waits on the CPU it ran on next.
template <class Fn> void Explainer::each_stretch(const History &h, uint64_t to, Fn &&fn)
{
	Stretch s{h.start, h.start_cpu, from_, 0};
	for (uint64_t n : h.recs) {
		const Rec &r = at(n);
		s.to = r.ts;
		if (s.state == ThreadState::Runnable && s.cpu < 0 && r.to == ThreadState::Running)
			s.cpu = r.cpu;
		fn(s);
		s = Stretch{r.to, r.cpu, r.ts, 0};
	}
	s.to = to;
	fn(s);
}

// What each CPU ran over the window: its runner at the start (not known
// when the window's first records were not kept), then each change.
void Explainer::build_runs()
{
	if (runs_built_)
		return;
	runs_built_ = true;
	const uint64_t kept = first_kept();
	for (size_t c = 0; c < runs_.size(); c++) {
		runs_[c].clear();
		runs_[c].emplace_back(from_, kept ? kNoTask : runner_open_[c]);
	}
	for (uint64_t n = kept; n < count_; n++) {
		const Rec &r = at(n);
		if (r.runner && r.cpu >= 0 && r.cpu < cpus_)
			runs_[static_cast<size_t>(r.cpu)].emplace_back(r.ts, r.task);
	}
}

// Adds to `acc` how long each task ran on `cpu` within [from, to), but the
// one waiting and what is not known.
void Explainer::held_by(int cpu, uint64_t from, uint64_t to, uint32_t waiting, std::vector<std::pair<uint32_t, uint64_t>> &acc)
{
	if (cpu < 0 || cpu >= cpus_ || to <= from)
		return;
	build_runs();
	const auto &runs = runs_[static_cast<size_t>(cpu)];
	auto it = std::upper_bound(runs.begin(), runs.end(), from,
				   [](uint64_t t, const std::pair<uint64_t, uint32_t> &x) { return t < x.first; });
	if (it != runs.begin())
		--it;
	for (; it != runs.end() && it->first < to; ++it) {
		const uint64_t end = std::min(to, it + 1 == runs.end() ? to : (it + 1)->first);
		const uint64_t begin = std::max(from, it->first);
		if (end <= begin || it->second == kNoTask || it->second == waiting)
			continue;
		auto a = std::find_if(acc.begin(), acc.end(), [&](const auto &x) { return x.first == it->second; });
		if (a == acc.end())
			acc.emplace_back(it->second, end - begin);
		else
			a->second += end - begin;
	}
}

Who Explainer::who(uint32_t task) const
{
	Who w;
	if (task == kIdle || task == kNoTask) {
		w.comm = trace::Comm("<idle>");
		return w;
	}
	const TaskModel &tm = m_.tasks[task];
	w.pid = tm.id;
	const uint32_t leader = tasks_.process(task) != kNoTask ? tasks_.process(task) : tm.leader;
	w.tgid = leader != kNoTask ? m_.tasks[leader].id : tm.id;
	w.comm = tasks_.name(task);
	return w;
}

namespace {

// The longest first; equal times in the order they came.
void longest_first(std::vector<std::pair<uint32_t, uint64_t>> &v)
{
	std::stable_sort(v.begin(), v.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
}

} // namespace

ThreadStates Explainer::states_of(uint32_t task, uint64_t to)
{
	ThreadStates st;
	st.who = who(task);
	std::vector<std::pair<uint32_t, uint64_t>> behind;
	each_stretch(history(task), to, [&](const Stretch &s) {
		st.ns[static_cast<size_t>(s.state)] += s.to - s.from;
		if (s.state == ThreadState::Runnable)
			held_by(s.cpu, s.from, s.to, task, behind);
	});
	longest_first(behind);
	for (const auto &[t, ns] : behind) {
		if (st.behind_n == st.behind.size())
			break;
		st.behind[st.behind_n++] = HeldBy{who(t), ns};
	}
	return st;
}

// The critical path, walked back from `to` on the render thread; `tasks`
// gets the task of each segment.
std::vector<PathSegment> Explainer::path_of(uint32_t render, uint64_t to, std::vector<uint32_t> &tasks, bool &complete)
{
	std::vector<PathSegment> back; // latest first
	tasks.clear();
	// A part of the path, [from, until) of `task` in `state`, before those
	// put so far; `wake` is the record that began it when it began at a
	// wake-up (null: it did not).
	auto put = [&](uint32_t task, ThreadState state, int16_t cpu, uint64_t from, uint64_t until, const Rec *wake) {
		auto woken_at = [&](PathSegment &p) {
			p.woken = wake ? wake->woken : Woken::No;
			p.woken_from = wake ? wake->from : ThreadState::Unknown;
			p.wake_cpu = wake ? wake->wake_cpu : -1;
		};
		if (until == from) {
			// Nothing of it is on the path, but its wake-up is: the
			// segment after it starts there.
			if (wake && !back.empty() && tasks.back() == task && back.back().woken == Woken::No)
				woken_at(back.back());
			return;
		}
		if (!back.empty() && tasks.back() == task && back.back().state == state) {
			PathSegment &p = back.back();
			if (p.cpu < 0 || until - from > p.dur_ns)
				p.cpu = cpu;
			p.start_ns = from;
			p.dur_ns += until - from;
			woken_at(p);
			return;
		}
		PathSegment p;
		p.who = who(task);
		p.state = state;
		p.cpu = cpu;
		p.start_ns = from;
		p.dur_ns = until - from;
		woken_at(p);
		back.push_back(p);
		tasks.push_back(task);
	};
	uint32_t task = render;
	uint64_t limit = count_, until = to;
	for (;;) {
		const History &h = history(task);
		// The task's latest record before `limit`.
		auto it = std::lower_bound(h.recs.begin(), h.recs.end(), limit);
		if (it == h.recs.begin()) {
			int16_t cpu = h.start_cpu;
			if (h.start == ThreadState::Runnable && cpu < 0 && it != h.recs.end() && at(*it).to == ThreadState::Running)
				cpu = at(*it).cpu;
			put(task, h.start, h.start == ThreadState::Running || h.start == ThreadState::Runnable ? cpu : -1, from_,
			    until, nullptr);
			complete = complete && !h.cut;
			break;
		}
		--it;
		const Rec &r = at(*it);
		int16_t cpu = r.cpu;
		if (r.to == ThreadState::Runnable && cpu < 0 && it + 1 != h.recs.end() && at(*(it + 1)).to == ThreadState::Running)
			cpu = at(*(it + 1)).cpu;
		const bool wake = r.woken != Woken::No && r.to == ThreadState::Runnable && asleep(r.from);
		put(task, r.to, cpu, r.ts, until, wake ? &r : nullptr);
		until = r.ts;
		if (until <= from_)
			break;
		limit = *it;
		if (wake && r.woken == Woken::ByThread && r.waker != kNoTask && r.waker != kIdle && r.waker != task)
			task = r.waker;
	}
	std::reverse(back.begin(), back.end());
	std::reverse(tasks.begin(), tasks.end());
	return back;
}

namespace {

std::string ms_pct(uint64_t ns, uint64_t window)
{
	std::string s;
	io::appendf(s, "%.1f ms (%.0f%%)", static_cast<double>(ns) / 1e6,
		    window ? 100.0 * static_cast<double>(ns) / static_cast<double>(window) : 0.0);
	return s;
}

std::string name(const Who &w) { return std::string(w.comm.empty() ? "<...>" : w.comm.view()) + "/" + std::to_string(w.pid); }

} // namespace

// The cause: the path's largest parts, a thread each, in words.  The
// render thread's part says what it did (ran, waited for a CPU and behind
// what, slept until an interrupt); another thread's says how long the path
// waited on it and what it did meanwhile.
std::string Explainer::cause_of(uint32_t render, const std::vector<PathSegment> &path, const std::vector<uint32_t> &tasks,
				uint64_t window, bool complete)
{
	struct Part {
		uint32_t task = kNoTask;
		Who who;
		uint64_t total = 0;
		std::array<uint64_t, kThreadStates> ns{};
		std::vector<std::pair<int16_t, uint64_t>> wait_cpus; // runnable time by CPU
		std::vector<std::pair<uint32_t, uint64_t>> behind;
		Woken woken = Woken::No; // how its longest sleep on the path ended
		int16_t wake_cpu = -1;
		uint64_t longest_sleep = 0;
		bool woke_blocked = false; // the path came to it from a thread it woke from D
	};
	std::vector<Part> parts;
	for (size_t i = 0; i < path.size(); i++) {
		const PathSegment &s = path[i];
		auto p = std::find_if(parts.begin(), parts.end(), [&](const Part &x) { return x.task == tasks[i]; });
		if (p == parts.end()) {
			parts.emplace_back();
			p = parts.end() - 1;
			p->task = tasks[i];
			p->who = s.who;
		}
		p->total += s.dur_ns;
		p->ns[static_cast<size_t>(s.state)] += s.dur_ns;
		if (s.state == ThreadState::Runnable) {
			auto c = std::find_if(p->wait_cpus.begin(), p->wait_cpus.end(), [&](const auto &x) { return x.first == s.cpu; });
			if (c == p->wait_cpus.end())
				p->wait_cpus.emplace_back(s.cpu, s.dur_ns);
			else
				c->second += s.dur_ns;
			held_by(s.cpu, s.start_ns, s.start_ns + s.dur_ns, tasks[i], p->behind);
		}
		if (i + 1 < path.size() && tasks[i + 1] != tasks[i] && path[i + 1].woken == Woken::ByThread &&
		    path[i + 1].woken_from == ThreadState::Blocked)
			p->woke_blocked = true;
		// The wake-up that ends a sleep is on the segment after it.
		if ((s.state == ThreadState::Sleeping || s.state == ThreadState::Blocked) && s.dur_ns > p->longest_sleep) {
			p->longest_sleep = s.dur_ns;
			p->woken = i + 1 < path.size() && tasks[i + 1] == tasks[i] ? path[i + 1].woken : Woken::No;
			p->wake_cpu = i + 1 < path.size() ? path[i + 1].wake_cpu : -1;
		}
	}
	std::stable_sort(parts.begin(), parts.end(), [](const Part &a, const Part &b) { return a.total > b.total; });

	// What a part's thread did, its largest states first.
	auto did = [&](const Part &p) {
		std::vector<size_t> order = {0, 1, 2, 3, 4};
		std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return p.ns[a] > p.ns[b]; });
		std::vector<std::string> pieces;
		for (size_t k : order) {
			const uint64_t ns = p.ns[k];
			if (!ns || (!pieces.empty() && ns * 20 < window)) // the largest, and any of 5% or more
				continue;
			const std::string t = ms_pct(ns, window);
			switch (static_cast<ThreadState>(k)) {
			case ThreadState::Running:
				pieces.push_back("ran " + t);
				break;
			case ThreadState::Runnable: {
				std::string s = "runnable " + t;
				auto cpus = p.wait_cpus;
				std::stable_sort(cpus.begin(), cpus.end(), [](const auto &a, const auto &b) { return a.second > b.second; });
				if (!cpus.empty() && cpus.front().first >= 0)
					s += " on CPU " + std::to_string(cpus.front().first);
				auto behind = p.behind;
				longest_first(behind);
				if (!behind.empty() && behind.front().first == kIdle)
					s += " while it was idle";
				else if (!behind.empty())
					s += " behind " + name(who(behind.front().first));
				pieces.push_back(s);
				break;
			}
			case ThreadState::Blocked:
			case ThreadState::Sleeping: {
				std::string s = (k == static_cast<size_t>(ThreadState::Blocked) ? "blocked (D) " : "slept ") + t;
				if (p.woken == Woken::ByInterrupt)
					s += " until woken from an interrupt on CPU " + std::to_string(p.wake_cpu);
				else if (p.woken == Woken::ByIdle)
					s += " until woken by CPU " + std::to_string(p.wake_cpu) + "'s idle task";
				pieces.push_back(s);
				break;
			}
			case ThreadState::Unknown:
				pieces.push_back("state unknown " + t);
				break;
			}
		}
		std::string s;
		for (size_t i = 0; i < pieces.size(); i++)
			s += (i ? ", " : "") + pieces[i];
		return s;
	};
	const pid_t game = who(render).tgid;
	auto waited_on = [&](const Part &p) {
		std::string s = name(p.who);
		if (p.who.tgid != game)
			s += " of process " + std::to_string(p.who.tgid);
		return s + " (" + did(p) + ")";
	};
	// The largest part, then the next: the render thread's own, or the
	// time the path spent on other threads (with the longest of them).
	std::string line;
	uint64_t own = 0, others = 0, with_others = 0;
	for (const Part &p : parts) {
		(p.task == render ? own : others) += p.total;
		with_others += p.task != render;
	}
	const Part *first_other = nullptr;
	for (const Part &p : parts)
		if (p.task != render) {
			first_other = &p;
			break;
		}
	if (window == 0)
		return "none: the frame's marker came at the instant of the one before";
	auto say_others = [&] {
		if (!first_other)
			return;
		if (first_other->woke_blocked)
			line += "blocked (D), ";
		if (with_others == 1) {
			line += "waited " + ms_pct(others, window) + " on " + waited_on(*first_other);
			return;
		}
		line += "waited " + ms_pct(others, window) + " on " + std::to_string(with_others) + " threads, the longest " +
			ms_pct(first_other->total, window) + " on " + waited_on(*first_other);
	};
	if (own >= others) {
		for (const Part &p : parts)
			if (p.task == render)
				line += "render thread " + did(p);
		if (others * 10 >= window) {
			line += "; ";
			say_others();
		}
	} else {
		say_others();
		if (own * 10 >= window)
			for (const Part &p : parts)
				if (p.task == render)
					line += "; render thread " + did(p);
	}
	if (!complete)
		line += "; the window's earliest part is unknown: it held more than " + std::to_string(cap_) +
			" scheduler changes, and the latest are kept";
	return line;
}

void Explainer::explain(uint32_t render, const std::vector<Row> &rt, uint64_t to, Explanation &out)
{
	histories_.clear();
	runs_built_ = false;
	out = Explanation{};
	out.made = true;
	out.complete = count_ <= cap_;
	std::vector<uint32_t> shown = {render};
	for (const Row &row : rt) {
		const uint32_t t = tasks_.task_of_host_id(row.pid + tasks_.pid_base());
		if (t != kNoTask && std::find(shown.begin(), shown.end(), t) == shown.end())
			shown.push_back(t);
	}
	for (uint32_t t : shown)
		out.states.push_back(states_of(t, to));
	std::vector<uint32_t> path_tasks;
	bool complete = out.complete;
	out.path = path_of(render, to, path_tasks, complete);
	out.complete = complete;
	out.cause = cause_of(render, out.path, path_tasks, to - from_, out.complete);
	open(to);
}

} // namespace tavrik::replay
