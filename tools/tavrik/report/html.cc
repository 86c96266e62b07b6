// SPDX-License-Identifier: GPL-2.0
//
// The HTML report: one file with its data and its drawing code inline, so it
// opens anywhere without a network.  The page itself is page.html,
// page.css and page.js (page.h); this file writes its title and its data.
//
// The data is a JSON value inside a <script type="application/json">
// element, written as the frames come (the writer escapes '<', so no text
// from the trace can end the element); the page's script reads it and
// draws on canvases, so that a replay of 10,000 frames is as quick to look
// at as one of 100.  Every text that comes from the trace reaches the page
// through textContent or a canvas, never as markup.
//
// The data, as page.js reads it (times in ns from the replay's first
// event, the one time base of every report but the JSON Lines; a thread is
// its number in `threads`):
//   frames   [{n, t: the query, w: the window, dqb, lost, ret: the queries'
//            results when one failed, cpu: [util per CPU shown],
//            rt: [[slot, thread, util, woken_count]],
//            ht: [[thread, util, woken_count]],
//            and when the replay explained the frame:
//            st: the render thread's [running, runnable, blocked,
//            sleeping, unknown] ns, cause, xc: false when the explanation
//            is incomplete, cp: the critical path (pieces_of below),
//            pt: [[thread, ns on the path, tgid]], the longest first, pe:
//            [[waker, woken, ns]]: the wake-ups the path goes back
//            through, by the path's time on the woken thread after them,
//            the most first}]
//   info     the trace and the start: input, events, cpus, shown_cpus,
//            span_ns, time_base (in words), markers, period_ns, complete,
//            problem, stopped, dequeue_marks, render {pid, tgid, comm,
//            process}, tracked, init_ret, init_attempts, init_t, threads,
//            lost_events, losses [{cpu, from, to, events}],
//            explain_incomplete, and when the trace says them: lost_notes
//            [what else it says of its losses], complete_from (where its
//            data is whole)
//   stats    frame times: frames, p50, p95, p99, p999, max, low1, low01
//            (the lows as frame times), stutters, stutter_rule, budget {ns,
//            hz, source, over}, over_budget, has_first, first (frame 1's
//            window)
//   lost_frames, depth1_full
//   related  ranked: [{t: thread, present, d0, d1, d2, u: mean util,
//            w: mean woken_count}]
//   heavy    ranked: [{t, present, u: mean util over all frames, max}]
//   threads  [{pid, comm}]
#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/tavrik/io/err_name.h"
#include "tools/tavrik/io/escape.h"
#include "tools/tavrik/report/page.h"
#include "tools/tavrik/replay/stats.h"
#include "tools/tavrik/report/report.h"

namespace tavrik::report {

namespace {

std::string replace_all(std::string s, std::string_view from, const std::string &to)
{
	for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
		s.replace(p, from.size(), to);
	return s;
}

void summary_rows(io::Json &j, ThreadIndex &threads, const std::vector<ThreadSummary> &v, uint64_t frames, bool related)
{
	for (const ThreadSummary &s : v) {
		j.object().member("t", threads.of(s.pid, s.name)).member("present", s.present);
		if (related) {
			j.member("d0", s.depth0).member("d1", s.depth1).member("d2", s.depth2);
			j.key("u").fixed(s.present ? double(s.util_sum) / s.present : 0.0, 2);
			j.key("w").fixed(s.present ? double(s.woken_sum) / s.present : 0.0, 3);
		} else {
			// Heavy threads: the mean over all frames, as they are ranked.
			j.key("u").fixed(frames ? double(s.util_sum) / double(frames) : 0.0, 2).member("max", s.util_max);
		}
		j.end();
	}
}

// A frame's critical path as the page draws it, bounded.  A path of at
// most kPathPieces segments is drawn as it is.  A longer one is made
// shorter in two steps, each only while it is still too long: each run of
// one thread's segments becomes one piece (in the state it was in longest
// there); then every piece of at least 1/kPathPieces of the window stays
// (there are at most kPathPieces of those) and each run of shorter ones
// between them is folded into one piece of none.  A frame holds at most
// 2 kPathPieces + 1 pieces, still tiling its window.  A piece is [thread,
// state, start from the window's start, dur, cpu (-1: none or several),
// woken (0: not at a wake-up, 1: by the thread before, 2: from an
// interrupt, 3: by an idle CPU), segments in it]; a folded one has thread
// and state -1.
constexpr size_t kPathPieces = 40;
// The threads of the path listed with their time on it (pt), and the
// wake-ups the path goes back through, by waker and woken (pe).  The
// stretch after each wake-up is summed once: each segment belongs to one.
constexpr size_t kPathThreads = 12;
constexpr size_t kPathEdges = 16;

struct Piece {
	const replay::Who *who = nullptr; // null: folded
	replay::ThreadState state = replay::ThreadState::Unknown;
	uint64_t start = 0, dur = 0;
	int cpu = -1;
	replay::Woken woken = replay::Woken::No;
	size_t n = 1;
};

bool same(const replay::Who &a, const replay::Who &b) { return a.pid == b.pid && a.comm.view() == b.comm.view(); }

std::vector<Piece> pieces_of(const std::vector<replay::PathSegment> &path, uint64_t window)
{
	std::vector<Piece> v;
	v.reserve(std::min(path.size(), 4 * kPathPieces));
	const bool by_thread = path.size() > kPathPieces;
	std::array<uint64_t, replay::kThreadStates> in{};
	for (const replay::PathSegment &p : path) {
		if (by_thread && !v.empty() && v.back().who && same(*v.back().who, p.who)) {
			Piece &last = v.back();
			last.dur += p.dur_ns;
			last.n++;
			last.cpu = last.cpu == p.cpu ? last.cpu : -1;
			in[static_cast<size_t>(p.state)] += p.dur_ns;
			last.state = static_cast<replay::ThreadState>(std::max_element(in.begin(), in.end()) - in.begin());
			continue;
		}
		in = {};
		in[static_cast<size_t>(p.state)] = p.dur_ns;
		v.push_back({&p.who, p.state, p.start_ns, p.dur_ns, p.cpu, p.woken, 1});
	}
	if (v.size() <= kPathPieces)
		return v;
	const uint64_t fold = window / kPathPieces;
	std::vector<Piece> out;
	for (size_t i = 0; i < v.size();) {
		size_t k = i;
		while (k < v.size() && v[k].dur < fold)
			k++;
		if (k - i <= 1) { // a long piece, or a short one alone
			out.push_back(v[i]);
			i++;
			continue;
		}
		Piece f;
		f.start = v[i].start;
		f.n = 0;
		for (; i < k; i++) {
			f.dur += v[i].dur;
			f.n += v[i].n;
		}
		out.push_back(f);
	}
	return out;
}

void path_pieces(io::Json &j, ThreadIndex &threads, const replay::Frame &f)
{
	const std::vector<replay::PathSegment> &path = f.explained.path;
	const uint64_t from = f.ts_ns - std::min(f.ts_ns, f.window_ns);
	j.key("cp").array();
	for (const Piece &p : pieces_of(path, f.window_ns)) {
		j.array();
		if (p.who)
			j.num(threads.of(p.who->pid, p.who->comm)).num(static_cast<int>(p.state));
		else
			j.num(-1).num(-1);
		j.num(p.start - std::min(p.start, from)).num(p.dur).num(p.cpu).num(static_cast<int>(p.woken)).num(p.n).end();
	}
	j.end();
	// Each thread's time on the whole path, and its wake-ups by thread
	// (maps: a hostile trace's path may hold many threads).
	using Key = std::pair<pid_t, std::string_view>;
	auto key = [](const replay::Who &w) { return Key(w.pid, w.comm.view()); };
	std::map<Key, std::pair<const replay::Who *, uint64_t>> by_thread;
	std::map<std::pair<Key, Key>, std::pair<std::pair<const replay::Who *, const replay::Who *>, uint64_t>> by_edge;
	for (size_t i = 0; i < path.size(); i++) {
		const replay::PathSegment &p = path[i];
		auto &t = by_thread.try_emplace(key(p.who), &p.who, 0).first->second;
		t.second += p.dur_ns;
		if (i == 0 || p.woken != replay::Woken::ByThread || same(path[i - 1].who, p.who))
			continue;
		// The wake-up weighs the path's time on the thread it woke,
		// until the path leaves it.
		uint64_t stretch = 0;
		for (size_t k = i; k < path.size() && same(path[k].who, p.who); k++)
			stretch += path[k].dur_ns;
		const replay::Who *waker = &path[i - 1].who;
		by_edge.try_emplace({key(*waker), key(p.who)}, std::make_pair(waker, &p.who), 0).first->second.second += stretch;
	}
	std::vector<std::pair<const replay::Who *, uint64_t>> on;
	for (const auto &[k, t] : by_thread)
		on.push_back(t);
	std::vector<std::pair<std::pair<const replay::Who *, const replay::Who *>, uint64_t>> edges;
	for (const auto &[k, e] : by_edge)
		edges.push_back(e);
	auto longest = [](const auto &a, const auto &b) { return a.second > b.second; };
	std::stable_sort(on.begin(), on.end(), longest);
	std::stable_sort(edges.begin(), edges.end(), longest);
	j.key("pt").array();
	for (size_t i = 0; i < on.size() && i < kPathThreads; i++)
		j.array().num(threads.of(on[i].first->pid, on[i].first->comm)).num(on[i].second).num(on[i].first->tgid).end();
	j.end().key("pe").array();
	for (size_t i = 0; i < edges.size() && i < kPathEdges; i++) {
		const auto &[ends, n] = edges[i];
		j.array().num(threads.of(ends.first->pid, ends.first->comm)).num(threads.of(ends.second->pid, ends.second->comm)).num(n).end();
	}
	j.end();
}

} // namespace

size_t ThreadIndex::of(pid_t pid, const trace::Comm &name)
{
	auto key = std::make_pair(pid, std::string(name.view()));
	auto it = index_.find(key);
	if (it != index_.end())
		return it->second;
	threads_.emplace_back(pid, name);
	return index_[key] = threads_.size() - 1;
}

HtmlReport::HtmlReport(io::Output &out) : out_(out), json_(buf_) {}

void HtmlReport::begin(const replay::Info &info)
{
	origin_ = time_origin(info);
	// The title is the page's own text: escaped for HTML, and made valid
	// UTF-8 first (a file name may hold any bytes).
	buf_ = replace_all(std::string(page::kHead), "@TITLE@", io::for_html(io::for_terminal(title(info), 1000)));
	json_.object().key("frames").array();
	out_.drain(buf_);
}

void HtmlReport::frame(const replay::Info &info, const replay::Frame &f)
{
	io::Json &j = json_;
	// Times from the reports' one origin, in ns.
	j.object().member("n", f.n).member("t", f.ts_ns - std::min(f.ts_ns, origin_)).member("w", f.window_ns);
	j.member("dqb", f.dqb_dur).member("lost", f.lost);
	if (f.rt_ret || f.fi_ret || f.ht_ret)
		j.member("ret", "GET_RENDER_RT " + io::result_name(f.rt_ret) + ", GET_FRAME_INFO " + io::result_name(f.fi_ret) +
					", GET_RENDER_HT " + io::result_name(f.ht_ret));
	j.key("cpu").array();
	for (int c = 0; c < shown_cpus(info); c++)
		j.num(f.cpu_util[c]);
	j.end().key("rt").array();
	for (const replay::Row &row : f.rt)
		j.array().num(row.slot).num(threads_.of(row.pid, row.name)).num(row.util).num(row.woken_count).end();
	j.end().key("ht").array();
	for (const replay::Row &row : f.ht)
		j.array().num(threads_.of(row.pid, row.name)).num(row.util).num(row.woken_count).end();
	j.end();
	const replay::Explanation &x = f.explained;
	if (x.made) {
		if (!x.states.empty()) {
			j.key("st").array();
			for (uint64_t ns : x.states.front().ns)
				j.num(ns);
			j.end();
		}
		j.member("cause", x.cause);
		if (!x.complete)
			j.member("xc", false);
		path_pieces(j, threads_, f);
	}
	j.end();
	out_.drain(buf_);
}

void HtmlReport::end(const replay::Info &info, const Digest &d)
{
	const FrameTimes::Stats &t = d.time_stats();
	io::Json &j = json_;
	j.end(); // frames
	j.key("info").object().member("input", info.input).member("events", info.events).member("cpus", info.cpus);
	j.member("shown_cpus", shown_cpus(info)).member("span_ns", info.last_ns - info.first_ns).member("time_base", time_base(info));
	j.member("markers", info.markers).member("explain_incomplete", info.explain_incomplete);
	j.member("period_ns", info.frame_period_ns).member("complete", info.complete).member("problem", info.input_problem);
	j.member("stopped", info.stopped).member("dequeue_marks", info.dequeue_marks);
	j.key("render").object().member("pid", info.render_tid).member("tgid", info.tgid).member("comm", info.render_name.view());
	j.member("process", info.process_name).end();
	j.member("tracked", info.tracked).member("init_ret", io::result_name(info.init_ret)).member("init_attempts", info.init_attempts);
	j.member("init_t", info.tracked ? info.init_ts_ns - std::min(info.init_ts_ns, origin_) : 0).member("threads", info.threads);
	j.member("lost_events", info.lost_events).key("losses").array();
	for (const trace::Loss &l : info.losses) {
		j.object().member("cpu", l.cpu).member("from", l.from_ns - std::min(l.from_ns, origin_));
		j.member("to", l.to_ns - std::min(l.to_ns, origin_)).member("events", l.events).end();
	}
	j.end();
	// What else the trace says of its losses, and where it is whole, in
	// the page's times (each given only when the trace says it).
	std::vector<replay::Said> lost = replay::said(replay::Figures::of(info), replay::kLost);
	std::erase_if(lost, [](const replay::Said &n) { return std::string_view(n.stat->name) == "complete_from"; });
	if (!lost.empty()) {
		j.key("lost_notes").array();
		for (const replay::Said &n : lost)
			j.str(n.text);
		j.end();
	}
	if (const uint64_t whole = info.complete_from_ns())
		j.member("complete_from", whole - std::min(whole, origin_));
	j.end();
	j.key("stats").object().member("frames", t.frames).member("p50", t.p50).member("p95", t.p95).member("p99", t.p99);
	j.member("p999", t.p999).member("max", t.max).member("low1", t.low1).member("low01", t.low01);
	j.member("stutters", t.stutters).member("stutter_rule", stutter_rule());
	j.key("budget").object().member("ns", t.budget.ns).key("hz").fixed(t.budget.hz, 2);
	j.member("source", t.budget.ns ? budget_source(t.budget) : std::string()).member("over", t.budget.over_ns).end();
	j.member("over_budget", t.over_budget);
	j.member("has_first", d.times.has_first()).member("first", d.times.first_window()).end();
	j.member("lost_frames", d.lost_frames).member("depth1_full", d.depth1_full);
	// What else the input's figures say (replay/stats.h), as the text
	// report says it.
	j.key("notes").array();
	for (const replay::Said &n : replay::said(replay::Figures::of(info), replay::kNotes))
		j.object().member("severity", replay::severity_name(n.stat->severity)).member("name", n.stat->name).member("text", n.text).end();
	j.end();
	j.key("related").array();
	summary_rows(j, threads_, d.related.ranked(), d.frames, true);
	j.end().key("heavy").array();
	summary_rows(j, threads_, d.heavy.ranked(), d.frames, false);
	j.end().key("threads").array();
	for (const auto &[pid, name] : threads_.all())
		j.object().member("pid", pid).member("comm", name.view()).end();
	j.end().end();
	buf_ += page::kTail;
	out_.drain(buf_, true);
}

} // namespace tavrik::report
